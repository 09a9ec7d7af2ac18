// The history, instructions, About and bug-report screens and the update
// controller in Chromium against the fake bridge.
import { join } from 'node:path'
import type { Page } from 'playwright-core'
import { describe, expect, it, vi } from 'vitest'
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
  CATALOGUES,
  RELEASE_HOST,
  setupBrowser,
  shots,
  text,
} from './harness'
import { ANSWERS } from './pages-fixture'
import { en } from '../../src/i18n/messages/en'
import { fr } from '../../src/i18n/messages/fr'

setupBrowser()
// Each test goes through its screen in two languages, on a shared machine.
vi.setConfig({ testTimeout: 180_000 })

const args = async (page: Page, cmd: string) => (await called(page, cmd)).map((c) => c.args)

// A note or report trying every way to run script or reach the network.
const HOSTILE = [
  '# Hostile',
  '<script>window.__pwned = 1</script>',
  '<img src="https://evil.invalid/img.png" onerror="window.__pwned = 1">',
  '<svg onload="window.__pwned = 1"></svg>',
  '<iframe src="https://evil.invalid/frame"></iframe>',
  '<form action="https://evil.invalid/form"><button>go</button></form>',
  '<style>body { background: url(https://evil.invalid/bg.png) }</style>',
  '<p style="background: url(https://evil.invalid/style.png)">styled</p>',
  '[click](JaVaScRiPt:window.__pwned=1) [data](data:text/html,<script>1</script>)',
  '<meta http-equiv="refresh" content="0;url=https://evil.invalid/meta">',
  '<base href="https://evil.invalid/">',
  '',
  '- [x] task',
  '- fix: a crash',
].join('\n')

const watchRequests = (page: Page) => {
  const seen: string[] = []
  page.on('request', (r) => seen.push(r.url()))
  return seen
}

const ROWS = [
  {
    id: 1,
    timestamp: '2026-12-14 09:30:00',
    duration_seconds: 59.6,
    transcription_latency_seconds: 1.24,
    profile_id: 7,
    audio_path: '/home/u/audio/1.ogg',
    transcribed_text: 'Bonjour, ceci est une dictée locale.',
    sync_status: 'local',
  },
  {
    id: 2,
    timestamp: '2026-12-14 10:00:00',
    duration_seconds: 61,
    profile_id: null,
    transcribed_text: 'Compte rendu',
    report_plain_text: 'Compte rendu de la réunion',
    report_html: '<p>Compte rendu</p>',
    report_markdown: HOSTILE,
    report_type: 'meeting',
    artifact_type: 'generated_report',
    sync_id: 'c2',
    sync_status: 'cloud',
    sync_source_device_id: 'dev-2',
  },
  {
    id: 3,
    timestamp: '2026-12-13 18:00:00',
    duration_seconds: 12,
    profile_id: 42,
    transcribed_text: 'Dictée synchronisée depuis le portable.',
    sync_id: 'c3',
    sync_status: 'cloud',
    sync_source_device_id: 'dev-2',
  },
  {
    id: 4,
    timestamp: '2026-12-13 17:00:00',
    duration_seconds: 5,
    transcribed_text: 'Une autre dictée du portable.',
    sync_id: 'c4',
    sync_status: 'error',
    sync_source_device_id: 'dev-3',
  },
]

const DEVICES = [
  { device_id: 'dev-2', device_label: 'Portable', last_seen_at: '2026-12-14T10:00:00Z' },
  { device_id: 'dev-3', device_label: 'portable', last_seen_at: '2026-12-13T10:00:00Z' },
  { device_id: 'dev-9', device_label: 'Ancien', status: 'inactive' },
]

const TEMPLATES = [
  { id: 1, name: 'Chiffres', scope: 'audio_chat', content: 'Écrire les nombres en chiffres.' },
  { id: 2, name: 'Ponctuation', scope: 'all', content: 'Ponctuer les phrases.' },
  { id: 3, name: 'Titres', scope: 'all', content: 'Mettre les titres en gras.' },
  { id: 4, name: 'Noms propres', scope: 'all', content: 'Majuscules aux noms propres.' },
]

