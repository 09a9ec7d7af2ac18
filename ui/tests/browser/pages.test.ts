// The triggers page, the setup assistant and the file transcription page in
// Chromium against the fake bridge.
import { join } from 'node:path'
import type { Page } from 'playwright-core'
import { describe, expect, it } from 'vitest'
import { en } from '../../src/i18n/messages/en'
import { fr } from '../../src/i18n/messages/fr'
import { fnv1a32 } from '../../src/pages/setup/completion'
import { SPEECHMIKE_BUTTONS } from '../../src/pages/trigger-maps'
import { answer, called, calls, fire, freeze, hold, open, release, setupBrowser, shots, text } from './harness'
import { ANSWERS, CONFIG, PROFILES } from './pages-fixture'

setupBrowser()

const args = async (page: Page, cmd: string) => (await called(page, cmd)).map((c) => c.args)
const buttons = (mapped: Record<string, number> = {}) =>
  Object.fromEntries(SPEECHMIKE_BUTTONS.map((b) => [b, mapped[b] ?? null]))
const COMPLETED = '{"completed_at":1,"last_seen_version":1}'
// FNV-1a of the fixture's store path.
const STORE_PATH = ANSWERS.get_runtime_storage_paths as { store_path: string }

async function openTab(tab: string, options: Parameters<typeof open>[2] = {}) {
  const opened = await open('main', ANSWERS, { clock: true, ...options })
  await opened.page.getByTestId('settings-page').waitFor()
  await opened.page.locator(`[data-tab="${tab}"]`).click()
  return opened
}

describe('triggers page', () => {
  it('cleans stale profiles, saves both maps in order and keeps keys it does not offer', async () => {
    for (const language of ['fr', 'en']) {
      const m = language === 'fr' ? fr : en
      const { page, problems } = await openTab('triggers', { language })
      await page.getByTestId('keyboard-card').waitFor()
      await expect.poll(() => page.getByTestId('double-tap-ctrl').inputValue()).toBe('9')
      await freeze(page)
      // Profile 12 is gone from the service: STOP is cleared and the maps saved.
      await page.clock.runFor(400)
      await expect
        .poll(() => calls(page).then((c) => c.filter((x) => x.cmd.startsWith('set_'))))
        .toEqual([
          { cmd: 'set_speechmike_profile_map', args: { mapping: buttons({ F1: 7 }) } },
          { cmd: 'set_double_tap_profile_map', args: { mapping: { ctrl: 9, alt: 7, shift: null } } },
        ])
      // Linux offers Ctrl and Shift; a profile without a name shows its id.
      expect(
        await page.locator('[data-testid^="double-tap-"]').evaluateAll((s) => s.map((e) => e.dataset.testid)),
      ).toEqual(['double-tap-ctrl', 'double-tap-shift'])
      expect(await page.getByTestId('double-tap-ctrl').locator('option').allTextContents()).toEqual([
        m['triggers.noProfile'],
        'Notes',
        m['triggers.profileFallback'].replace('{id}', '9'),
      ])
      await page.getByTestId('double-tap-shift').selectOption('7')
      await page.clock.runFor(399)
      expect((await called(page, 'set_double_tap_profile_map')).length).toBe(1)
      await page.clock.runFor(1)
      await expect
        .poll(() => args(page, 'set_double_tap_profile_map'))
        .toEqual([{ mapping: { ctrl: 9, alt: 7, shift: null } }, { mapping: { ctrl: 9, alt: 7, shift: 7 } }])
      await expect.poll(() => text(page, 'triggers-save-state')).toContain(m['triggers.lastSaved'].split('{time}')[0])
      await page.getByTestId('speechmike-toggle').click()
      await page.getByTestId('speechmike-F1').waitFor()
      await page.screenshot({ path: join(shots, `triggers-${language}-980x720.png`) })

      // Reset clears every button and the offered keys.
      await page.getByRole('button', { name: m['triggers.reset'] }).click()
      await expect.poll(() => page.getByTestId('double-tap-shift').inputValue()).toBe('')
      await page.clock.runFor(400)
      await expect
        .poll(async () => (await args(page, 'set_double_tap_profile_map')).at(-1))
        .toEqual({
          mapping: { ctrl: null, alt: 7, shift: null },
        })
      expect((await args(page, 'set_speechmike_profile_map')).at(-1)).toEqual({ mapping: buttons() })
      expect(problems).toEqual([])
      await page.close()
    }
  })

  it('shows only the empty panel when the account has no profile', async () => {
    for (const language of ['fr', 'en']) {
      const m = language === 'fr' ? fr : en
      const { page, problems } = await openTab('triggers', {
        language,
        answers: { ...ANSWERS, backend_list_profiles: [] },
      })
      await page.getByTestId('triggers-empty').waitFor()
      expect(await page.getByTestId('triggers-empty').textContent()).toContain(m['triggers.empty.title'])
      expect(await page.getByTestId('keyboard-card').count()).toBe(0)
      expect(await page.getByTestId('speechmike-card').count()).toBe(0)
      await page.screenshot({ path: join(shots, `triggers-${language}-empty-980x720.png`) })
      await page.clock.runFor(2_000)
      expect((await calls(page)).filter((c) => c.cmd.startsWith('set_'))).toEqual([])
      await answer(page, 'backend_list_profiles', PROFILES)
      await page.getByRole('button', { name: m['triggers.refreshProfiles'] }).click()
      await page.getByTestId('keyboard-card').waitFor()
      expect(problems).toEqual([])
      await page.close()
    }
  })

  it('offers only Control on macOS and still saves all three keys', async () => {
    const { page, problems } = await openTab('triggers', {
      language: 'en',
      answers: {
        ...ANSWERS,
        get_platform_capabilities: { platform: 'macos', requires_accessibility_permission: true },
        get_speechmike_profile_map: {},
        open_accessibility_settings: null,
        request_input_monitoring_permission: true,
      },
    })
    await page.getByTestId('triggers-permissions').waitFor()
    expect(await page.locator('[data-testid^="double-tap-"]').count()).toBe(1)
    expect(await page.getByTestId('keyboard-card').textContent()).toContain('Control (double tap)')
    await freeze(page)
    await page.getByTestId('double-tap-ctrl').selectOption('7')
    await page.clock.runFor(400)
    await expect
      .poll(() => args(page, 'set_double_tap_profile_map'))
      .toEqual([{ mapping: { ctrl: 7, alt: 7, shift: null } }])
    expect(problems).toEqual([])
    await page.close()
  })
})

