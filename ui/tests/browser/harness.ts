// The built interface in Debian's Chromium, served with the page's content
// security policy, against a stand-in for the shell's bridge.
import { createServer, type Server } from 'node:http'
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { extname, join, normalize, resolve } from 'node:path'
import type { AddressInfo } from 'node:net'
import { chromium, type BrowserContext, type Page } from 'playwright-core'
import { afterAll, beforeAll } from 'vitest'
import { installFakeBridge, type FakeBridgeHandle } from '../fake-bridge'
import { de } from '../../src/i18n/messages/de'
import { en } from '../../src/i18n/messages/en'
import { fr, type Messages } from '../../src/i18n/messages/fr'
import { nl } from '../../src/i18n/messages/nl'

export const dist = resolve(process.env.QV_UI_DIST ?? join(__dirname, '..', '..', 'dist'))
export const shots = resolve(process.env.QV_SCREENSHOT_DIR ?? join(__dirname, '..', '..', 'screenshots'))
// The shell's policy; the shell's own scheme plays no part over http.
const CSP =
  "default-src 'self' quillovox: asset:; img-src 'self' asset: data: blob:; style-src 'self' 'unsafe-inline'; " +
  "script-src 'self'; connect-src 'self' http: https: ws: wss:; font-src 'self' data:; " +
  "media-src 'self' asset: data: blob:;"
const TYPES: Record<string, string> = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
}
/** The release host the interface was built with (the build's default). */
export const RELEASE_HOST = process.env.QV_RELEASE_HOST ?? 'https://releases.quillovox.invalid'
export const LOCALE_KEY = 'quillovox_locale_override_v1'
export const CATALOGUES: Record<string, Messages> = { fr, nl, de, en }

let server: Server
let origin = ''
let context: BrowserContext
let profile = ''
let clockInstalled = false
/** Every path the interface asked its own server for. */
export const requests: string[] = []

/** Serves the built interface and starts Chromium for the test file. */
export function setupBrowser() {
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
}

export interface Opened {
  page: Page
  problems: string[]
  /** Every console message, whatever its level. */
  console: string[]
}

export interface OpenOptions {
  answers?: Record<string, unknown>
  language?: string | null
  clock?: boolean
  /** Local storage entries set before the interface starts. */
  storage?: Record<string, string>
  /** Runs before the page loads (routes, clock set-up). */
  before?: (page: Page) => Promise<void>
}

export async function open(
  label: 'main' | 'badge',
  answers: Record<string, unknown>,
  options: OpenOptions = {},
): Promise<Opened> {
  const page = await context.newPage()
  const problems: string[] = []
  const consoleLines: string[] = []
  page.on('pageerror', (e) => problems.push(`pageerror: ${e.message}`))
  page.on('console', (m) => {
    consoleLines.push(m.text())
    if (m.type() === 'error') problems.push(`console: ${m.text()}`)
  })
  if (label === 'badge') await page.setViewportSize({ width: 220, height: 60 })
  else await page.setViewportSize({ width: 980, height: 720 })
  // The clock belongs to the browser context: a page after one that paused
  // it must let it run again.
  if (options.clock || clockInstalled) {
    await page.clock.install()
    await page.clock.resume()
    clockInstalled = true
  }
  // The release host of the build never resolves: it serves the built-in list
  // unless a test routes it otherwise.
  await page.route(`${RELEASE_HOST}/**`, (route) =>
    route.fulfill({
      status: 200,
      contentType: 'application/json',
      body: readFileSync(join(dist, 'backend-instances.json')),
    }),
  )
  await options.before?.(page)
  const language = options.language === undefined ? 'fr' : options.language
  const storage = { ...(options.storage ?? {}) }
  await page.addInitScript(
    `(${installFakeBridge.toString()})(window, ${JSON.stringify({ label, answers: options.answers ?? answers })});` +
      (language === null
        ? `localStorage.removeItem(${JSON.stringify(LOCALE_KEY)});`
        : `localStorage.setItem(${JSON.stringify(LOCALE_KEY)}, ${JSON.stringify(language)});`) +
      `for (const [k, v] of Object.entries(${JSON.stringify(storage)})) localStorage.setItem(k, v);`,
  )
  await page.goto(`${origin}/index.html`)
  return { page, problems, console: consoleLines }
}

export type Call = { cmd: string; args: unknown }
type Fake = { __fake__: FakeBridgeHandle }
export const calls = (page: Page): Promise<Call[]> => page.evaluate(() => (window as unknown as Fake).__fake__.calls)
export const called = async (page: Page, cmd: string) => (await calls(page)).filter((c) => c.cmd === cmd)
export const fire = (page: Page, event: string, payload: unknown) =>
  page.evaluate(({ e, p }) => (window as unknown as Fake).__fake__.fire(e, p), { e: event, p: payload })
export const answer = (page: Page, cmd: string, value: unknown) =>
  page.evaluate(({ c, v }) => (window as unknown as Fake).__fake__.answer(c, v), { c: cmd, v: value })
export const queue = (page: Page, cmd: string, values: unknown[]) =>
  page.evaluate(({ c, v }) => (window as unknown as Fake).__fake__.queue(c, v), { c: cmd, v: values })
export const hold = (page: Page, cmd: string, on = true) =>
  page.evaluate(({ c, o }) => (window as unknown as Fake).__fake__.hold(c, o), { c: cmd, o: on })
export const heldCount = (page: Page, cmd: string) =>
  page.evaluate((c) => (window as unknown as Fake).__fake__.heldCount(c), cmd)
export const release = (page: Page, cmd: string, value?: unknown) =>
  page.evaluate(({ c, v }) => (window as unknown as Fake).__fake__.release(c, v), { c: cmd, v: value })
export const text = (page: Page, testId: string) => page.getByTestId(testId).textContent()

/**
 * Stops the page's installed clock (a second ahead), so only runFor moves time. The clock runs
 * on while its time is read; on a busy machine it can pass that second first, and then the time
 * is read again.
 */
export async function freeze(page: Page): Promise<void> {
  for (let attempt = 1; ; attempt++) {
    const at = (await page.evaluate(() => Date.now())) + 1_000
    try {
      await page.clock.pauseAt(at)
      return
    } catch (e) {
      if (attempt >= 20 || !String(e).includes('to the past')) throw e
    }
  }
}
