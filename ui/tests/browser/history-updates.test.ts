// The history, instructions, About and bug-report screens and the update
// controller in Chromium against the fake bridge.
import { join } from 'node:path'
import type { Page } from 'playwright-core'
import { describe, expect, it } from 'vitest'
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
  shots,
  text,
  useBrowser,
} from './harness'
import { ANSWERS } from './pages-fixture'

useBrowser()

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
})