const BASE: Record<string, unknown> = {
  ...ANSWERS,
  'plugin:app|version': '0.2.52',
  'plugin:window|show': null,
  history_list: ROWS,
  sync_list_devices: DEVICES,
  sync_delete_cloud_item: null,
  history_delete_records: null,
  history_open_audio: null,
  clipboard_copy_rich: null,
  compose_report_email: { error: 'rich e-mail drafts are not supported here' },
  is_packaged_app: false,
  get_update_settings: { channel: 'stable' },
  set_update_settings: { $echo: 'settings' },
  updater_check_channel: null,
  updater_install_channel: null,
  backend_get_client_info: { client_name: 'Cabinet Martin', key_expiry: '2027-03-01 08:30:00' },
  backend_get_version: { version: '1.4.0', build_run_id: 'run-812' },
  backend_list_instruction_templates: TEMPLATES,
  get_instruction_settings: { apply_instructions: true, active_template_ids: [2, 99, 2] },
  set_instruction_settings: { $echo: 'settings' },
  backend_create_instruction_template: { id: 5 },
  backend_update_instruction_template: null,
  backend_delete_instruction_template: null,
  backend_generate_feedback_instruction: {
    suggested_instruction_content: ' Écrire les nombres en chiffres. ',
    suggested_instruction_title: '  Nombres   en chiffres ',
  },
  create_bug_report_bundle: { zipPath: '/tmp/quillovox-bug-1.zip', reportId: 'local-1', warnings: ['Audio 3 missing'] },
  backend_upload_bug_report: { reportId: 'BR-2041' },
  reveal_in_file_manager: null,
}

/** Release notes on the routed release host: index per language, one body per note. */
async function routeNotes(page: Page, notes: Record<string, { version: string; body: string }[]>, hits?: string[]) {
  await page.route(`${RELEASE_HOST}/quillovox/**`, (route) => {
    const url = new URL(route.request().url())
    if (!url.pathname.includes('release-notes')) return route.fallback()
    hits?.push(url.pathname)
    const m = /\/index\.(\w+)\.json$/.exec(url.pathname)
    if (m) {
      const list = notes[m[1]]
      if (!list) return route.fulfill({ status: 404, body: '' })
      return route.fulfill({
        status: 200,
        contentType: 'application/json',
        body: JSON.stringify(list.map((n) => ({ version: n.version, path: `${n.version}.md`, date: '2026-12-01' }))),
      })
    }
    const all = Object.values(notes).flat()
    const note = all.find((n) => url.pathname.endsWith(`/${n.version}.md`))
    return note ? route.fulfill({ status: 200, body: note.body }) : route.fulfill({ status: 404, body: '' })
  })
}

async function openTab(tab: string, options: Parameters<typeof open>[2] = {}) {
  const opened = await open('main', BASE, { clock: true, ...options })
  await opened.page.getByTestId('settings-page').waitFor()
  await opened.page.locator(`[data-tab="${tab}"]`).click()
  return opened
}

/**
 * Scrolls the history to its end and names the last row's buttons that a press
 * at their centre reaches (none while that row is not drawn yet).
 */
const lastRowAtEnd = (page: Page) =>
  page.evaluate(() => {
    window.scrollTo(0, document.documentElement.scrollHeight)
    const rows = document.querySelectorAll<HTMLElement>('[data-testid="history-row"]')
    const last = rows[rows.length - 1]
    if (
      !last ||
      last.getAttribute('aria-rowindex') !==
        document.querySelector('[data-testid="history-table"]')?.getAttribute('aria-rowcount')
    )
      return []
    return Array.from(last.querySelectorAll('button'))
      .filter((b) => {
        const box = b.getBoundingClientRect()
        const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2)
        return hit !== null && b.contains(hit)
      })
      .map((b) => b.textContent)
  })

