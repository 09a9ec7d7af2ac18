// Figures of the history page and the release notes in Chromium against the
// fake bridge: answer to paint, filter toggle, select-all, expanding the
// largest report, and a release-notes filter keystroke. Prints medians.
import type { Page } from 'playwright-core'
import { describe, expect, it } from 'vitest'
import { hold, heldCount, open, RELEASE_HOST, setupBrowser } from '../tests/browser/harness'
import { ANSWERS } from '../tests/browser/pages-fixture'

setupBrowser()

const RUNS = 9
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]
const report = (name: string, xs: number[]) =>
  console.log(
    `${name}: median ${median(xs).toFixed(1)} ms (min ${Math.min(...xs).toFixed(1)}, max ${Math.max(...xs).toFixed(1)}, n=${xs.length})`,
  )

const words = 'le patient présente une douleur thoracique depuis trois jours sans fièvre ni toux '.split(' ')
const prose = (n: number, seed: number) => {
  let out = ''
  for (let i = 0; out.length < n; i++) out += `${words[(i * 7 + seed) % words.length]} `
  return out.slice(0, n)
}
const markdown = (bytes: number, seed: number) => {
  let out = `# Rapport ${seed}\n\n`
  for (let i = 0; out.length < bytes; i++)
    out += `## Section ${i}\n\n${prose(400, i)}\n\n- **point** ${prose(80, i + 1)}\n- ~~ancien~~ ${prose(60, i + 2)}\n\n| a | b |\n|---|---|\n| ${i} | ${prose(20, i)} |\n\n`
  return out
}

const ROWS = Array.from({ length: 200 }, (_, i) => ({
  id: i + 1,
  timestamp: '2026-12-14 09:30:00',
  duration_seconds: 30 + i,
  transcription_latency_seconds: 1.2,
  profile_id: 7,
  audio_path: i % 2 ? `/a/${i}.ogg` : null,
  transcribed_text: prose(2000, i),
  ...(i < 20
    ? {
        report_plain_text: prose(2000, i + 3),
        report_markdown: markdown(i === 0 ? 60_000 : 50_000, i),
        report_type: 'medical',
        artifact_type: 'generated_report',
      }
    : {}),
  ...(i % 3 ? { sync_id: `c${i}`, sync_status: 'cloud', sync_source_device_id: `dev-${i % 50}` } : {}),
}))
const DEVICES = Array.from({ length: 50 }, (_, i) => ({
  device_id: `dev-${i}`,
  device_label: `Poste ${i}`,
  last_seen_at: `2026-12-${String((i % 28) + 1).padStart(2, '0')}`,
}))

/** What to do in the page, and the state whose first frame ends the measure. */
type Action = { click: string } | { release: string }
type Done = { present: string } | { absent: string }

/** Runs an action in the page and measures until `done` holds at a frame.
 * The page's policy forbids eval, so both are data, not code. */
async function timeToPaint(page: Page, action: Action, done: Done): Promise<number> {
  return page.evaluate(
    ({ action, done }) =>
      new Promise<number>((resolve) => {
        const holds = () => {
          if ('present' in done) return document.querySelector(done.present) !== null
          return document.querySelector(done.absent) === null
        }
        const t0 = performance.now()
        if ('click' in action) (document.querySelector(action.click) as HTMLElement).click()
        else (window as never as { __fake__: { release(c: string): void } }).__fake__.release(action.release)
        const check = () => {
          if (holds()) requestAnimationFrame(() => resolve(performance.now() - t0))
          else requestAnimationFrame(check)
        }
        check()
      }),
    { action, done },
  )
}

// The table names its row count (the header and every row shown); only the rows
// near the window are drawn, so a drawn row under the full count marks the answer's frame.
const FULL = '[data-testid=history-table][aria-rowcount="201"]'
const ROW = '[data-testid=history-row]'

