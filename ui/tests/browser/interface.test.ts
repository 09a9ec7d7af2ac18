// The built interface in Debian's Chromium, served with the page's content
// security policy, against a stand-in for the shell's bridge.
import { createServer, type Server } from 'node:http'
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { extname, join, normalize, resolve } from 'node:path'
import type { AddressInfo } from 'node:net'
import { chromium, type BrowserContext, type Page } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { installFakeBridge } from '../fake-bridge'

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
      res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream', 'Content-Security-Policy': CSP })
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

async function open(label: string, width: number, height: number): Promise<{ page: Page; problems: string[] }> {
  const page = await context.newPage()
  const problems: string[] = []
  page.on('pageerror', (e) => problems.push(`pageerror: ${e.message}`))
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()}`)
  })
  await page.setViewportSize({ width, height })
  const config = {
    label,
    answers: {
      get_runtime_storage_paths: { store_path: '/home/u/.config/com.quillovox.desktop/quillovox-store.json' },
      get_recording_state: { state: 'idle', timestamp_ms: 1 },
      'plugin:app|version': '0.2.52',
    },
  }
  await page.addInitScript(`(${installFakeBridge.toString()})(window, ${JSON.stringify(config)})`)
  await page.goto(`${origin}/index.html`)
  return { page, problems }
}

describe('built interface', () => {
  it('renders the main view under the policy and reaches the bridge', async () => {
    const { page, problems } = await open('main', 980, 720)
    await page.getByTestId('storage-paths').waitFor()
    expect(await page.getByTestId('storage-paths').textContent()).toContain('quillovox-store.json')
    await expect.poll(() => page.getByTestId('app-version').textContent()).toBe('v0.2.52')
    // The version came through the on-demand module.
    expect(requests.some((r) => /^\/assets\/app-version-.+\.js$/.test(r))).toBe(true)
    await page.evaluate(() => (window as any).__fake__.fire('tray_navigate', 'history'))
    await expect.poll(() => page.locator('h1').textContent()).toContain('/ history')
    await page.screenshot({ path: join(shots, 'interface-main-980x720.png') })
    expect(problems).toEqual([])
    await page.close()
  })

  it('renders the badge transparent at its size', async () => {
    const { page, problems } = await open('badge', 220, 60)
    await page.getByTestId('badge-pill').waitFor()
    expect(await page.getByTestId('badge-text').textContent()).toBe('READY')
    const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor)
    expect(background).toBe('rgba(0, 0, 0, 0)')
    const box = await page.getByTestId('badge-pill').boundingBox()
    expect(box!.width).toBeLessThanOrEqual(220)
    expect(box!.height).toBeLessThanOrEqual(60)
    await page.screenshot({ path: join(shots, 'interface-badge-220x60.png'), omitBackground: true })
    expect(problems).toEqual([])
    await page.close()
  })

  it('serves the built-in backend instance list', async () => {
    const { page } = await open('main', 980, 720)
    const list = await page.evaluate(async () => (await fetch('/backend-instances.json')).json())
    expect(list.instances.map((i: { id: string }) => i.id)).toEqual(['beta1', 'prod1'])
    await page.close()
  })
})