describe('history page', () => {
  it('shows rows, groups devices, renders a hostile report inertly, copies and opens a plain e-mail draft', async () => {
    for (const language of ['fr', 'en']) {
      const { page, problems } = await openTab('history', { language })
      const seen = watchRequests(page)
      await expect.poll(() => page.getByTestId('history-row').count()).toBe(4)
      expect(await args(page, 'history_list')).toEqual([
        {
          filters: {
            start_date: null,
            end_date: null,
            username_contains: null,
            text_contains: null,
            device_scope: null,
            device_id: null,
            local_device_id: null,
            limit: 200,
            offset: 0,
          },
        },
      ])
      const first = page.locator('[data-testid="history-row"][data-id="1"]')
      expect(await first.textContent()).toContain('60s')
      expect(await page.locator('[data-id="2"]').textContent()).toContain('1m 1s')
      expect(await page.locator('[data-id="2"]').textContent()).toContain('Cloud')
      expect(await first.textContent()).toContain('Local')
      expect(await first.textContent()).toContain('Desk')
      expect(await page.locator('[data-id="3"]').textContent()).toContain('Portable')
      await page.screenshot({ path: join(shots, `history-${language}-rows-980x720.png`) })

      // The report expands to its Markdown, which runs nothing and fetches nothing.
      await page.locator('[data-id="2"] [data-testid="history-expand"]').click()
      await page.getByTestId('history-report').waitFor()
      expect(await page.getByTestId('history-report').locator('input[type="checkbox"][disabled]').count()).toBe(1)
      expect(await page.getByTestId('history-report').locator('.qv-tag').count()).toBe(0)
      expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined()
      expect(seen.filter((u) => u.includes('evil.invalid'))).toEqual([])

      // Two devices named alike in any case are one choice.
      await page.getByTestId('history-filters').click()
      const options = await page.getByTestId('history-device').locator('option').allTextContents()
      expect(options.slice(1)).toEqual(['Desk', 'Portable'])
      await page.getByTestId('history-device').selectOption('portable')
      await expect.poll(() => page.getByTestId('history-row').count()).toBe(3)
      await page.screenshot({ path: join(shots, `history-${language}-popover-980x720.png`) })
      await page.getByTestId('scope-this').click()
      await expect.poll(() => page.getByTestId('history-row').count()).toBe(0)
      await page.getByTestId('history-filters-reset').click()
      await expect.poll(() => page.getByTestId('history-row').count()).toBe(4)

      // Rich copy of a report; the rich draft fails here and a plain one follows.
      await page.locator('[data-id="2"] [data-testid="history-copy"]').click()
      await expect
        .poll(() => args(page, 'clipboard_copy_rich'))
        .toEqual([{ plainText: 'Compte rendu de la réunion', html: '<p>Compte rendu</p>' }])
      await page.evaluate(() => {
        const w = window as unknown as { __followed: string[] }
        w.__followed = []
        document.addEventListener(
          'click',
          (e) => {
            const a = e.target as HTMLAnchorElement
            if (a.tagName === 'A') {
              w.__followed.push(a.href)
              e.preventDefault()
            }
          },
          true,
        )
      })
      await page.locator('[data-id="2"] [data-testid="history-email"]').click()
      await expect
        .poll(() => page.evaluate(() => (window as unknown as { __followed: string[] }).__followed))
        .toEqual([
          'mailto:?subject=QuilloVox%20-%20Rapport%20r%C3%A9union%20%2F%20discussion&body=Compte%20rendu%20de%20la%20r%C3%A9union',
        ])
      expect(await args(page, 'compose_report_email')).toEqual([
        {
          subject: 'QuilloVox - Rapport réunion / discussion',
          plainText: 'Compte rendu de la réunion',
          htmlBody: '<p>Compte rendu</p>',
        },
      ])
      expect(await text(page, 'history-notice')).toBe("Impossible d'ouvrir un brouillon e-mail riche.")
      // Parsing the hostile markup for the sanitiser makes Chromium check its
      // handlers against the page's policy (and refuse them): that is no fault.
      expect(problems.filter((p) => !/Failed to compose report email|inline event handler violates/.test(p))).toEqual(
        [],
      )
      await page.close()
    }
  })

  it('applies only the latest answer, and a partial cloud deletion keeps its row selected', async () => {
    const { page } = await openTab('history')
    await expect.poll(() => page.getByTestId('history-row').count()).toBe(4)
    await freeze(page)
    // A slow search answer arrives after a newer one: it is ignored.
    await hold(page, 'history_list')
    await page.getByTestId('history-search').fill('portable')
    await page.clock.runFor(219)
    expect(await heldCount(page, 'history_list')).toBe(0)
    await page.clock.runFor(1)
    await expect.poll(() => heldCount(page, 'history_list')).toBe(1)
    await page.getByTestId('history-search').press('Enter')
    await expect.poll(() => heldCount(page, 'history_list')).toBe(2)
    await hold(page, 'history_list', false)
    await release(page, 'history_list', [ROWS[3]])
    await release(page, 'history_list', [])
    await expect.poll(() => text(page, 'history-empty')).toBeTruthy()
    await page.getByTestId('chip-search').click()
    await page.clock.runFor(220)
    await expect.poll(() => page.getByTestId('history-row').count()).toBe(4)

    // Three synced rows, local and cloud; the cloud refuses one.
    for (const id of [2, 3, 4]) await page.locator(`[data-id="${id}"] input[type="checkbox"]`).first().check()
    await page.screenshot({ path: join(shots, 'history-fr-selection-980x720.png') })
    await queue(page, 'sync_delete_cloud_item', [null, { error: 'HTTP 500' }, null])
    await page.getByTestId('selection-delete').click()
    await expect.poll(() => args(page, 'history_delete_records')).toEqual([{ ids: [2, 4], confirmed: true }])
    expect(await args(page, 'sync_delete_cloud_item')).toEqual([{ itemId: 'c2' }, { itemId: 'c3' }, { itemId: 'c4' }])
    expect(await text(page, 'history-notice')).toBe("1 élément(s) cloud n'ont pas pu être supprimés.")
    const checked = await page
      .locator('[data-testid="history-row"]')
      .evaluateAll((rows) =>
        rows.filter((r) => r.querySelector<HTMLInputElement>('input')!.checked).map((r) => r.dataset.id),
      )
    expect(checked).toEqual(['3'])
    await page.close()
  })

  it('draws a long page near the window: the wheel and Tab reach rows not drawn at first', async () => {
    const long = Array.from({ length: 200 }, (_, i) => ({
      id: 1000 + i,
      timestamp: '2026-12-14 09:00:00',
      duration_seconds: 3,
      transcribed_text: `Dictée ${i}. `.repeat(i % 7 === 0 ? 60 : 1),
    }))
    const { page } = await openTab('history', { answers: { ...BASE, history_list: long } })
    await expect.poll(() => page.getByTestId('history-table').getAttribute('aria-rowcount')).toBe('201')
    const drawn = await page.getByTestId('history-row').evaluateAll((rows) => rows.map((r) => Number(r.dataset.id)))
    expect(drawn.length).toBeLessThan(200)

    // Rows are measured as they come: scrolling on to the end reaches the last one.
    await expect
      .poll(() =>
        page.evaluate(() => {
          window.scrollTo(0, document.documentElement.scrollHeight)
          const last = document.querySelector('[data-id="1199"]')
          return last !== null && last.getBoundingClientRect().bottom <= window.innerHeight
        }),
      )
      .toBe(true)
    expect(await page.locator('[data-id="1000"]').count()).toBe(0)

    await page.evaluate(() => window.scrollTo(0, 0))
    await page.locator('[data-id="1000"] input[type="checkbox"]').focus()
    for (let i = 0; i < 80; i++) await page.keyboard.press('Tab')
    const focused = await page.evaluate(() => {
      const row = document.activeElement?.closest<HTMLElement>('[data-testid="history-row"]')
      return row ? Number(row.dataset.id) : null
    })
    expect(focused).toBeGreaterThan(Math.max(...drawn))
    await page.close()
  })

  it('leaves the last row reachable under the selection bar, whose labels keep to one line, in every language', async () => {
    // Enough rows for the page to scroll, the last one a plain dictation.
    const rows = Array.from({ length: 12 }, (_, i) => ({
      id: 500 + i,
      timestamp: '2026-12-14 09:00:00',
      duration_seconds: 4,
      transcribed_text: `Dictée ${i}.`,
    }))
    for (const [language, m] of Object.entries(CATALOGUES)) {
      const { page } = await openTab('history', { language, answers: { ...BASE, history_list: rows } })
      await expect.poll(() => page.getByTestId('history-table').getAttribute('aria-rowcount')).toBe('13')
      for (const id of [500, 501, 502]) await page.locator(`[data-id="${id}"] input[type="checkbox"]`).check()
      await page.getByTestId('selection-bar').waitFor()
      await expect.poll(() => lastRowAtEnd(page)).toEqual([m['history.copyTranscription'], m['feedback.cta']])
      if (language === 'fr') await page.screenshot({ path: join(shots, 'history-fr-selection-end-980x720.png') })

      // Each label of the bar is as high as one of its lines.
      const labels = await page.getByTestId('selection-bar').evaluate((bar) =>
        Array.from(bar.querySelectorAll('span, button')).map((el) => {
          const range = document.createRange()
          range.selectNodeContents(el)
          return {
            label: el.textContent,
            oneLine: range.getBoundingClientRect().height <= parseFloat(getComputedStyle(el).lineHeight),
          }
        }),
      )
      expect(labels.map((l) => l.label)).toEqual([
        m['history.selectedCount'].replace('{count}', '3'),
        m['history.clearSelection'],
        m['bugReport.cta'],
        m['history.deleteSelected'],
      ])
      expect(labels.filter((l) => !l.oneLine)).toEqual([])
      // The clear button reads in the bar's own light colour, not in ink on ink.
      const colour = (testId: string) => page.getByTestId(testId).evaluate((el) => getComputedStyle(el).color)
      expect(await colour('selection-clear')).toBe(await colour('selection-bar'))
      await page.close()
    }
  })
})

