// The frame of both windows in Chromium against the fake bridge.
import type { FakeBridgeHandle } from '../fake-bridge'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import { en } from '../../src/i18n/messages/en'
import { fr } from '../../src/i18n/messages/fr'
import { TABS, tabLabelKey } from '../../src/frame/tabs'
import {
  answer,
  called,
  calls,
  CATALOGUES,
  fire,
  LOCALE_KEY,
  open as openPage,
  requests,
  setupBrowser,
  shots,
  text,
} from './harness'

setupBrowser()

const MAIN_ANSWERS = {
  get_recording_state: { state: 'idle', timestamp_ms: 1 },
  get_speechmike_status: false,
  get_backend_config: { base_url: 'http://127.0.0.1:9', api_key: 'qv-key', device_id: 'd', device_label: 'Desk' },
  backend_health_check: { status: 'ok' },
  backend_list_profiles: [],
  backend_list_instruction_templates: [],
  sync_pull: 0,
  'plugin:window|set_focus': null,
}

const BADGE_ANSWERS = {
  get_recording_state: { state: 'idle', timestamp_ms: 1 },
  get_speechmike_status: false,
  list_audio_input_devices: ['Built-in microphone'],
  'plugin:window|get_all_windows': ['main', 'badge'],
  'plugin:window|show': null,
  'plugin:window|set_focus': null,
  'plugin:process|exit': null,
}

function open(label: 'main' | 'badge', options: Parameters<typeof openPage>[2] = {}) {
  return openPage(label, label === 'badge' ? BADGE_ANSWERS : MAIN_ANSWERS, options)
}

