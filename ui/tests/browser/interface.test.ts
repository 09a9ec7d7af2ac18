// The built interface in Debian's Chromium, served with the page's content
// security policy, against a stand-in for the shell's bridge.
import { createServer, type Server } from 'node:http'
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { extname, join, normalize, resolve } from 'node:path'
import type { AddressInfo } from 'node:net'
import { chromium, type BrowserContext, type Page } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { installFakeBridge, type FakeBridgeHandle } from '../fake-bridge'
import { de } from '../../src/i18n/messages/de'
import { en } from '../../src/i18n/messages/en'
import { fr, type Messages } from '../../src/i18n/messages/fr'
import { nl } from '../../src/i18n/messages/nl'

const dist = resolve(process.env.QV_UI_DIST ?? join(__dirname, '..', '..', 'dist'))
const shots = resolve(process.env.QV_SCREENSHOT_DIR ?? join(__dirname, '..', '..', 'screenshots'))
// The shell's policy; the shell's own scheme plays no part over http.
const CSP =
  "default-src 'self' quillovox: asset:; img-src 'self' asset: data: blob:; style-src 'self' 'unsafe-inline'; " +
  "script-src 'self'; connect-src 'self' http://* https://* ws://* wss://*; font-src 'self' data:; " +
  "media-src 'self' asset: data: blob:;"
const TYPES: Record<string, string> = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
}
const LOCALE_KEY = 'quillovox_locale_override_v1'
const CATALOGUES: Record<string, Messages> = { fr, nl, de, en }

let server: Server
let origin = ''
let context: BrowserContext
let profile = ''
const requests: string[] = []

beforeAll(async () => {
  statSync(join(dist, 'index.html')) // the interface must have been built
  server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname))
    requests.push(path)
    const file = join(dist, path === '/' ? 'index.html' : path)
    try {
      const body = readFileSync(file)
      res.writeHead(200, {
        'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream',
        'Content-Security-Policy': CSP,
      })
      res.end(body)
    } catch {
      res.writeHead(404).end()
    }
  })
  await new Promise<void>((ok) => server.listen(0, '127.0.0.1', ok))
  origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`
  profile = mkdtempSync(join(tmpdir(), 'qv-chromium-'))
  context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    locale: 'en-US',
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  })
  mkdirSync(shots, { recursive: true })
})

afterAll(async () => {
  await context?.close()
  await new Promise((ok) => server?.close(ok))
  if (profile) rmSync(profile, { recursive: true, force: true })
})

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

interface Opened {
  page: Page
  problems: string[]
}

async function open(
  label: 'main' | 'badge',
  options: { answers?: Record<string, unknown>; language?: string | null; clock?: boolean } = {},
): Promise<Opened> {
  const page = await context.newPage()
  const problems: string[] = []
  page.on('pageerror', (e) => problems.push(`pageerror: ${e.message}`))
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()}`)
  })
  if (label === 'badge') await page.setViewportSize({ width: 220, height: 60 })
  else await page.setViewportSize({ width: 980, height: 720 })
  if (options.clock) await page.clock.install()
  const answers = options.answers ?? (label === 'badge' ? BADGE_ANSWERS : MAIN_ANSWERS)
  const language = options.language === undefined ? 'fr' : options.language
  await page.addInitScript(
    `(${installFakeBridge.toString()})(window, ${JSON.stringify({ label, answers })});` +
      (language === null
        ? `localStorage.removeItem(${JSON.stringify(LOCALE_KEY)});`
        : `localStorage.setItem(${JSON.stringify(LOCALE_KEY)}, ${JSON.stringify(language)});`),
  )
  await page.goto(`${origin}/index.html`)
  return { page, problems }
}

type Call = { cmd: string; args: unknown }
const calls = (page: Page): Promise<Call[]> =>
  page.evaluate(() => (window as unknown as { __fake__: FakeBridgeHandle }).__fake__.calls)
const called = async (page: Page, cmd: string) => (await calls(page)).filter((c) => c.cmd === cmd)
const fire = (page: Page, event: string, payload: unknown) =>
  page.evaluate(
    ({ e, p }) => (window as unknown as { __fake__: FakeBridgeHandle }).__fake__.fire(e, p),
    { e: event, p: payload },
  )
const answer = (page: Page, cmd: string, value: unknown) =>
  page.evaluate(
    ({ c, v }) => (window as unknown as { __fake__: FakeBridgeHandle }).__fake__.answer(c, v),
    { c: cmd, v: value },
  )