describe('instructions page and feedback dialog', () => {
  it('cleans stale ids, keeps three active, saves after the pause and creates a template', async () => {
    for (const language of ['fr', 'en']) {
      const { page, problems } = await openTab('instructions', { language })
      await expect.poll(() => page.getByTestId('instruction-card').count()).toBe(4)
      // Template 99 is gone and 2 is doubled: cleaned and written back at once.
      await expect
        .poll(() => args(page, 'set_instruction_settings'))
        .toEqual([{ settings: { apply_instructions: true, active_template_ids: [2] } }])
      await freeze(page)
      const box = (id: number) => page.locator(`[data-testid="instruction-card"][data-id="${id}"] input`)
      await box(1).check()
      await box(3).check()
      await box(4).click()
      expect(await box(4).isChecked()).toBe(false)
      await page.clock.runFor(399)
      expect(await called(page, 'set_instruction_settings')).toHaveLength(1)
      await page.clock.runFor(1)
      await expect
        .poll(() => args(page, 'set_instruction_settings'))
        .toContainEqual({ settings: { apply_instructions: true, active_template_ids: [2, 1, 3] } })
      await page.screenshot({ path: join(shots, `instructions-${language}-980x720.png`) })

      await page.getByTestId('instruction-submit').click()
      expect(await text(page, 'instruction-form-error')).toBe(
        (language === 'fr' ? fr : en)['instructions.formErrorName'],
      )
      await page.getByTestId('instruction-name').fill('Dates')
      await page.getByTestId('instruction-content').fill('Dates en toutes lettres.')
      await page.getByTestId('instruction-submit').click()
      await expect
        .poll(() => args(page, 'backend_create_instruction_template'))
        .toEqual([{ name: 'Dates', scope: 'all', content: 'Dates en toutes lettres.' }])
      expect(problems).toEqual([])
      await page.close()
    }
  })

  it('retries once with the fixed comment, saves the suggestion active and keeps the last three', async () => {
    for (const language of ['fr', 'en']) {
      const { page, problems } = await openTab('history', {
        language,
        answers: { ...BASE, get_instruction_settings: { apply_instructions: false, active_template_ids: [1, 2, 3] } },
        storage: { quillovox_feedback_rate_limit_v1: '[]' },
      })
      await page.locator('[data-id="1"] [data-testid="history-feedback"]').click()
      await page.getByTestId('feedback-dialog').waitFor()
      expect(await page.getByTestId('feedback-generate').isDisabled()).toBe(true)
      await page.getByTestId('feedback-corrected').fill('Bonjour, ceci est une dictée locale de 3 lignes.')
      await queue(page, 'backend_generate_feedback_instruction', [
        { error: '{"status":422,"message":"user_correction_comment is required"}' },
      ])
      await page.getByTestId('feedback-generate').click()
      await page.getByTestId('feedback-suggestion').waitFor()
      const sent = await args(page, 'backend_generate_feedback_instruction')
      expect(sent.map((a) => (a as { userCorrectionComment: string }).userCorrectionComment)).toEqual([
        '',
        'Déduis la règle à partir des différences entre le texte original et le texte corrigé attendu.',
      ])
      expect(sent[0]).toMatchObject({
        originalTextSnippet: 'Bonjour, ceci est une dictée locale.',
        correctedText: 'Bonjour, ceci est une dictée locale de 3 lignes.',
      })
      // Only the first call counts against the limit.
      expect(await page.getByTestId('feedback-generate').getAttribute('data-remaining')).toBe('9')
      await page.screenshot({ path: join(shots, `feedback-${language}-980x720.png`) })
      await page.getByTestId('feedback-save').click()
      await page.getByTestId('feedback-dialog').waitFor({ state: 'detached' })
      expect(await args(page, 'backend_create_instruction_template')).toEqual([
        { name: 'Nombres en chiffres', scope: 'all', content: 'Écrire les nombres en chiffres.' },
      ])
      expect(await args(page, 'set_instruction_settings')).toEqual([
        { settings: { apply_instructions: true, active_template_ids: [2, 3, 5] } },
      ])
      expect(problems.filter((p) => !p.includes('422'))).toEqual([])
      await page.close()
    }
  })

  it('refuses the eleventh generation of a minute and counts the wait down; a clock set back blocks nothing', async () => {
    const { page } = await openTab('history')
    await page.getByTestId('history-row').first().waitFor()
    await freeze(page)
    const now = await page.evaluate(() => Date.now())
    const full = Array.from({ length: 10 }, (_, i) => now - 30_000 + i)
    await page.evaluate((v) => localStorage.setItem('quillovox_feedback_rate_limit_v1', v), JSON.stringify(full))
    await page.locator('[data-id="1"] [data-testid="history-feedback"]').click()
    await page.getByTestId('feedback-comment').fill('Chiffres')
    expect(await page.getByTestId('feedback-generate').isDisabled()).toBe(true)
    expect(await text(page, 'feedback-wait')).toContain('30')
    await page.clock.runFor(1000)
    await expect.poll(() => text(page, 'feedback-wait')).toContain('29')
    // Times in the future (the clock was set back) or unreadable do not count.
    await page.evaluate(
      (v) => localStorage.setItem('quillovox_feedback_rate_limit_v1', v),
      JSON.stringify([...full.map((t) => t + 3_600_000), 'x', null]),
    )
    await page.clock.runFor(1000)
    await expect.poll(() => page.getByTestId('feedback-generate').isDisabled()).toBe(false)
    await page.close()
  })
})