describe('interface figures', () => {
  it('history page: 200 rows of 2 000 characters, 20 reports of 50 KB, 50 devices', async () => {
    const { page } = await open('main', {
      ...ANSWERS,
      'plugin:app|version': '0.2.52',
      is_packaged_app: true,
      get_update_settings: { channel: 'stable' },
      history_list: ROWS,
      sync_list_devices: DEVICES,
    })
    await page.getByTestId('settings-page').waitFor()
    await page.locator('[data-tab="history"]').click()
    await page.locator(`${FULL} ${ROW}`).first().waitFor()

    const paint: number[] = []
    for (let i = 0; i < RUNS; i++) {
      // Empty the table, then time the full answer from its arrival to the frame showing it.
      await hold(page, 'history_list')
      await page.evaluate(() =>
        (window as never as { __fake__: { fire(e: string, p: unknown): void } }).__fake__.fire('history_updated', null),
      )
      await expect.poll(() => heldCount(page, 'history_list')).toBe(1)
      await page.evaluate(() =>
        (window as never as { __fake__: { release(c: string, v?: unknown): void } }).__fake__.release(
          'history_list',
          [],
        ),
      )
      await page.getByTestId('history-empty').waitFor()
      await page.evaluate(() =>
        (window as never as { __fake__: { fire(e: string, p: unknown): void } }).__fake__.fire('history_updated', null),
      )
      await expect.poll(() => heldCount(page, 'history_list')).toBe(1)
      await hold(page, 'history_list', false)
      paint.push(await timeToPaint(page, { release: 'history_list' }, { present: `${FULL} ${ROW}` }))
    }
    report('history answer to paint (200 rows)', paint)
    console.log(`history rows drawn at the top of the page: ${await page.getByTestId('history-row').count()}`)

    await page.getByTestId('history-filters').click()
    const toggle: number[] = []
    for (let i = 0; i < RUNS; i++) {
      toggle.push(await timeToPaint(page, { click: '[data-testid=scope-other]' }, { absent: FULL }))
      toggle.push(await timeToPaint(page, { click: '[data-testid=scope-all]' }, { present: `${FULL} ${ROW}` }))
    }
    report('history filter toggle', toggle)
    await page.getByTestId('history-filters').click()

    const select: number[] = []
    const box = { click: '[data-testid=history-select-all]' }
    for (let i = 0; i < RUNS; i++) {
      select.push(await timeToPaint(page, box, { present: '[data-testid=selection-bar]' }))
      await timeToPaint(page, box, { absent: '[data-testid=selection-bar]' })
    }
    report('history select-all', select)

    const expand: number[] = []
    const button = { click: '[data-id="1"] [data-testid=history-expand]' }
    for (let i = 0; i < RUNS; i++) {
      expand.push(await timeToPaint(page, button, { present: '[data-testid=history-report]' }))
      await timeToPaint(page, button, { absent: '[data-testid=history-report]' })
    }
    report('history expand the largest report (60 KB)', expand)
    // Later expansions reuse the report's sanitised HTML; the first one renders it.
    console.log(`history first expansion of the largest report: ${expand[0].toFixed(1)} ms`)
    await page.close()
  })

  it('release notes: 300 notes, a filter keystroke to repaint', async () => {
    const notes = Array.from({ length: 300 }, (_, i) => ({ version: `0.${Math.floor(i / 100)}.${i % 100}`, i }))
    const { page } = await open(
      'main',
      { ...ANSWERS, 'plugin:app|version': '0.3.99', is_packaged_app: true, get_update_settings: { channel: 'stable' } },
      {
        before: (p) =>
          p.route(`${RELEASE_HOST}/quillovox/release-notes/**`, (route) => {
            const path = new URL(route.request().url()).pathname
            if (path.endsWith('.json'))
              return route.fulfill({
                contentType: 'application/json',
                body: JSON.stringify(notes.map((n) => ({ version: n.version, path: `${n.version}.md` }))),
              })
            const n = notes.find((x) => path.endsWith(`/${x.version}.md`))!
            return route.fulfill({ body: `- fix: ${prose(200, n.i)} note${n.i}\n- new: ${prose(120, n.i + 1)}` })
          }),
      },
    )
    await page.getByTestId('settings-page').waitFor()
    await page.locator('[data-tab="about"]').click()
    await page.getByTestId('about-release-notes').click()
    // Only the notes near the visible part are drawn; each names the size of the list.
    const note = '[data-testid=release-note]'
    await page.locator(`${note}[aria-setsize="300"]`).first().waitFor({ timeout: 60_000 })
    const input = page.getByTestId('notes-filter')
    // "note2" keeps 111 notes and "note29" 11, so each keystroke changes the list.
    await input.fill('note2')
    await page.locator(`${note}[aria-setsize="111"]`).first().waitFor()
    const keystroke: number[] = []
    for (let i = 0; i < RUNS; i++) {
      const wait = page.evaluate(
        (note) =>
          new Promise<number>((resolve) => {
            let t0 = 0
            const count = () => document.querySelector(note)?.getAttribute('aria-setsize')
            const before = count()
            document.addEventListener('keydown', () => (t0 = performance.now()), { once: true, capture: true })
            const check = () => {
              if (t0 && count() !== before) requestAnimationFrame(() => resolve(performance.now() - t0))
              else requestAnimationFrame(check)
            }
            check()
          }),
        note,
      )
      await input.press(i % 2 === 0 ? '9' : 'Backspace')
      keystroke.push(await wait)
    }
    report('release notes filter keystroke to repaint (300 notes)', keystroke)
    await page.close()
  })
})
