// The settings page, the feedback dialog and the double-tap choices of the
// triggers page and the setup assistant rendered in jsdom against the fake
// bridge, with fake timers for the pauses of their saves and fetches.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { setLanguage } from '../../src/i18n'
import { en } from '../../src/i18n/messages/en'
import { FeedbackDialog } from '../../src/pages/instructions/FeedbackDialog'
import { SettingsPage } from '../../src/pages/settings/SettingsPage'
import { CHECK_DELAY_MS, SetupAssistant } from '../../src/pages/setup/SetupAssistant'
import { TriggersPage } from '../../src/pages/TriggersPage'
import { installFakeBridge, type FakeBridgeHandle } from '../fake-bridge'
import { ANSWERS, CONFIG, LINUX_CAPS } from '../browser/pages-fixture'

const INSTANCES = {
  instances: [
    { id: 'prod', display_name: 'Production', address: 'https://api.quillovox.invalid' },
    { id: 'other', display_name: 'Other', address: 'https://other.quillovox.invalid/' },
  ],
}
const CACHE_KEY = 'quillovox.backendInstances.v1'

let fetched: string[]
let instancesAnswer: unknown

beforeEach(() => {
  vi.useFakeTimers()
  setLanguage('en')
  fetched = []
  instancesAnswer = INSTANCES
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string) => {
      fetched.push(url)
      return instancesAnswer === null
        ? { ok: false, json: async () => null }
        : { ok: true, json: async () => instancesAnswer }
    }),
  )
})

afterEach(() => {
  cleanup()
  vi.useRealTimers()
  vi.unstubAllGlobals()
  localStorage.clear()
  delete (window as { __QUILLOVOX__?: unknown }).__QUILLOVOX__
})

const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms))
const sent = (fake: FakeBridgeHandle, cmd: string) => fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args)
const control = (id: string) => screen.getByTestId(id) as HTMLInputElement | HTMLSelectElement
const pick = (id: string) => fireEvent.change(control('instance-select'), { target: { value: id } })
const optionTexts = () => Array.from((control('instance-select') as HTMLSelectElement).options).map((o) => o.text)
const CONNECTION = ['instance-select', 'server-address', 'api-key']

describe('settings connection card', () => {
  it('after a failed load keeps the connection off, saves nothing and loads again on retry', async () => {
    const fake = installFakeBridge(window, {
      answers: { ...ANSWERS, get_backend_config: { error: 'keyring locked' } },
    })
    render(<SettingsPage />)
    await advance(0)
    expect(screen.getByTestId('backend-error').textContent).toContain('keyring locked')
    for (const id of CONNECTION) expect(control(id).disabled, id).toBe(true)
    // Even a change that reaches the page is not saved: it would send an empty key.
    pick('other')
    await advance(5_000)
    expect(sent(fake, 'set_backend_config')).toEqual([])

    fake.answer('get_backend_config', CONFIG)
    fireEvent.click(screen.getByTestId('backend-load-retry'))
    await advance(0)
    expect(screen.queryByTestId('backend-error')).toBeNull()
    for (const id of CONNECTION) expect(control(id).disabled, id).toBe(false)
    expect(control('api-key').value).toBe(CONFIG.api_key)
  })

  it('while the load is slow saves nothing, and a pick once loaded sends the loaded key', async () => {
    const fake = installFakeBridge(window, { answers: ANSWERS })
    fake.hold('get_backend_config')
    render(<SettingsPage />)
    await advance(0)
    for (const id of CONNECTION) expect(control(id).disabled, id).toBe(true)
    pick('other')
    await advance(1_000)
    expect(sent(fake, 'set_backend_config')).toEqual([])

    fake.release('get_backend_config')
    await advance(0)
    expect(control('instance-select').disabled).toBe(false)
    expect(control('instance-select').value).toBe('prod')
    pick('other')
    await advance(599)
    expect(sent(fake, 'set_backend_config')).toEqual([])
    await advance(1)
    expect(sent(fake, 'set_backend_config')).toEqual([
      { config: { ...CONFIG, base_url: 'https://other.quillovox.invalid/' } },
    ])
  })
})

