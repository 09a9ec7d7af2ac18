// The settings page in Chromium against the fake bridge.
import { execFileSync } from 'node:child_process'
import { join } from 'node:path'
import type { Page } from 'playwright-core'
import { describe, expect, it } from 'vitest'
import { en } from '../../src/i18n/messages/en'
import { fr } from '../../src/i18n/messages/fr'
import {
  answer,
  called,
  fire,
  freeze,
  hold,
  heldCount,
  open,
  queue,
  release,
  RELEASE_HOST,
  setupBrowser,
  shots,
  text,
} from './harness'
import { ANSWERS, CONFIG, KEY } from './pages-fixture'

setupBrowser()

const args = async (page: Page, cmd: string) => (await called(page, cmd)).map((c) => c.args)

async function openSettings(options: Parameters<typeof open>[2] = {}) {
  const opened = await open('main', ANSWERS, { clock: true, ...options })
  await opened.page.getByTestId('settings-page').waitFor()
  await expect.poll(() => opened.page.getByTestId('server-address').isEnabled()).toBe(true)
  await freeze(opened.page)
  return opened
}

describe('settings page', () => {
  it('saves each section after its pause, the connection with all eight fields', async () => {
    const { page, problems } = await openSettings()
    await page.getByTestId('advanced-section').waitFor()
    // A stored WM_PASTE shows as Ctrl+V.
    expect(await page.getByTestId('advanced-paste-shortcut').inputValue()).toBe('ctrl_v')

    await page.getByTestId('server-address').fill(' http://127.0.0.1:8080/ ')
    await page.clock.runFor(599)
    expect(await called(page, 'set_backend_config')).toEqual([])
    await page.clock.runFor(1)
    await expect
      .poll(() => args(page, 'set_backend_config'))
      .toEqual([{ config: { ...CONFIG, base_url: 'http://127.0.0.1:8080/' } }])
    await expect.poll(async () => (await called(page, 'get_backend_config')).length).toBeGreaterThanOrEqual(3)

    await page.getByTestId('history-enabled').click()
    await page.getByTestId('advanced-paste_delay_ms').fill('12.6')
    await page.getByTestId('sync-retention').selectOption('30')
    await page.clock.runFor(399)
    expect(await called(page, 'set_history_settings')).toEqual([])
    await page.clock.runFor(1)
    await expect
      .poll(() => args(page, 'set_history_settings'))
      .toEqual([{ settings: { enabled: false, save_audio: true, retention_days: 30 } }])
    await expect
      .poll(() => args(page, 'set_advanced_settings'))
      .toEqual([
        {
          settings: {
            paste_delay_ms: 13,
            insert_delay_ms: 250,
            copy_delay_ms: 150,
            paste_shortcut: 'ctrl_v',
            inject_method: 'auto',
          },
        },
      ])
    expect(await args(page, 'set_sync_settings')).toEqual([{ settings: { enabled: true, retention_days: 30 } }])
    await expect.poll(() => page.getByTestId('history-section').textContent()).toContain('Dernière sauvegarde : ')

    // The maximum length: "1,5" minutes, then "abc" which saves nothing.
    await page.getByTestId('max-duration').fill('1,5')
    await page.clock.runFor(400)
    await expect
      .poll(() => args(page, 'set_recording_settings'))
      .toEqual([{ settings: { audio_format: 'ogg', max_recording_seconds: 90 } }])
    await page.getByTestId('max-duration').fill('abc')
    await page.clock.runFor(1_000)
    await page.getByTestId('recording-format').selectOption('mp3')
    await expect
      .poll(() => args(page, 'set_recording_settings'))
      .toEqual([
        { settings: { audio_format: 'ogg', max_recording_seconds: 90 } },
        { settings: { audio_format: 'mp3', max_recording_seconds: 90 } },
      ])
    expect(problems).toEqual([])
    await page.close()
  })

  it('loses no edit: one save at a time, reloads keep newer fields, leaving the page flushes', async () => {
    const { page, problems } = await openSettings()
    await hold(page, 'set_history_settings')
    await page.getByTestId('history-save-audio').click()
    await page.clock.runFor(400)
    await expect.poll(() => heldCount(page, 'set_history_settings')).toBe(1)
    // Typed while the first save is on its way.
    await page.getByTestId('history-retention').selectOption('90')
    await page.clock.runFor(1_000)
    expect((await called(page, 'set_history_settings')).length).toBe(1)
    await hold(page, 'set_history_settings', false)
    await release(page, 'set_history_settings')
    await expect
      .poll(() => args(page, 'set_history_settings'))
      .toEqual([
        { settings: { enabled: true, save_audio: false, retention_days: 30 } },
        { settings: { enabled: true, save_audio: false, retention_days: 90 } },
      ])
    // The first answer did not put the old retention back on screen.
    expect(await page.getByTestId('history-retention').inputValue()).toBe('90')

    // A reload while the key is being typed keeps the typed key.
    await page.getByTestId('api-key').fill('new-key')
    await answer(page, 'get_backend_config', { ...CONFIG, base_url: 'https://elsewhere.invalid' })
    await fire(page, 'backend_config_updated', { api_key_present: true })
    await expect.poll(() => page.getByTestId('server-address').inputValue()).toBe('https://elsewhere.invalid')
    expect(await page.getByTestId('api-key').inputValue()).toBe('new-key')

    // Switching tabs sends what is pending at once.
    await page.getByTestId('startup-minimize').click()
    await page.getByRole('tab', { name: fr['nav.triggers'] }).click()
    await expect
      .poll(() => args(page, 'set_startup_settings'))
      .toEqual([{ settings: { minimize_to_tray_on_launch: true } }])
    await expect
      .poll(() => args(page, 'set_backend_config'))
      .toEqual([{ config: { ...CONFIG, base_url: 'https://elsewhere.invalid', api_key: 'new-key' } }])
    expect(problems).toEqual([])
    await page.close()
  })

  it('switches sync off with or without the cloud purge', async () => {
    const { page, problems } = await openSettings({ language: 'en' })
    const box = page.getByTestId('sync-enabled')
    await expect.poll(() => box.isChecked()).toBe(true)

    // OK, then Cancel: off locally, the cloud untouched.
    await queue(page, 'plugin:dialog|confirm', [true, false])
    await box.click()
    await expect.poll(() => box.isChecked()).toBe(false)
    await page.clock.runFor(400)
    await expect
      .poll(() => args(page, 'set_sync_settings'))
      .toEqual([{ settings: { enabled: false, retention_days: 7 } }])
    expect(await called(page, 'sync_purge_all')).toEqual([])
    const confirms = await args(page, 'plugin:dialog|confirm')
    expect(confirms).toEqual([
      {
        message: en['settings.syncDisableConfirmBody'],
        title: en['settings.syncDisableConfirmTitle'],
        kind: 'warning',
      },
      { message: en['settings.syncDisablePurgeBody'], title: en['settings.syncDisablePurgeTitle'], kind: 'warning' },
    ])

    // On again, then OK and OK with a failing purge: sync stays on.
    await box.click()
    await page.clock.runFor(400)
    await expect.poll(async () => (await called(page, 'set_sync_settings')).length).toBe(2)
    await answer(page, 'sync_purge_all', { error: 'HTTP 503' })
    await queue(page, 'plugin:dialog|confirm', [true, true])
    await box.click()
    await expect.poll(() => text(page, 'sync-error')).toBe(en['settings.syncDisablePurgeError'])
    await page.clock.runFor(1_000)
    expect(await box.isChecked()).toBe(true)
    expect((await called(page, 'sync_purge_all')).length).toBe(1)
    expect((await called(page, 'set_sync_settings')).length).toBe(2)

    // OK and OK with a working purge: the cloud is purged first, then sync goes off.
    await answer(page, 'sync_purge_all', null)
    await queue(page, 'plugin:dialog|confirm', [true, true])
    await box.click()
    await expect.poll(() => box.isChecked()).toBe(false)
    await page.clock.runFor(400)
    await expect
      .poll(async () => (await args(page, 'set_sync_settings')).at(-1))
      .toEqual({
        settings: { enabled: false, retention_days: 7 },
      })
    expect((await called(page, 'sync_purge_all')).length).toBe(2)
    expect(problems).toEqual([])
    await page.close()
  })

  it('purges only after a preview it could read', async () => {
    const { page, problems } = await openSettings({ language: 'en' })
    await answer(page, 'history_purge_preview', { error: '' })
    await page.getByTestId('purge-now').click()
    await expect.poll(() => text(page, 'history-error')).toBe('Failed to load purge preview')
    expect(await called(page, 'plugin:dialog|confirm')).toEqual([])
    expect(await called(page, 'purge_history')).toEqual([])

    const paths = Array.from({ length: 25 }, (_, i) => `/data/audio_records/${i}.ogg`)
    await answer(page, 'history_purge_preview', { transcription_count: 40, audio_count: 25, audio_paths: paths })
    await page.getByTestId('purge-now').click()
    await expect.poll(() => args(page, 'purge_history')).toEqual([{ confirmed: true }])
    const [confirm] = (await args(page, 'plugin:dialog|confirm')) as { message: string; title: string }[]
    expect(confirm.title).toBe(en['settings.purgeNow'])
    expect(confirm.message).toContain('- /data/audio_records/19.ogg\n... and 5 more')
    expect(confirm.message).not.toContain('20.ogg')
    expect(problems).toEqual([])
    await page.close()
  })

  it('falls back to the built-in instance list and shows known versions only', async () => {
    const fetched: string[] = []
    const { page, problems } = await openSettings({
      before: async (p) => {
        // Nothing cached from earlier pages of this browser.
        await p.addInitScript(() => localStorage.removeItem('quillovox.backendInstances.v1'))
        await p.route(`${RELEASE_HOST}/**`, (route) => {
          fetched.push(route.request().url())
          return route.abort('connectionrefused')
        })
      },
      answers: { ...ANSWERS, backend_get_version_for_url: { version: 'UNKNOWN' } },
    })
    const select = page.getByTestId('instance-select')
    await expect
      .poll(() => select.locator('option').allTextContents())
      .toEqual([fr['settings.backendCustom'], 'Beta 1', 'Production 1'])
    await expect.poll(() => fetched.length).toBe(2)
    expect(fetched.every((u) => /\/quillovox\/backend-instances\.json\?ts=\d+$/.test(u))).toBe(true)
    await expect.poll(async () => (await called(page, 'backend_get_version_for_url')).length).toBe(2)
    expect(await select.locator('option').allTextContents()).toEqual([
      fr['settings.backendCustom'],
      'Beta 1',
      'Production 1',
    ])

    // The address selects its instance, whatever its case and trailing slashes.
    await expect.poll(() => select.inputValue()).toBe('prod1')
    await page.getByTestId('server-address').fill('HTTPS://BETA.quillovox.invalid//')
    expect(await select.inputValue()).toBe('beta1')
    await select.selectOption('prod1')
    expect(await page.getByTestId('server-address').inputValue()).toBe('https://api.quillovox.invalid')
    // Now cached: the next visit shows it at once.
    expect(
      await page.evaluate(() => JSON.parse(localStorage.getItem('quillovox.backendInstances.v1')!).instances.length),
    ).toBe(2)
    expect(problems.filter((p) => !p.includes('ERR_CONNECTION_REFUSED'))).toEqual([])
    await page.close()
  })

  it('shows the API key as a QR code that decodes to the trimmed key', async () => {
    const answers = { ...ANSWERS, get_backend_config: { ...CONFIG, api_key: `  ${KEY}  ` } }
    for (const language of ['fr', 'en']) {
      const { page, problems } = await openSettings({ answers, language })
      await page.getByTestId('api-key-copy').click()
      await expect.poll(() => args(page, 'clipboard_copy')).toEqual([{ text: KEY }])
      await page.getByTestId('api-key-qr-toggle').click()
      const image = page.getByTestId('api-key-qr-image')
      await image.waitFor()
      expect(await image.evaluate((img: HTMLImageElement) => img.naturalWidth)).toBe(224)
      await page.getByTestId('api-key-qr').scrollIntoViewIfNeeded()
      const qr = join(shots, `settings-${language}-api-key-qr-980x720.png`)
      await page.screenshot({ path: qr })
      const decoded = execFileSync('zbarimg', ['--quiet', '--raw', qr], { encoding: 'utf8' }).trim()
      expect(decoded).toBe(KEY)
      expect(await page.getByTestId('api-key-keychain').count()).toBe(1)
      expect(problems).toEqual([])
      await page.close()
    }
  })

  it('looks the same in French and English, advanced section included', async () => {
    for (const language of ['fr', 'en']) {
      const m = language === 'fr' ? fr : en
      const { page, problems } = await openSettings({ language })
      await expect.poll(() => text(page, 'connection-pill')).toBe(m['settings.connectionIdle'])
      await page.getByTestId('test-backend').click()
      await expect.poll(() => text(page, 'test-result')).toBe(m['settings.connectionOk'])
      await page.screenshot({ path: join(shots, `settings-${language}-980x720.png`) })
      await page.getByTestId('advanced-section').scrollIntoViewIfNeeded()
      await page.screenshot({ path: join(shots, `settings-${language}-advanced-980x720.png`) })
      // No permission box on Linux; a macOS answer shows it.
      expect(await page.getByTestId('macos-permissions').count()).toBe(0)
      expect(problems).toEqual([])
      await page.close()
    }
  })

  it('follows the macOS capabilities', async () => {
    const caps = {
      platform: 'macos',
      api_key_storage_mode: 'keychain',
      requires_accessibility_permission: true,
      accessibility_permission_granted: false,
      requires_input_monitoring_permission: true,
      input_monitoring_permission_granted: true,
      requires_microphone_permission: true,
      microphone_permission_granted: false,
    }
    const { page, problems } = await openSettings({
      answers: { ...ANSWERS, get_platform_capabilities: caps, open_accessibility_settings: null },
      language: 'en',
    })
    await page.getByTestId('macos-permissions').waitFor()
    expect(await page.getByTestId('macos-permissions').textContent()).toContain(
      en['settings.macosAccessibilityMissing'],
    )
    expect(await page.getByTestId('macos-permissions').textContent()).not.toContain(
      en['settings.macosInputMonitoringHint'],
    )
    expect(await page.getByTestId('advanced-paste-shortcut').locator('option').allTextContents()).toEqual([
      en['settings.advancedShortcutCmdV'],
    ])
    const reads = (await called(page, 'get_platform_capabilities')).length
    await page.getByRole('button', { name: en['settings.macosOpenAccessibility'] }).click()
    await expect.poll(async () => (await called(page, 'get_platform_capabilities')).length).toBe(reads + 1)
    // Read again every 2.5 s while visible.
    await page.clock.runFor(2_500)
    await expect.poll(async () => (await called(page, 'get_platform_capabilities')).length).toBe(reads + 2)
    expect(problems).toEqual([])
    await page.close()
  })
})