const text = (page: Page, testId: string) => page.getByTestId(testId).textContent()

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
    const { page, problems } = await open('main', { answers, language: 'en', clock: true })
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
    await answer(page, 'backend_health_check', { error: '{"message":null,"request_id":null,"status":503,"type":"backend_response"}' })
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
    await page.getByTestId('tab-page').waitFor({ state: 'attached' })
    await fire(page, 'tray_navigate', 'history')
    await expect.poll(() => text(page, 'current-tab')).toBe(fr['nav.history'])
    expect(await page.getByRole('tab', { selected: true }).textContent()).toBe(fr['nav.history'])
    for (const ignored of ['', 'nowhere', 42]) await fire(page, 'tray_navigate', ignored)
    expect(await text(page, 'current-tab')).toBe(fr['nav.history'])

    await fire(page, 'request_transcription', { path: '/home/u/first take.wav' })
    await expect.poll(() => page.getByTestId('tab-page').getAttribute('data-tab')).toBe('transcribe')
    expect(await page.getByTestId('tab-page').getAttribute('data-file')).toBe('/home/u/first take.wav')
    await expect.poll(() => called(page, 'plugin:window|set_focus')).toEqual([
      { cmd: 'plugin:window|set_focus', args: { label: 'main' } },
    ])
    expect(problems).toEqual([])
    await page.close()
  })

  it('shows the injection notice for 10 s after the latest one', async () => {
    const { page, problems } = await open('main', { clock: true })
    const notice = page.getByTestId('injection-notice')
    await page.getByTestId('tab-page').waitFor({ state: 'attached' })
    await fire(page, 'injection_failed', { message: 'Texte <b>collé</b> ailleurs', reason: 'x', state: 'injection_failed' })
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
        await page.screenshot({ path: join(shots, `badge-${language}-${name}-220x60.png`), omitBackground: true, animations: 'disabled' })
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
    await expect.poll(() => page.evaluate(() => (window as unknown as { __fake__: FakeBridgeHandle }).__fake__.listenerCount('quillovox://file-drop'))).toBe(1)
    await fire(page, 'quillovox://file-drop', ['/home/u/first take.wav', '/home/u/b.wav', '/home/u/c.wav'])
    await expect.poll(async () => (await called(page, 'plugin:window|set_focus')).length).toBe(1)
    const sequence = (await calls(page)).filter((c) => c.cmd.startsWith('plugin:'))
    expect(sequence).toEqual([
      { cmd: 'plugin:event|emit', args: { event: 'request_transcription', payload: { path: '/home/u/first take.wav' } } },
      { cmd: 'plugin:window|get_all_windows', args: {} },
      { cmd: 'plugin:window|show', args: { label: 'main' } },
      { cmd: 'plugin:window|set_focus', args: { label: 'main' } },
    ])
    expect(problems).toEqual([])
    await page.close()
  })

  it('drags on a press and quits from the power button', async () => {
    const { page, problems } = await open('badge', { answers: { ...BADGE_ANSWERS, 'plugin:window|start_dragging': null } })
    const pill = page.getByTestId('badge-pill')
    await expect.poll(() => text(page, 'badge-text')).toBe(fr['badge.ready'])
    // The core's drag command is not there: the shell drags the window itself.
    await pill.click({ position: { x: 30, y: 20 } })
    await expect.poll(async () => (await calls(page)).map((c) => c.cmd).filter((c) => /drag/.test(c))).toEqual([
      'badge_start_drag',
      'plugin:window|start_dragging',
    ])
    await page.getByTestId('badge-quit').click()
    await expect.poll(() => called(page, 'plugin:process|exit')).toEqual([{ cmd: 'plugin:process|exit', args: { code: 0 } }])
    expect((await calls(page)).filter((c) => /drag/.test(c.cmd)).length).toBe(2) // the quit press is no drag
    expect(requests.some((r) => /^\/assets\/process-exit-.+\.js$/.test(r))).toBe(true)
    expect(problems).toEqual([])
    await page.close()

    // When the shell cannot exit, the badge closes its own window.
    const failing = await open('badge', { answers: { ...BADGE_ANSWERS, 'plugin:process|exit': { error: 'not allowed' } } })
    await failing.page.getByTestId('badge-pill').hover()
    await failing.page.getByTestId('badge-quit').click()
    await expect
      .poll(() => called(failing.page, 'plugin:window|close'))
      .toEqual([{ cmd: 'plugin:window|close', args: { label: 'badge' } }])
    await failing.page.close()
  })
})