describe('settings instance list', () => {
  const old = { instances: [{ id: 'old', display_name: 'Old', address: 'https://old.quillovox.invalid' }] }
  it.each([
    { cached: true, hostUp: true, names: ['Production', 'Other'] },
    { cached: false, hostUp: true, names: ['Production', 'Other'] },
    { cached: true, hostUp: false, names: ['Old'] },
  ])('fetches at once and ends the loading state (cached: $cached, host up: $hostUp)', async (c) => {
    if (c.cached) localStorage.setItem(CACHE_KEY, JSON.stringify(old))
    instancesAnswer = c.hostUp ? INSTANCES : null
    installFakeBridge(window, { answers: ANSWERS })
    render(<SettingsPage />)
    await advance(0)
    expect(fetched).toHaveLength(1)
    expect(optionTexts().slice(1)).toEqual(c.names.map((n) => `${n} · 1.4.0`))
    expect(control('instance-select').getAttribute('aria-busy')).toBeNull()
  })
})

describe('settings maximum length', () => {
  it.each([
    ['12', 600, '10'],
    ['0,2', 30, '0.5'],
    ['2.26', 136, '2.3'],
  ])('typing %s saves %i seconds and then shows %s', async (typed, seconds, shown) => {
    // Stored already: the save changes no number, yet the field must follow it.
    const stored = { audio_format: 'ogg', max_recording_seconds: seconds }
    const fake = installFakeBridge(window, { answers: { ...ANSWERS, get_recording_settings: stored } })
    render(<SettingsPage />)
    await advance(0)
    expect(control('max-duration').value).toBe(shown)
    fireEvent.change(control('max-duration'), { target: { value: typed } })
    await advance(400)
    expect(sent(fake, 'set_recording_settings')).toEqual([
      { settings: { audio_format: 'ogg', max_recording_seconds: seconds } },
    ])
    expect(control('max-duration').value).toBe(shown)
  })
})

describe('feedback dialog', () => {
  it('keeps a cleared suggestion as its field, under the regenerate label', async () => {
    installFakeBridge(window, {
      answers: {
        backend_generate_feedback_instruction: {
          suggested_instruction_content: 'Write numbers as digits.',
          suggested_instruction_title: 'Digits',
        },
      },
    })
    render(<FeedbackDialog row={{ id: 1, transcribed_text: 'one two' }} onClose={() => {}} />)
    fireEvent.change(screen.getByTestId('feedback-comment'), { target: { value: 'digits please' } })
    fireEvent.click(screen.getByTestId('feedback-generate'))
    await advance(0)
    fireEvent.change(screen.getByTestId('feedback-suggestion'), { target: { value: '' } })
    expect((screen.getByTestId('feedback-suggestion') as HTMLTextAreaElement).value).toBe('')
    expect(screen.getByTestId('feedback-generate').textContent).toBe(en['feedback.regenerate'])
    expect((screen.getByTestId('feedback-save') as HTMLButtonElement).disabled).toBe(true)
  })
})

describe('double-tap choices', () => {
  const screens = {
    'triggers page': {
      prefix: 'double-tap-',
      show: async () => {
        render(<TriggersPage speechmike={false} onOpenAssistant={() => {}} />)
        await advance(0)
        screen.getByTestId('keyboard-card') // the profiles are in: not the empty panel
      },
    },
    'setup assistant': {
      prefix: 'assistant-double-tap-',
      show: async () => {
        render(<SetupAssistant speechmike={false} onDismiss={() => {}} onFinish={() => {}} />)
        await advance(0) // the stored key, then its check
        await advance(CHECK_DELAY_MS)
        expect(screen.getByTestId('assistant-check').dataset.state).toBe('ok')
        fireEvent.click(screen.getByTestId('assistant-next'))
        await advance(0)
        expect(screen.getByTestId('setup-assistant').dataset.step).toBe('mappings')
      },
    },
  }
  it.each([
    { where: 'triggers page', supports: undefined, keys: ['ctrl', 'shift'] },
    { where: 'triggers page', supports: false, keys: [] },
    { where: 'setup assistant', supports: undefined, keys: ['ctrl', 'shift'] },
    { where: 'setup assistant', supports: false, keys: [] },
  ] as const)('$where offers $keys when the core answers $supports', async ({ where, supports, keys }) => {
    const caps = { ...LINUX_CAPS, supports_modifier_double_tap: supports }
    installFakeBridge(window, { answers: { ...ANSWERS, get_platform_capabilities: caps } })
    const { prefix, show } = screens[where]
    await show()
    const offered = Array.from(document.querySelectorAll<HTMLElement>(`[data-testid^="${prefix}"]`))
    expect(offered.map((e) => e.dataset.testid)).toEqual(keys.map((k) => prefix + k))
  })
})