const NOTES = {
  fr: [
    { version: '0.2.55', body: `## Nouveautés\n\n- fix: plus de plantage au démarrage\n- new: QR code\n\n${HOSTILE}` },
    { version: '0.2.54', body: '- Correctif - collage plus fiable\n\n| a | b |\n|---|---|\n| 1 | 2 |' },
    { version: '0.2.53', body: '- perf: démarrage plus rapide[^1]\n\n[^1]: Mesuré sur deux cœurs.' },
    { version: '0.2.50', body: '- ~~ancien~~ texte' },
  ],
}

describe('updates and About', () => {
  it('opens the dialog once for the first check, then shows the banner until the version is dismissed', async () => {
    for (const language of ['fr', 'en']) {
      const hits: string[] = []
      const { page, problems } = await open('main', BASE, {
        clock: true,
        language,
        answers: { ...BASE, updater_check_channel: { version: '0.2.55', channel: 'stable' } },
        storage: {
          quillovox_release_notes_last_check_v1: String(Date.now() - 30 * 60_000),
          quillovox_release_notes_dismissed_version_v1: '0.1.0',
        },
        before: (p) => routeNotes(p, { ...NOTES, en: NOTES.fr }, hits),
      })
      const seen = watchRequests(page)
      // The first check after start runs although the last one is 30 minutes old.
      await page.getByTestId('release-notes').waitFor()
      expect(await args(page, 'updater_check_channel')).toEqual([{ channel: 'stable', allowDowngrades: true }])
      await expect
        .poll(() => page.getByTestId('release-note').evaluateAll((n) => n.map((e) => e.dataset.version)))
        .toEqual(['0.2.55', '0.2.54', '0.2.53'])
      const note = page.locator('[data-testid="release-note"][data-version="0.2.55"]')
      expect(await note.locator('.qv-tag-fix').count()).toBe(2)
      expect(await note.locator('li').first().textContent()).toMatch(/^(Correctif|Fix)plus de plantage au démarrage$/)
      expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined()
      expect(seen.filter((u) => u.includes('evil.invalid'))).toEqual([])
      expect(hits.every((h) => h.startsWith('/quillovox/release-notes/'))).toBe(true)
      await page.screenshot({ path: join(shots, `release-notes-${language}-updates-980x720.png`) })

      await page.keyboard.press('Escape')
      await page.getByTestId('update-banner').waitFor()
      await page.screenshot({ path: join(shots, `update-banner-${language}-980x720.png`) })
      // A focus within two hours of the last check does not check again.
      await page.evaluate(() => window.dispatchEvent(new Event('focus')))
      expect(await called(page, 'updater_check_channel')).toHaveLength(1)

      await page.getByTestId('update-banner-cta').click()
      await page.getByTestId('updates-dismiss').click()
      await page.getByTestId('update-banner').waitFor({ state: 'detached' })
      expect(await page.evaluate(() => localStorage.getItem('quillovox_release_notes_dismissed_version_v1'))).toBe(
        '0.2.55',
      )
      expect(problems.filter((p) => !/inline event handler violates/.test(p))).toEqual([])
      await page.close()
    }
  })

  it('shows versions, key expiry and diagnostics; installs with a progress bar; switching to beta checks at once', async () => {
    for (const language of ['fr', 'en']) {
      const { page, problems } = await openTab('about', {
        language,
        answers: { ...BASE, updater_check_channel: null },
        before: (p) => routeNotes(p, { fr: [], en: [] }),
      })
      await expect.poll(() => text(page, 'about-service-version')).toBe('1.4.0')
      expect(await text(page, 'about-client')).toBe('Cabinet Martin')
      const expiry = await page.evaluate((lang) => new Date(Date.UTC(2027, 2, 1, 8, 30)).toLocaleString(lang), language)
      expect(await text(page, 'about-key-expiry')).toBe(expiry)
      await expect.poll(() => text(page, 'about-update-status')).toBe(language === 'fr' ? 'À jour' : 'Up to date')
      await page.screenshot({ path: join(shots, `about-${language}-980x720.png`) })

      await page.getByTestId('about-copy-diagnostics').click()
      await expect.poll(() => args(page, 'clipboard_copy')).toHaveLength(1)
      const lines = ((await args(page, 'clipboard_copy'))[0] as { text: string }).text.split('\n')
      expect(lines.slice(0, 9)).toEqual([
        'App version: 0.2.52',
        'Installed channel: stable',
        'Configured channel: stable',
        'Latest version: 0.2.52',
        'Backend version: 1.4.0',
        `Backend status: ${language === 'fr' ? 'En ligne' : 'Online'}`,
        'Build identity: run-812',
        'Client: Cabinet Martin',
        `API key expiry: ${expiry}`,
      ])
      expect(lines[9]).toMatch(/^Timestamp \(UTC\): \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/)
      expect(await page.getByTestId('about-link-support').getAttribute('target')).toBe('_blank')

      // Back from beta: a lower stable version is offered (downgrades allowed), without a banner.
      await answer(page, 'updater_check_channel', { version: '0.2.50', channel: 'stable' })
      await page.getByTestId('about-channel-beta').click()
      await expect
        .poll(() => args(page, 'updater_check_channel'))
        .toContainEqual({ channel: 'beta', allowDowngrades: true })
      expect(await args(page, 'set_update_settings')).toEqual([{ settings: { channel: 'beta' } }])
      await page.getByTestId('about-install').waitFor()
      expect(await page.getByTestId('update-banner').count()).toBe(0)
      // The offered version stays the latest, highlighted, until it is installed.
      const latestShown = async () => [
        await text(page, 'about-latest'),
        await page.getByTestId('about-latest-card').getAttribute('data-highlighted'),
      ]
      expect(await latestShown()).toEqual(['0.2.50', 'true'])

      await hold(page, 'updater_install_channel')
      await page.getByTestId('about-install').click()
      await page.getByTestId('about-progress').waitFor()
      await fire(page, 'updater_download_event', { event: 'Started', data: { contentLength: 3 * 1024 * 1024 } })
      await fire(page, 'updater_download_event', { event: 'Progress', data: { chunkLength: 1536 * 1024 } })
      await expect.poll(() => text(page, 'about-progress-text')).toBe('1.5 MB / 3 MB')
      expect(await latestShown()).toEqual(['0.2.50', 'true'])
      expect(await page.getByTestId('about-progress-bar').getAttribute('style')).toContain('width: 50%')
      await fire(page, 'updater_download_event', { event: 'Finished' })
      await expect.poll(() => text(page, 'about-update-status')).toBe(language === 'fr' ? 'Installation' : 'Installing')
      expect(await latestShown()).toEqual(['0.2.50', 'true'])
      await release(page, 'updater_install_channel')
      expect(problems).toEqual([])
      await page.close()
    }
  })

  it('never checks a store-managed installation; Dutch notes fall back to French', async () => {
    const { page } = await openTab('about', {
      language: 'nl',
      answers: { ...BASE, is_packaged_app: true },
      before: (p) => routeNotes(p, NOTES),
    })
    await page.getByTestId('about-page').waitFor()
    expect(await page.getByTestId('about-channel-beta').count()).toBe(0)
    await page.getByTestId('about-release-notes').click()
    await expect.poll(() => page.getByTestId('release-note').count()).toBe(4)
    expect(await called(page, 'updater_check_channel')).toEqual([])
    await page.getByTestId('notes-filter').fill('TEXTE')
    await expect.poll(() => page.getByTestId('release-note').count()).toBe(1)
    await page.close()
    for (const language of ['fr', 'en']) {
      const opened = await openTab('about', { language, before: (p) => routeNotes(p, NOTES) })
      await opened.page.getByTestId('about-release-notes').click()
      await expect.poll(() => opened.page.getByTestId('release-note').count()).toBe(4)
      await opened.page.screenshot({ path: join(shots, `release-notes-${language}-history-980x720.png`) })
      await opened.page.close()
    }
  })
})