describe('setup assistant', () => {
  const FRESH = { ...ANSWERS, get_backend_config: { ...CONFIG, api_key: '' } }

  it('opens by itself until dismissed, and on demand', async () => {
    const { page, problems } = await open('main', FRESH, { language: 'en' })
    const dialog = page.getByTestId('setup-assistant')
    await dialog.waitFor()
    await page.getByRole('button', { name: en['setupAssistant.later'] }).click()
    await expect.poll(() => dialog.count()).toBe(0)
    await fire(page, 'backend_config_updated', { api_key_present: false })
    await expect.poll(async () => (await called(page, 'get_backend_config')).length).toBeGreaterThan(2)
    expect(await dialog.count()).toBe(0)
    await page.getByRole('button', { name: en['setupAssistant.reopen'] }).first().click()
    await dialog.waitFor()
    await page.keyboard.press('Escape')
    await expect.poll(() => dialog.count()).toBe(0)
    expect(problems).toEqual([])
    await page.close()
  })

  it('keeps one completion record per settings file', async () => {
    await removeCompletion()
    const storage = { [`quillovox_setup_assistant_v1:${'0'.repeat(8)}`]: COMPLETED }
    // Finished for another file only: it opens.
    const other = await open('main', FRESH, { storage })
    await other.page.getByTestId('setup-assistant').waitFor()
    await other.page.close()
    // Finished for this file: it stays closed.
    await removeCompletion()
    const hash = fnv1a32(STORE_PATH.store_path)
    const done = await open('main', FRESH, { storage: { [`quillovox_setup_assistant_v1:${hash}`]: COMPLETED } })
    await done.page.getByTestId('setup-notice').waitFor()
    await expect.poll(async () => (await called(done.page, 'get_runtime_storage_paths')).length).toBe(1)
    await done.page.waitForTimeout(300)
    expect(await done.page.getByTestId('setup-assistant').count()).toBe(0)
    await done.page.close()
  })

  it('checks the key once per burst, then maps a trigger and finishes', async () => {
    for (const language of ['fr', 'en']) {
      const m = language === 'fr' ? fr : en
      await removeCompletion()
      const { page, problems } = await open('main', FRESH, { language, clock: true })
      await page.getByTestId('setup-assistant').waitFor()
      await freeze(page)
      const field = page.getByTestId('assistant-api-key')
      await field.pressSequentially('  abc-key', { delay: 0 })
      await page.clock.runFor(649)
      expect(await called(page, 'set_backend_config')).toEqual([])
      await page.clock.runFor(1)
      await expect.poll(() => args(page, 'set_backend_config')).toEqual([{ config: { ...CONFIG, api_key: 'abc-key' } }])
      await expect.poll(() => text(page, 'assistant-check')).toBe(m['setupAssistant.connection.success'])
      await page.screenshot({ path: join(shots, `assistant-${language}-connection-980x720.png`) })
      // The same key again is not checked again.
      await field.fill('abc-key ')
      await page.clock.runFor(1_000)
      expect((await called(page, 'set_backend_config')).length).toBe(1)

      await page.getByTestId('assistant-next').click()
      await page.getByTestId('assistant-double-tap-ctrl').waitFor()
      expect(await page.getByTestId('assistant-finish').isEnabled()).toBe(true) // ctrl is mapped (9) already
      await page.getByTestId('assistant-double-tap-ctrl').selectOption('')
      await page.getByTestId('assistant-required').waitFor()
      expect(await page.getByTestId('assistant-finish').isEnabled()).toBe(false)
      await page.getByTestId('assistant-double-tap-shift').selectOption('7')
      await page.screenshot({ path: join(shots, `assistant-${language}-mappings-980x720.png`) })
      await page.getByTestId('assistant-finish').click()
      await expect.poll(() => page.getByTestId('setup-assistant').count()).toBe(0)
      const saves = (await calls(page)).filter((c) => c.cmd.startsWith('set_') && c.cmd.endsWith('_map'))
      expect(saves).toEqual([
        { cmd: 'set_double_tap_profile_map', args: { mapping: { ctrl: null, alt: 7, shift: 7 } } },
        { cmd: 'set_speechmike_profile_map', args: { mapping: buttons({ F1: 7, F9: 9, STOP: 12 }) } },
      ])
      const stored = await page.evaluate(() =>
        Object.entries(localStorage).filter(([k]) => k.startsWith('quillovox_setup_assistant_v1:')),
      )
      expect(stored.length).toBe(1)
      expect(stored[0][0]).toBe(`quillovox_setup_assistant_v1:${fnv1a32(STORE_PATH.store_path)}`)
      expect(JSON.parse(stored[0][1]).completed_at).toEqual(expect.any(Number))
      expect(problems).toEqual([])
      await page.close()
    }
  })

  it('drops the answer of a pair that is no longer current', async () => {
    await removeCompletion()
    const { page, problems } = await open('main', FRESH, { language: 'en', clock: true })
    await page.getByTestId('setup-assistant').waitFor()
    await freeze(page)
    await hold(page, 'set_backend_config')
    await page.getByTestId('assistant-api-key').fill('first-key')
    await page.clock.runFor(650)
    await expect.poll(async () => (await called(page, 'set_backend_config')).length).toBe(1)
    // The address changes while the first pair is checked.
    await answer(page, 'get_backend_config', { ...CONFIG, api_key: '', base_url: 'https://other.invalid' })
    await fire(page, 'backend_config_updated', { api_key_present: false })
    await expect.poll(async () => (await called(page, 'get_backend_config')).length).toBeGreaterThan(3)
    await page.clock.runFor(650)
    await hold(page, 'set_backend_config', false)
    await release(page, 'set_backend_config')
    await expect
      .poll(() => args(page, 'set_backend_config'))
      .toEqual([
        { config: { ...CONFIG, api_key: 'first-key' } },
        { config: { ...CONFIG, api_key: 'first-key', base_url: 'https://other.invalid' } },
      ])
    await expect.poll(() => page.getByTestId('assistant-check').getAttribute('data-state')).toBe('ok')
    expect(problems).toEqual([])
    await page.close()
  })

  it('finishes with only a SpeechMike button when one is connected', async () => {
    await removeCompletion()
    const { page, problems } = await open('main', {
      ...FRESH,
      get_speechmike_status: true,
      get_double_tap_profile_map: {},
      get_speechmike_profile_map: {},
    })
    await page.getByTestId('assistant-api-key').fill('k')
    await page.getByTestId('assistant-next').click()
    await page.getByTestId('assistant-speechmike-REC').selectOption('9')
    await page.getByTestId('assistant-finish').click()
    await expect.poll(() => page.getByTestId('setup-assistant').count()).toBe(0)
    expect(await args(page, 'set_speechmike_profile_map')).toEqual([{ mapping: buttons({ REC: 9 }) }])
    expect(problems).toEqual([])
    await page.close()
  })
})