describe('main window', () => {
  it('shows the frame in the chosen language and the recording state of recording_state', async () => {
    const { page, problems } = await open('main')
    await expect.poll(() => page.evaluate(() => document.documentElement.lang)).toBe('fr')
    expect(await text(page, 'current-tab')).toBe(fr['nav.settings'])
    expect(await page.getByRole('tab').allTextContents()).toEqual([
      fr['nav.settings'],
      fr['nav.triggers'],
      fr['nav.instructions'],
      fr['nav.history'],
      fr['nav.transcribe'],
      fr['nav.about'],
    ])
    await expect.poll(() => page.getByTestId('service-indicator').getAttribute('data-tone')).toBe('teal')
    expect(await page.getByTestId('service-indicator').getAttribute('title')).toBe(
      `${fr['controlPanel.backend']}: ${fr['controlPanel.backend.connected']}`,
    )
    expect(await page.getByTestId('speechmike-indicator').getAttribute('title')).toBe(
      `${fr['controlPanel.speechmike']}: ${fr['controlPanel.speechmike.disconnected']}`,
    )
    const chip = page.getByTestId('recording-chip')
    for (const [state, key, variant] of [
      ['recording', 'status.recording', 'error'],
      ['processing', 'status.processing', 'success'],
      ['error', 'status.error', 'error'],
      ['something-new', 'status.idle', 'info'],
      ['idle', 'status.idle', 'info'],
    ] as const) {
      await fire(page, 'recording_state', { state, timestamp_ms: 2 })
      await expect.poll(() => chip.textContent()).toBe(fr[key])
      expect(await chip.getAttribute('data-variant')).toBe(variant)
      if (state === 'recording') await page.screenshot({ path: join(shots, 'main-fr-recording-980x720.png') })
    }
    await fire(page, 'speechmike_status', true)
    await expect.poll(() => page.getByTestId('speechmike-indicator').getAttribute('data-tone')).toBe('teal')
    expect(problems).toEqual([])
    await page.close()
  })

  it('shows the setup notice without calling the service while the key is empty', async () => {
    const answers = { ...MAIN_ANSWERS, get_backend_config: { ...MAIN_ANSWERS.get_backend_config, api_key: '  ' } }
    // The setup assistant was finished once, so only the notice shows.
    const storage = { quillovox_setup_assistant_v1: '{"completed_at":1,"last_seen_version":1}' }
    const { page, problems } = await open('main', { answers, language: 'en', clock: true, storage })
    await page.getByTestId('setup-notice').waitFor()
    expect(await page.getByTestId('setup-notice').textContent()).toContain(en['onboarding.missingKey'])
    expect(await page.getByTestId('setup-notice').textContent()).not.toContain(en['onboarding.missingUrl'])
    await expect.poll(() => page.getByTestId('service-indicator').getAttribute('data-tone')).toBe('amber')
    await page.screenshot({ path: join(shots, 'main-en-setup-required-980x720.png') })
    await page.clock.runFor(95_000) // three poll periods
    expect(await called(page, 'backend_health_check')).toEqual([])

    // Saving a key restarts the check at once.
    await answer(page, 'get_backend_config', MAIN_ANSWERS.get_backend_config)
    await fire(page, 'backend_config_updated', null)
    await expect.poll(async () => (await called(page, 'backend_health_check')).length).toBe(1)
    await expect.poll(() => page.getByTestId('service-indicator').getAttribute('data-tone')).toBe('teal')
    expect(await page.getByTestId('setup-notice').count()).toBe(0)
    expect((await called(page, 'backend_list_profiles')).length).toBe(1)
    expect((await called(page, 'sync_pull')).length).toBe(1)
    // The next check comes 30 s later; the refreshes wait for 300 s.
    await page.clock.runFor(30_000)
    await expect.poll(async () => (await called(page, 'backend_health_check')).length).toBe(2)
    expect((await called(page, 'backend_list_profiles')).length).toBe(1)
    await answer(page, 'backend_health_check', {
      error: '{"message":null,"request_id":null,"status":503,"type":"backend_response"}',
    })
    await page.clock.runFor(30_000)
    await expect.poll(() => page.getByTestId('service-indicator').getAttribute('data-tone')).toBe('red')

    // "Go to settings" selects the settings tab.
    await fire(page, 'tray_navigate', 'history')
    await answer(page, 'get_backend_config', { error: 'lock' })
    await fire(page, 'backend_config_updated', null)
    await page.getByRole('button', { name: en['onboarding.goSettings'] }).click()
    expect(await text(page, 'current-tab')).toBe(en['nav.settings'])
    expect(await page.getByTestId('setup-notice').textContent()).toContain(en['onboarding.missingUrl'])
    expect(problems).toEqual([])
    await page.close()
  })

  it('follows tray_navigate and request_transcription', async () => {
    const { page, problems } = await open('main')
    await page.getByTestId('settings-page').waitFor()
    await fire(page, 'tray_navigate', 'history')
    await expect.poll(() => text(page, 'current-tab')).toBe(fr['nav.history'])
    expect(await page.getByRole('tab', { selected: true }).textContent()).toBe(fr['nav.history'])
    for (const ignored of ['', 'nowhere', 42]) await fire(page, 'tray_navigate', ignored)
    expect(await text(page, 'current-tab')).toBe(fr['nav.history'])

    await fire(page, 'request_transcription', { path: '/home/u/first take.wav' })
    await expect.poll(() => page.getByTestId('transcribe-path').inputValue()).toBe('/home/u/first take.wav')
    expect(await page.getByTestId('transcribe-name').inputValue()).toBe('first take.wav')
    await expect
      .poll(() => called(page, 'plugin:window|set_focus'))
      .toEqual([{ cmd: 'plugin:window|set_focus', args: { label: 'main' } }])
    expect(problems).toEqual([])
    await page.close()
  })

  it('shows the injection notice for 10 s after the latest one', async () => {
    const { page, problems } = await open('main', { clock: true })
    const notice = page.getByTestId('injection-notice')
    await page.getByTestId('settings-page').waitFor()
    await fire(page, 'injection_failed', {
      message: 'Texte <b>collé</b> ailleurs',
      reason: 'x',
      state: 'injection_failed',
    })
    await expect.poll(() => text(page, 'injection-text')).toBe('Texte <b>collé</b> ailleurs')
    await page.screenshot({ path: join(shots, 'main-fr-injection-980x720.png') })
    await page.clock.runFor(6_000)
    await fire(page, 'injection_failed', { reason: 'x' })
    await expect
      .poll(() => text(page, 'injection-text'))
      .toBe("Transcription disponible dans l'historique et dans le presse-papiers.")
    await page.clock.runFor(9_000) // 15 s after the first, 9 s after the second
    expect(await notice.count()).toBe(1)
    await page.clock.runFor(1_500)
    await expect.poll(() => notice.count()).toBe(0)
    expect(problems).toEqual([])
    await page.close()
  })

  it('renders both windows in Dutch and German too', async () => {
    for (const language of ['nl', 'de']) {
      const m = CATALOGUES[language]
      const main = await open('main', { language })
      await expect.poll(() => text(main.page, 'current-tab')).toBe(m['nav.settings'])
      expect(await main.page.getByRole('tab').allTextContents()).toContain(m['nav.transcribe'])
      await fire(main.page, 'recording_state', { state: 'processing', timestamp_ms: 4 })
      await expect.poll(() => text(main.page, 'recording-chip')).toBe(m['status.processing'])
      await main.page.screenshot({ path: join(shots, `main-${language}-processing-980x720.png`) })
      const badge = await open('badge', { language })
      await expect.poll(() => text(badge.page, 'badge-text')).toBe(m['badge.ready'])
      await badge.page.screenshot({
        path: join(shots, `badge-${language}-ready-220x60.png`),
        omitBackground: true,
        animations: 'disabled',
      })
      expect([...main.problems, ...badge.problems]).toEqual([])
      await main.page.close()
      await badge.page.close()
    }
  })

  it('keeps the tab bar opaque over the scrolled page, the whole title in view, and opens each tab at its top', async () => {
    for (const language of ['fr', 'en', 'nl', 'de']) {
      const { page, problems } = await open('main', { language })
      await page.getByTestId('settings-page').waitFor()
      const nav = page.locator('nav[aria-label="Quillovox"]')
      // The web view's software renderer draws no backdrop blur: only a solid bar hides the page below.
      expect(
        await nav.evaluate((n) => [getComputedStyle(n).backgroundColor, getComputedStyle(n).backdropFilter]),
      ).toEqual(['rgb(246, 244, 239)', 'none'])
      // From the long settings page through every tab and back to it, each scrolled down before leaving.
      for (const tab of [...TABS.slice(1), TABS[0]]) {
        await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight))
        if (tab === 'triggers') {
          await expect.poll(() => nav.evaluate((n) => n.getBoundingClientRect().top)).toBe(0)
          await page.screenshot({ path: join(shots, `main-${language}-settings-scrolled-980x720.png`) })
        }
        await page.locator(`[data-tab="${tab}"]`).click()
        await expect.poll(() => text(page, 'current-tab')).toBe(CATALOGUES[language][tabLabelKey(tab)])
        expect(await page.evaluate(() => window.scrollY), `${language} ${tab}`).toBe(0)
        const fit = await page.getByTestId('window-title').evaluate((h) => {
          const controls = document.querySelector('[data-testid="header-controls"]')!
          const label = h.querySelector('[data-testid="current-tab"]')!
          return {
            clipped: h.scrollWidth > h.clientWidth || label.scrollWidth > label.clientWidth,
            clear: label.getBoundingClientRect().right <= controls.getBoundingClientRect().left,
          }
        })
        expect(fit, `${language} ${tab}`).toEqual({ clipped: false, clear: true })
      }
      expect(problems).toEqual([])
      await page.close()
    }
  })

  it('serves the built-in backend instance list', async () => {
    const { page } = await open('main')
    const list = await page.evaluate(async () => (await fetch('/backend-instances.json')).json())
    expect(list.instances.map((i: { id: string }) => i.id)).toEqual(['beta1', 'prod1'])
    await page.close()
  })
})