describe('bug-report dialog', () => {
  const many = Array.from({ length: 60 }, (_, i) => ({
    id: 100 + i,
    timestamp: '2026-12-14 09:00:00',
    duration_seconds: 4.25,
    transcribed_text: `Dictée   numéro\n${i}`,
    audio_path: i === 0 ? null : `/a/${i}.ogg`,
    stt_model_used: i === 1 ? 'whisper-large' : null,
  }))

  it('submits every selected id, names pasted images by position and builds a new bundle after a failed upload', async () => {
    for (const language of ['fr', 'en']) {
      const { page, problems } = await openTab('history', { language, answers: { ...BASE, history_list: many } })
      // Only the rows near the window are drawn; the table names all 60 and the header.
      await expect.poll(() => page.getByTestId('history-table').getAttribute('aria-rowcount')).toBe('61')
      await page.getByTestId('history-select-all').check()
      await page.getByTestId('selection-bug-report').click()
      await page.getByTestId('bug-report').waitFor()
      await expect.poll(() => page.getByTestId('bug-row').count()).toBe(50)
      expect(await text(page, 'bug-selected-count')).toContain('50')
      // No local audio: the box cannot be checked.
      expect(await page.locator('[data-id="100"] [data-testid="bug-row-audio"]').isDisabled()).toBe(true)
      await page.locator('[data-id="101"] [data-testid="bug-row-audio"]').check()

      const paste = (kind: 'text' | 'images') =>
        page.getByTestId('bug-description').evaluate((el, k) => {
          const data = new DataTransfer()
          if (k === 'text') data.setData('text/plain', 'juste du texte')
          else {
            const png = new Uint8Array([137, 80, 78, 71, 13, 10, 26, 10])
            data.items.add(new File([png], '', { type: 'image/png' }))
            data.items.add(new File([png, png], ' ', { type: 'image/png' }))
          }
          el.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }))
        }, kind)
      await paste('text')
      await paste('images')
      await expect.poll(() => page.getByTestId('bug-attachment').count()).toBe(2)
      const names = await page.getByTestId('bug-attachment-name').allTextContents()
      expect(names[0]).toMatch(/^screenshot-\d+-1\.png$/)
      expect(names[1]).toMatch(/^screenshot-\d+-2\.png$/)

      await page.getByTestId('bug-title').fill('  Le collage échoue  ')
      await page.getByTestId('bug-description').fill('Rien ne se colle dans le terminal.')
      await page.screenshot({ path: join(shots, `bug-report-${language}-980x720.png`) })
      await queue(page, 'backend_upload_bug_report', [{ error: 'error sending request: connection refused' }])
      await page.getByTestId('bug-submit').click()
      await page.getByTestId('bug-error').waitFor()
      const input = ((await args(page, 'create_bug_report_bundle'))[0] as { input: Record<string, unknown> }).input
      expect(input.title).toBe('Le collage échoue')
      expect(input.locale).toBe(language)
      const selected = input.selectedTranscriptions as { id: number; includeAudio: boolean }[]
      expect(selected).toHaveLength(60)
      expect(selected.filter((s) => s.includeAudio)).toEqual([{ id: 101, includeAudio: true }])
      expect(input.clipboardImages).toEqual([
        { filename: names[0], mimeType: 'image/png', bytesBase64: 'iVBORw0KGgo=', sizeBytes: 8 },
        { filename: names[1], mimeType: 'image/png', bytesBase64: 'iVBORw0KGgqJUE5HDQoaCg==', sizeBytes: 16 },
      ])

      await page.getByTestId('bug-submit').click()
      await page.getByTestId('bug-success').waitFor()
      expect(await called(page, 'create_bug_report_bundle')).toHaveLength(2)
      expect(await args(page, 'backend_upload_bug_report')).toEqual([
        { zipPath: '/tmp/quillovox-bug-1.zip', reportId: 'local-1', title: 'Le collage échoue' },
        { zipPath: '/tmp/quillovox-bug-1.zip', reportId: 'local-1', title: 'Le collage échoue' },
      ])
      expect(await text(page, 'bug-success-id')).toContain('BR-2041')
      await page.screenshot({ path: join(shots, `bug-report-${language}-success-980x720.png`) })
      expect(problems).toEqual([])
      await page.close()
    }
  })
})