/** The browser's storage outlives pages: forget an earlier finish. */
async function removeCompletion() {
  const { page } = await open('badge', { get_recording_state: { state: 'idle' } })
  await page.evaluate(() => {
    for (const k of Object.keys(localStorage))
      if (k.startsWith('quillovox_setup_assistant_v1')) localStorage.removeItem(k)
  })
  await page.close()
}

describe('file transcription page', () => {
  it('pre-selects the profile of the latest entry', async () => {
    for (const [latest, expected] of [
      [9, '9'],
      [3, '7'],
    ] as const) {
      const { page } = await openTab('transcribe', {
        answers: { ...ANSWERS, history_list: [{ id: 1, profile_id: latest }] },
      })
      await expect.poll(() => page.getByTestId('transcribe-profile').inputValue()).toBe(expected)
      await page.close()
    }
  })

  it('uploads the path as typed, shows the answer or the failure', async () => {
    for (const language of ['fr', 'en']) {
      const m = language === 'fr' ? fr : en
      const { page, problems } = await openTab('transcribe', {
        language,
        answers: { ...ANSWERS, 'plugin:dialog|open': '/home/u/Memo 1.wav' },
      })
      const upload = page.getByTestId('transcribe-upload')
      expect(await upload.isDisabled()).toBe(true)
      await page.getByTestId('transcribe-browse').click()
      await expect.poll(() => page.getByTestId('transcribe-path').inputValue()).toBe('/home/u/Memo 1.wav')
      expect(await args(page, 'plugin:dialog|open')).toEqual([
        {
          options: {
            multiple: false,
            filters: [
              { name: m['transcribe.audioLabel'], extensions: ['wav', 'mp3', 'm4a', 'flac', 'ogg', 'aac', 'wma'] },
            ],
          },
        },
      ])
      expect(await page.getByTestId('transcribe-name').inputValue()).toBe('Memo 1.wav')
      await expect.poll(() => page.getByTestId('transcribe-profile').inputValue()).toBe('9')
      await page.getByTestId('transcribe-profile').selectOption('')
      await page.getByTestId('transcribe-path').fill('C:\\audio\\take.wav ')
      await page.getByTestId('transcribe-name').fill('')
      await upload.click()
      await expect.poll(() => text(page, 'transcribe-result')).toBe('Bonjour tout le monde.')
      expect(await args(page, 'backend_transcribe_file')).toEqual([
        { filePath: 'C:\\audio\\take.wav ', filename: null, profileId: 7 },
      ])
      await page.screenshot({ path: join(shots, `transcribe-${language}-980x720.png`) })

      await answer(page, 'backend_transcribe_file', {})
      await upload.click()
      await expect
        .poll(() => text(page, 'transcribe-result'))
        .toBe(JSON.stringify({ error: m['transcribe.resultEmpty'] }, null, 2))

      const failure = { status: 500, request_id: 'req-77', message: 'boom', type: 'backend_response' }
      await answer(page, 'backend_transcribe_file', { error: JSON.stringify(failure) })
      await upload.click()
      await page.getByTestId('transcribe-failure').waitFor()
      expect(await page.getByTestId('transcribe-result').count()).toBe(0)
      expect(await page.getByTestId('transcribe-failure').textContent()).toContain(
        m['transcribe.requestId'].replace('{id}', 'req-77'),
      )
      await page.screenshot({ path: join(shots, `transcribe-${language}-failure-980x720.png`) })
      await page.getByRole('button', { name: m['transcribe.copyDetails'] }).click()
      await expect.poll(async () => (await args(page, 'clipboard_copy')).length).toBe(1)
      const copied = JSON.parse(((await args(page, 'clipboard_copy'))[0] as { text: string }).text)
      expect(copied).toEqual({
        message: m['errors.server'],
        hint: m['errors.serverHint'],
        status: 500,
        requestId: 'req-77',
        details: 'boom',
      })
      expect(problems.filter((p) => !p.includes('Backend error details'))).toEqual([])
      await page.close()
    }
  })

  it('takes the first dropped file, unless a dialog is open', async () => {
    const { page, problems } = await openTab('transcribe')
    await page.getByTestId('transcribe-page').waitFor()
    await fire(page, 'quillovox://file-drop', ['/tmp/a.ogg', '/tmp/b.ogg'])
    await expect.poll(() => page.getByTestId('transcribe-path').inputValue()).toBe('/tmp/a.ogg')
    await page.getByRole('button', { name: fr['setupAssistant.reopen'] }).first().click()
    await page.getByTestId('setup-assistant').waitFor()
    await fire(page, 'quillovox://file-drop', ['/tmp/screenshot.png'])
    await page.keyboard.press('Escape')
    await expect.poll(() => page.getByTestId('setup-assistant').count()).toBe(0)
    expect(await page.getByTestId('transcribe-path').inputValue()).toBe('/tmp/a.ogg')
    expect(problems).toEqual([])
    await page.close()
  })
})