describe('badge window', () => {
  for (const language of ['fr', 'en']) {
    it(`shows every state in ${language}, transparent at 220×60`, async () => {
      const m = CATALOGUES[language]
      const { page, problems } = await open('badge', { language, clock: true })
      const pill = page.getByTestId('badge-pill')
      const shot = async (name: string) => {
        const box = await pill.boundingBox()
        expect(box!.x).toBeGreaterThanOrEqual(0)
        expect(box!.x + box!.width).toBeLessThanOrEqual(220)
        await page.screenshot({
          path: join(shots, `badge-${language}-${name}-220x60.png`),
          omitBackground: true,
          animations: 'disabled',
        })
      }
      const state = async (recording: string) => {
        await fire(page, 'recording_state', { state: recording, timestamp_ms: 3 })
      }
      const shows = async (caption: string | null, main: string) => {
        await expect.poll(() => text(page, 'badge-text')).toBe(main)
        expect(await page.getByTestId('badge-caption').count()).toBe(caption === null ? 0 : 1)
        if (caption !== null) expect(await text(page, 'badge-caption')).toBe(caption)
      }

      await shows(m['badge.status'], m['badge.ready'])
      expect(await page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe('rgba(0, 0, 0, 0)')
      expect(await page.evaluate(() => document.documentElement.lang)).toBe(language)
      expect(await page.locator('[data-tone="teal"]').count()).toBe(1)
      await shot('ready')

      await state('recording')
      await shows(m['badge.rec'], m['badge.recording'])
      await pill.hover()
      expect(await page.getByTestId('badge-quit').count()).toBe(0)
      await shot('recording')
      await state('processing')
      await shows(m['badge.status'], m['badge.processing'])
      expect(await page.getByTestId('badge-quit').count()).toBe(1)
      await page.mouse.move(300, 300)
      await shot('processing')
      await state('error')
      await shows(m['badge.status'], m['badge.error'])
      await shot('error')

      // The device list fails: the microphone is unknown, the badge ready (grey).
      await state('idle')
      await answer(page, 'list_audio_input_devices', { error: 'no audio backend' })
      await page.clock.runFor(8_000)
      await expect.poll(() => page.locator('[data-tone="grey"]').count()).toBe(1)
      await shows(m['badge.status'], m['badge.ready'])
      await shot('ready-no-microphone-known')

      // No device at all: that wins over every recording state.
      await answer(page, 'list_audio_input_devices', [])
      await page.clock.runFor(8_000)
      await shows(m['badge.status'], m['badge.noDevice'])
      await shot('no-device')
      await state('recording')
      await shows(m['badge.rec'], m['badge.noDevice'])
      await shot('no-device-recording')

      await state('idle')
      await answer(page, 'list_audio_input_devices', ['USB microphone'])
      await page.clock.runFor(8_000)
      await shows(m['badge.status'], m['badge.ready'])
      await pill.hover()
      await page.getByTestId('badge-quit').waitFor()
      expect(await page.getByTestId('badge-quit').getAttribute('title')).toBe(m['badge.quit'])
      await shot('ready-hover')
      await page.mouse.move(300, 300)

      await page.evaluate(() => window.dispatchEvent(new DragEvent('dragover', { bubbles: true, cancelable: true })))
      await shows(null, m['badge.dropToTranscribe'])
      await shot('drop')
      await page.evaluate(() => window.dispatchEvent(new DragEvent('dragleave', { bubbles: true })))
      await shows(m['badge.status'], m['badge.ready'])

      expect(problems).toEqual([])
      await page.close()
    })
  }

  it('follows a language chosen in the main window without a reload', async () => {
    const badge = await open('badge', { language: 'fr' })
    await expect.poll(() => text(badge.page, 'badge-text')).toBe(fr['badge.ready'])
    const main = await open('main', { language: 'fr' })
    await main.page.evaluate((key) => localStorage.setItem(key, 'en'), LOCALE_KEY)
    await expect.poll(() => text(badge.page, 'badge-text')).toBe(en['badge.ready'])
    expect(await badge.page.evaluate(() => document.documentElement.lang)).toBe('en')
    await main.page.evaluate((key) => localStorage.setItem(key, 'nl'), LOCALE_KEY)
    await expect.poll(() => text(badge.page, 'badge-text')).toBe('GEREED')
    // No stored choice: the system's language (English, from the browser).
    await main.page.evaluate((key) => localStorage.removeItem(key), LOCALE_KEY)
    await expect.poll(() => text(badge.page, 'badge-text')).toBe(en['badge.ready'])
    expect([...badge.problems, ...main.problems]).toEqual([])
    await main.page.close()
    await badge.page.close()
  })

  it('hands the first dropped file to the main window and brings it forward', async () => {
    const { page, problems } = await open('badge')
    await expect
      .poll(() =>
        page.evaluate(() =>
          (window as unknown as { __fake__: FakeBridgeHandle }).__fake__.listenerCount('quillovox://file-drop'),
        ),
      )
      .toBe(1)
    await fire(page, 'quillovox://file-drop', ['/home/u/first take.wav', '/home/u/b.wav', '/home/u/c.wav'])
    await expect.poll(async () => (await called(page, 'plugin:window|set_focus')).length).toBe(1)
    const sequence = (await calls(page)).filter((c) => c.cmd.startsWith('plugin:'))
    expect(sequence).toEqual([
      {
        cmd: 'plugin:event|emit',
        args: { event: 'request_transcription', payload: { path: '/home/u/first take.wav' } },
      },
      { cmd: 'plugin:window|get_all_windows', args: {} },
      { cmd: 'plugin:window|show', args: { label: 'main' } },
      { cmd: 'plugin:window|set_focus', args: { label: 'main' } },
    ])
    expect(problems).toEqual([])
    await page.close()
  })

  it('drags on a press and quits from the power button', async () => {
    const { page, problems } = await open('badge', {
      answers: { ...BADGE_ANSWERS, 'plugin:window|start_dragging': null },
    })
    const pill = page.getByTestId('badge-pill')
    await expect.poll(() => text(page, 'badge-text')).toBe(fr['badge.ready'])
    // The core's drag command is not there: the shell drags the window itself.
    await pill.click({ position: { x: 30, y: 20 } })
    await expect
      .poll(async () => (await calls(page)).map((c) => c.cmd).filter((c) => /drag/.test(c)))
      .toEqual(['badge_start_drag', 'plugin:window|start_dragging'])
    await page.getByTestId('badge-quit').click()
    await expect
      .poll(() => called(page, 'plugin:process|exit'))
      .toEqual([{ cmd: 'plugin:process|exit', args: { code: 0 } }])
    expect((await calls(page)).filter((c) => /drag/.test(c.cmd)).length).toBe(2) // the quit press is no drag
    expect(requests.some((r) => /^\/assets\/process-exit-.+\.js$/.test(r))).toBe(true)
    expect(problems).toEqual([])
    await page.close()

    // When the shell cannot exit, the badge closes its own window.
    const failing = await open('badge', {
      answers: { ...BADGE_ANSWERS, 'plugin:process|exit': { error: 'not allowed' } },
    })
    await failing.page.getByTestId('badge-pill').hover()
    await failing.page.getByTestId('badge-quit').click()
    await expect
      .poll(() => called(failing.page, 'plugin:window|close'))
      .toEqual([{ cmd: 'plugin:window|close', args: { label: 'badge' } }])
    await failing.page.close()
  })
})

describe('scripts fetched on demand', () => {
  // The scripts this page asked for, by the name before their content hash (eight characters).
  const scriptsSince = (first: number) =>
    requests
      .slice(first)
      .map((r) => /^\/assets\/(.+)-[\w-]{8}\.js$/.exec(r)?.[1])
      .filter((name): name is string => name !== undefined)

  it('gives the badge only its own view, and the main window each page as it opens', async () => {
    let first = requests.length
    const badge = await open('badge')
    await expect.poll(() => text(badge.page, 'badge-text')).toBe(fr['badge.ready'])
    const badgeScripts = scriptsSince(first)
    expect(badgeScripts).toContain('BadgeView')
    expect(badgeScripts.filter((s) => /MainView|Page|Dialog|Assistant|UpdateViews/.test(s))).toEqual([])
    expect(badge.problems).toEqual([])
    await badge.page.close()

    first = requests.length
    const main = await open('main')
    await main.page.getByTestId('settings-page').waitFor()
    expect(scriptsSince(first)).toEqual(expect.arrayContaining(['MainView', 'SettingsPage']))
    expect(scriptsSince(first).filter((s) => /BadgeView|HistoryPage|AboutPage|Dialog|UpdateViews/.test(s))).toEqual([])
    await main.page.locator('[data-tab="history"]').click()
    await main.page.getByTestId('history-page').waitFor()
    expect(scriptsSince(first)).toContain('HistoryPage')
    expect(main.problems).toEqual([])
    await main.page.close()
  })

  it('says which script is missing, the rest of the window keeps working, and the tab fetches it again', async () => {
    // The script is missing once, as when the network drops for a moment.
    let missing = 1
    const { page, problems } = await open('main', {
      before: async (p) => {
        await p.route('**/assets/HistoryPage-*.js', (route) =>
          missing-- > 0 ? route.fulfill({ status: 404 }) : route.fallback(),
        )
      },
    })
    await page.getByTestId('settings-page').waitFor()
    await page.locator('[data-tab="history"]').click()
    const notice = page.getByTestId('missing-code')
    await expect.poll(() => notice.textContent()).toContain(fr['errors.unknown'])
    expect(await notice.textContent()).toMatch(/HistoryPage-[^/]+\.js/)
    expect(await text(page, 'current-tab')).toBe(fr['nav.history'])
    expect(problems.some((p) => p.includes('Failed to load part of the interface'))).toBe(true)
    await page.locator('[data-tab="about"]').click()
    await page.getByTestId('about-page').waitFor()
    expect(await page.getByTestId('missing-code').count()).toBe(0)
    await page.locator('[data-tab="history"]').click()
    await page.getByTestId('history-page').waitFor()
    expect(await page.getByTestId('missing-code').count()).toBe(0)
    await page.close()
  })
})
