import { act, cleanup, render, screen } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { App } from '../../src/App'
import { setLanguage } from '../../src/i18n'
import { installFakeBridge, type FakeBridgeHandle } from '../fake-bridge'

beforeEach(() => {
  window.scrollTo = () => {}
  setLanguage('fr')
})

afterEach(() => {
  cleanup()
  vi.useRealTimers()
  localStorage.clear()
  delete (window as { __QUILLOVOX__?: unknown }).__QUILLOVOX__
})

const answers = {
  get_recording_state: { state: 'idle', timestamp_ms: 1 },
  get_speechmike_status: true,
  get_backend_config: { base_url: 'http://127.0.0.1:9', api_key: 'key' },
  backend_health_check: { status: 'ok' },
  backend_list_profiles: { error: 'not implemented: backend_list_profiles' },
  backend_list_instruction_templates: [],
  sync_pull: { error: 'not implemented: sync_pull' },
}

/** Renders the root and lets the main view arrive: the window fetches it on demand. */
async function renderMain() {
  render(<App />)
  await act(() => import('../../src/views/MainView'))
}

const count = (fake: FakeBridgeHandle, cmd: string) => fake.calls.filter((c) => c.cmd === cmd).length
const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms))

describe('main view', () => {
  it('checks the service every 30 s and refreshes profiles, templates and the cloud after more than 300 s', async () => {
    vi.useFakeTimers()
    const fake = installFakeBridge(window, { answers })
    await renderMain()
    await advance(0)
    expect(screen.getByTestId('service-indicator').dataset.tone).toBe('teal')
    expect(screen.getByTestId('speechmike-indicator').dataset.tone).toBe('teal')
    const counts = () =>
      ['backend_health_check', 'backend_list_profiles', 'backend_list_instruction_templates', 'sync_pull'].map((c) =>
        count(fake, c),
      )
    expect(counts()).toEqual([1, 1, 1, 1])
    await advance(300_000) // checks at 30 s … 300 s: not more than 300 s yet
    expect(counts()).toEqual([11, 1, 1, 1])
    await advance(30_000)
    expect(counts()).toEqual([12, 2, 2, 2])
    // Failed refreshes are swallowed: the indicator still says connected.
    expect(screen.getByTestId('service-indicator').dataset.tone).toBe('teal')
    // A saved configuration is checked at once, and the 30 s start again.
    await advance(10_000)
    act(() => fake.fire('backend_config_updated', null))
    await advance(0)
    expect(counts()).toEqual([13, 2, 2, 2])
    await advance(29_000)
    expect(counts()[0]).toBe(13)
    await advance(1_000)
    expect(counts()[0]).toBe(14)
  })

  it('outside the shell shows the frame, the setup notice and an unknown service', async () => {
    await renderMain()
    await act(() => Promise.resolve())
    expect(screen.getByTestId('current-tab').textContent).toBe('Paramètres')
    expect(screen.getByTestId('service-indicator').getAttribute('title')).toBe('Service: Inconnu')
    expect(screen.getByTestId('setup-notice').textContent).toContain('Clé API manquante.')
    expect(document.documentElement.lang).toBe('fr')
  })
})
