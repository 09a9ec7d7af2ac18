import { memo, useCallback, useEffect, useMemo, useRef, useState } from 'react'
import {
  AlertTriangle,
  Check,
  Cloud,
  Copy,
  FileAudio,
  Filter,
  Mail,
  Monitor,
  Play,
  RefreshCw,
  Trash2,
  X,
} from 'lucide-react'
import { invoke, listen } from '../../bridge'
import { confirmAction } from '../../confirm'
import { classifyError } from '../../errors'
import { useT, type Translate } from '../../i18n'
import { MarkdownView } from '../../markdown/MarkdownView'
import { followAddress } from '../../site'
import { Button } from '../../ui/Button'
import { useNearItems } from '../../ui/nearItems'
import { Panel } from '../../ui/Panel'
import { PageTitle } from '../fields'
import { useLatest } from '../latest'
import { FeedbackDialog } from '../instructions/FeedbackDialog'
import { profileLabel, useProfiles } from '../profiles'
import {
  deviceGroups,
  deviceNames,
  filterRows,
  formatDuration,
  formatLatency,
  isReport,
  isSynced,
  mailtoAddress,
  mergeDevices,
  reportSubject,
  rowText,
  sourceDevice,
  type HistoryRecord,
  type Scope,
  type SyncDevice,
  type ThisDevice,
} from './model'

export const SEARCH_DELAY_MS = 220
export const PAGE_SIZE = 200
const COPIED_MS = 2000

export interface HistoryPageProps {
  onOpenTranscribe: (path: string) => void
  onOpenBugReport: (ids: number[]) => void
}

const longText = (text: string) => text.length > 180 || text.includes('\n')

export function HistoryPage({ onOpenTranscribe, onOpenBugReport }: HistoryPageProps) {
  const t = useT()
  const tRef = useLatest(t)
  const [rows, setRows] = useState<HistoryRecord[]>([])
  const [loading, setLoading] = useState(false)
  // The page pulls from the sync service as soon as it appears.
  const [syncing, setSyncing] = useState(true)
  const [deleting, setDeleting] = useState(false)
  const [loadError, setLoadError] = useState<string | null>(null)
  const [syncError, setSyncError] = useState<string | null>(null)
  const [notice, setNotice] = useState<string | null>(null)
  const [self, setSelf] = useState<ThisDevice>({ id: '', label: '' })
  const [devices, setDevices] = useState<SyncDevice[]>([])
  const [startDate, setStartDate] = useState('')
  const [endDate, setEndDate] = useState('')
  const [search, setSearch] = useState('')
  const [scope, setScope] = useState<Scope>('all')
  const [groupKey, setGroupKey] = useState('')
  const [popover, setPopover] = useState(false)
  const [selected, setSelected] = useState<Set<number>>(new Set())
  const [expanded, setExpanded] = useState<number | null>(null)
  const [copied, setCopied] = useState<string | null>(null)
  const [feedbackRow, setFeedbackRow] = useState<HistoryRecord | null>(null)
  const profiles = useProfiles(t)
  const filtersRef = useLatest({ startDate, endDate, search })
  const fetchSeq = useRef(0)
  const deviceSeq = useRef(0)
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined)

  // Only the latest request's answer counts: a slow earlier one never replaces newer rows.
  const fetchRows = useCallback(async () => {
    const mine = ++fetchSeq.current
    const f = filtersRef.current
    setLoading(true)
    try {
      const answer = await invoke<unknown>('history_list', {
        filters: {
          start_date: f.startDate || null,
          end_date: f.endDate || null,
          username_contains: null,
          text_contains: f.search || null,
          device_scope: null,
          device_id: null,
          local_device_id: null,
          limit: PAGE_SIZE,
          offset: 0,
        },
      })
      if (mine !== fetchSeq.current) return
      setRows(Array.isArray(answer) ? (answer as HistoryRecord[]) : [])
      setLoadError(null)
    } catch (e) {
      if (mine === fetchSeq.current) setLoadError(classifyError(e, tRef.current).message)
    } finally {
      if (mine === fetchSeq.current) setLoading(false)
    }
  }, [filtersRef, tRef])

  const loadDevices = useCallback(async () => {
    const mine = ++deviceSeq.current
    let list: SyncDevice[]
    try {
      list = mergeDevices(await invoke<unknown>('sync_list_devices'))
    } catch {
      list = []
    }
    if (mine === deviceSeq.current) setDevices(list)
  }, [])

  const pull = useCallback(async () => {
    try {
      await invoke('sync_pull')
    } catch (e) {
      setSyncError(classifyError(e, tRef.current).message)
    } finally {
      setSyncing(false)
    }
    void fetchRows()
    void loadDevices()
  }, [fetchRows, loadDevices, tRef])

  const refresh = () => {
    setSyncError(null)
    setSyncing(true)
    void pull()
  }

  useEffect(() => {
    invoke<{ device_id?: unknown; device_label?: unknown }>('get_backend_config').then(
      (c) => {
        const id = typeof c?.device_id === 'string' ? c.device_id.trim() : ''
        const label = typeof c?.device_label === 'string' ? c.device_label.trim() : ''
        setSelf({ id, label: label || tRef.current('history.deviceThis') })
      },
      () => setSelf({ id: '', label: tRef.current('history.deviceThis') }),
    )
    void pull()
    const stop = listen('history_updated', () => {
      void fetchRows()
      void loadDevices()
    })
    // Bumped when the page goes, so answers still on their way are dropped.
    const fetches = fetchSeq
    const deviceLists = deviceSeq
    return () => {
      stop()
      fetches.current++
      deviceLists.current++
    }
  }, [pull, fetchRows, loadDevices, tRef])

  // Server-side filters fetch again a pause after the last change, not on the first display.
  const firstFilters = useRef(true)
  useEffect(() => {
    if (firstFilters.current) {
      firstFilters.current = false
      return
    }
    const timer = setTimeout(() => void fetchRows(), SEARCH_DELAY_MS)
    return () => clearTimeout(timer)
  }, [startDate, endDate, search, fetchRows])

  const selfLabel = self.label || t('history.deviceThis')
  const me = useMemo(() => ({ id: self.id, label: selfLabel }), [self.id, selfLabel])
  const names = useMemo(() => deviceNames(devices, me), [devices, me])
  const groups = useMemo(() => deviceGroups(devices, me), [devices, me])
  const group = groups.find((g) => g.key === groupKey) ?? null
  // A device group that is no longer listed is let go.
  if (groupKey !== '' && !group) setGroupKey('')

  const shown = useMemo(() => filterRows(rows, { scope, group }, me, names), [rows, scope, group, me, names])

  // The selection and the expanded row follow what is shown.
  const [shownBefore, setShownBefore] = useState(shown)
  if (shown !== shownBefore) {
    setShownBefore(shown)
    const ids = new Set(shown.map((r) => r.id))
    setSelected((s) => {
      const kept = new Set([...s].filter((id) => ids.has(id)))
      return kept.size === s.size ? s : kept
    })
    setExpanded((e) => (e !== null && ids.has(e) ? e : null))
  }

  useEffect(() => () => clearTimeout(copiedTimer.current), [])
  const markCopied = (key: string) => {
    setCopied(key)
    clearTimeout(copiedTimer.current)
    copiedTimer.current = setTimeout(() => setCopied(null), COPIED_MS)
  }

  const copyRow = async (r: HistoryRecord) => {
    const text = rowText(r)
    if (text === '') return
    const html = typeof r.report_html === 'string' ? r.report_html : ''
    try {
      if (isReport(r) && html.trim() !== '') await invoke('clipboard_copy_rich', { plainText: text, html })
      else await invoke('clipboard_copy', { text })
      markCopied(`text-${r.id}`)
    } catch (e) {
      console.error('Failed to copy', e)
      setNotice('Impossible de copier le rapport.')
    }
  }

  const copyPath = async (r: HistoryRecord) => {
    try {
      await invoke('clipboard_copy', { text: r.audio_path })
      markCopied(`path-${r.id}`)
    } catch (e) {
      console.error('Failed to copy', e)
    }
  }

  const emailRow = async (r: HistoryRecord) => {
    const text = rowText(r)
    if (text === '') return
    const subject = reportSubject(r.report_type)
    try {
      await invoke('compose_report_email', {
        subject,
        plainText: text,
        htmlBody: typeof r.report_html === 'string' && r.report_html !== '' ? r.report_html : null,
      })
    } catch (e) {
      console.error('Failed to compose report email', e)
      setNotice("Impossible d'ouvrir un brouillon e-mail riche.")
      followAddress(mailtoAddress(subject, text))
    }
  }

  const deleteSelection = async () => {
    if (deleting || selected.size === 0) return
    const chosen = shown.filter((r) => selected.has(r.id))
    const body = [
      t('history.deleteConfirmTitle', { count: chosen.length }),
      t('history.deleteConfirmAudio'),
      t('history.deleteConfirmNote'),
    ].join('\n')
    if (!(await confirmAction(t('history.deleteSelected'), body))) return
    const synced = chosen.filter(isSynced)
    let cloud = false
    if (synced.length > 0) {
      cloud = await confirmAction(t('history.deleteScopeTitle'), t('history.deleteScopeBody', { count: synced.length }))
    }
    setDeleting(true)
    setLoadError(null)
    const failed: number[] = []
    const doomed: number[] = []
    for (const r of chosen) {
      if (!isSynced(r) || !cloud) {
        doomed.push(r.id)
        continue
      }
      try {
        await invoke('sync_delete_cloud_item', { itemId: r.sync_id })
        doomed.push(r.id)
      } catch (e) {
        console.warn('Cloud deletion failed', e)
        failed.push(r.id)
      }
    }
    try {
      if (doomed.length > 0)
        await invoke('history_delete_records', {
          ids: doomed,
          confirmed: true,
        })
      if (failed.length > 0) {
        setNotice(t('history.deleteCloudPartial', { count: failed.length }))
        setSelected(new Set(failed))
      } else {
        setNotice(null)
        setSelected(new Set())
      }
    } catch (e) {
      setLoadError(classifyError(e, t).message)
    } finally {
      setDeleting(false)
      void loadDevices()
    }
  }

  const allSelected = shown.length > 0 && shown.every((r) => selected.has(r.id))
  const someSelected = !allSelected && shown.some((r) => selected.has(r.id))
  const headerBox = useRef<HTMLInputElement>(null)
  useEffect(() => {
    if (headerBox.current) headerBox.current.indeterminate = someSelected
  }, [someSelected])

  const chips: { id: string; label: string; clear: () => void }[] = []
  if (search) chips.push({ id: 'search', label: search, clear: () => setSearch('') })
  if (startDate)
    chips.push({
      id: 'start',
      label: startDate,
      clear: () => setStartDate(''),
    })
  if (endDate) chips.push({ id: 'end', label: endDate, clear: () => setEndDate('') })
  if (scope !== 'all')
    chips.push({
      id: 'scope',
      label: t(scope === 'this' ? 'history.filter.this' : 'history.filter.other'),
      clear: () => setScope('all'),
    })
  if (group)
    chips.push({
      id: 'group',
      label: group.label,
      clear: () => setGroupKey(''),
    })

  const profileName = (id: unknown) => {
    if (typeof id !== 'number') return t('history.profileDefault')
    const p = profiles.profiles.find((x) => x.id === id)
    return p && typeof p.name === 'string' && p.name.trim() !== ''
      ? profileLabel(p, t)
      : t('history.profileFallback', { id })
  }

  // One set of row callbacks for the page's life: a row re-renders only when its own data changes.
  const latest = useLatest({ copyRow, copyPath, emailRow, onOpenTranscribe, t })
  const actions = useMemo<RowActions>(
    () => ({
      toggle: (id) =>
        setSelected((s) => {
          const next = new Set(s)
          if (next.has(id)) next.delete(id)
          else next.add(id)
          return next
        }),
      setExpanded: (id, on) => setExpanded(on ? id : null),
      copy: (r) => void latest.current.copyRow(r),
      copyPath: (r) => void latest.current.copyPath(r),
      email: (r) => void latest.current.emailRow(r),
      play: (r) => {
        invoke('history_open_audio', { path: r.audio_path }).catch((e) =>
          setLoadError(classifyError(e, latest.current.t).message),
        )
      },
      retranscribe: (r) => latest.current.onOpenTranscribe(r.audio_path!),
      feedback: (r) => setFeedbackRow(r),
    }),
    [latest],
  )

  const errors = [loadError, syncError].filter((e): e is string => !!e)
  return (
    <div data-testid="history-page" className="space-y-4 pb-20">
      <div className="flex flex-wrap items-end justify-between gap-4">
        <PageTitle title={t('history.title')} subtitle={t('history.subtitle')} />
        <Button variant="secondary" data-testid="history-refresh" busy={loading || syncing} onClick={refresh}>
          <RefreshCw aria-hidden="true" className="h-4 w-4" />
          {t('history.refresh')}
        </Button>
      </div>
      <Panel className="relative z-20 space-y-3 p-4">
        <div className="flex flex-wrap items-center gap-2">
          <input
            type="search"
            data-testid="history-search"
            placeholder={t('history.searchPlaceholder')}
            value={search}
            onChange={(e) => setSearch(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') void fetchRows()
            }}
            className="min-w-48 flex-1 rounded-xl border border-black/10 bg-white px-3 py-2 text-sm"
          />
          <input
            type="date"
            data-testid="history-start"
            value={startDate}
            onChange={(e) => setStartDate(e.target.value)}
            className="rounded-xl border border-black/10 bg-white px-3 py-2 text-sm"
          />
          <input
            type="date"
            data-testid="history-end"
            value={endDate}
            onChange={(e) => setEndDate(e.target.value)}
            className="rounded-xl border border-black/10 bg-white px-3 py-2 text-sm"
          />
          <FiltersPopover
            t={t}
            open={popover}
            setOpen={setPopover}
            scope={scope}
            setScope={setScope}
            groupKey={groupKey}
            setGroupKey={setGroupKey}
            groups={groups}
            reset={() => {
              setSearch('')
              setStartDate('')
              setEndDate('')
              setScope('all')
              setGroupKey('')
              setPopover(false)
            }}
          />
        </div>
        {chips.length > 0 && (
          <div className="flex flex-wrap gap-2" data-testid="history-chips">
            {chips.map((c) => (
              <button
                key={c.id}
                type="button"
                data-testid={`chip-${c.id}`}
                onClick={c.clear}
                className="inline-flex items-center gap-1 rounded-full border border-black/10 bg-white px-3 py-1 text-xs"
              >
                {c.label}
                <X aria-hidden="true" className="h-3 w-3" />
              </button>
            ))}
          </div>
        )}
      </Panel>
      {errors.map((e) => (
        <p key={e} data-testid="history-error" className="text-sm text-red-700">
          {e}
        </p>
      ))}
      {notice && (
        <p data-testid="history-notice" className="text-sm text-amber-800">
          {notice}
        </p>
      )}
      <Panel className="overflow-x-auto">
        <table className="w-full text-left text-sm" data-testid="history-table" aria-rowcount={shown.length + 1}>
          <thead className="text-xs uppercase tracking-wide text-slate">
            <tr className="border-b border-black/5" aria-rowindex={1}>
              <th className="p-3">
                <input
                  ref={headerBox}
                  type="checkbox"
                  aria-label={t('history.selectAll')}
                  data-testid="history-select-all"
                  checked={allSelected}
                  onChange={() => setSelected(allSelected ? new Set() : new Set(shown.map((r) => r.id)))}
                />
              </th>
              <th className="p-3">{t('history.table.source')}</th>
              <th className="p-3">{t('history.table.date')}</th>
              <th className="p-3">{t('history.table.stats')}</th>
              <th className="p-3">{t('history.table.audio')}</th>
              <th className="p-3">{t('history.table.profile')}</th>
              <th className="p-3">{t('history.table.transcription')}</th>
            </tr>
          </thead>
          <Rows
            shown={shown}
            empty={loading || syncing ? t('history.loading') : t('history.empty')}
            t={t}
            selected={selected}
            expanded={expanded}
            copied={copied}
            deviceOf={(r) => sourceDevice(r, me, names, t('history.deviceUnknown'))}
            selfId={self.id}
            profileOf={profileName}
            actions={actions}
          />
        </table>
      </Panel>
      {selected.size > 0 && (
        <div
          data-testid="selection-bar"
          className="fixed bottom-6 left-1/2 z-20 flex -translate-x-1/2 items-center gap-3 rounded-2xl bg-ink px-5 py-3 text-fog shadow-2xl"
        >
          <span className="text-sm">{t('history.selectedCount', { count: selected.size })}</span>
          <Button variant="ghost" className="text-fog" onClick={() => setSelected(new Set())}>
            {t('history.clearSelection')}
          </Button>
          <Button variant="secondary" data-testid="selection-bug-report" onClick={() => onOpenBugReport([...selected])}>
            {t('bugReport.cta')}
          </Button>
          <Button
            variant="danger"
            data-testid="selection-delete"
            busy={deleting}
            onClick={() => void deleteSelection()}
          >
            <Trash2 aria-hidden="true" className="h-4 w-4" />
            {t('history.deleteSelected')}
          </Button>
        </div>
      )}
      {feedbackRow && <FeedbackDialog row={feedbackRow} onClose={() => setFeedbackRow(null)} />}
    </div>
  )
}

function FiltersPopover(props: {
  t: Translate
  open: boolean
  setOpen: (on: boolean) => void
  scope: Scope
  setScope: (s: Scope) => void
  groupKey: string
  setGroupKey: (k: string) => void
  groups: { key: string; label: string }[]
  reset: () => void
}) {
  const { t, open, setOpen } = props
  const box = useRef<HTMLDivElement>(null)
  useEffect(() => {
    if (!open) return
    const onDown = (e: PointerEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpen(false)
    }
    document.addEventListener('pointerdown', onDown)
    return () => document.removeEventListener('pointerdown', onDown)
  }, [open, setOpen])
  return (
    <div ref={box} className="relative">
      <Button variant="secondary" data-testid="history-filters" onClick={() => setOpen(!open)}>
        <Filter aria-hidden="true" className="h-4 w-4" />
        {t('history.filters')}
      </Button>
      {open && (
        <div
          data-testid="history-popover"
          className="absolute right-0 z-30 mt-2 w-72 space-y-3 rounded-2xl border border-black/10 bg-white p-4 shadow-xl"
        >
          <div className="flex gap-1">
            {(['all', 'this', 'other'] as const).map((s) => (
              <button
                key={s}
                type="button"
                data-testid={`scope-${s}`}
                aria-pressed={props.scope === s}
                onClick={() => props.setScope(s)}
                className={`flex-1 rounded-lg px-2 py-1 text-xs ${props.scope === s ? 'bg-ink text-fog' : 'bg-black/5'}`}
              >
                {t(`history.filter.${s}`)}
              </button>
            ))}
          </div>
          <select
            data-testid="history-device"
            aria-label={t('history.filter.device')}
            value={props.groupKey}
            onChange={(e) => props.setGroupKey(e.target.value)}
            className="w-full rounded-lg border border-black/10 px-2 py-1 text-sm"
          >
            <option value="">{t('history.filter.devicePlaceholder')}</option>
            {props.groups.map((g) => (
              <option key={g.key} value={g.key}>
                {g.label}
              </option>
            ))}
          </select>
          <Button variant="ghost" data-testid="history-filters-reset" onClick={props.reset}>
            {t('history.filtersReset')}
          </Button>
        </div>
      )}
    </div>
  )
}

function RoundButton({
  label,
  onClick,
  children,
  testId,
}: {
  label: string
  onClick: () => void
  children: React.ReactNode
  testId?: string
}) {
  return (
    <button
      type="button"
      title={label}
      aria-label={label}
      data-testid={testId}
      onClick={onClick}
      className="rounded-full border border-black/10 bg-white p-1.5 hover:bg-black/5"
    >
      {children}
    </button>
  )
}

interface RowActions {
  toggle: (id: number) => void
  setExpanded: (id: number, on: boolean) => void
  copy: (r: HistoryRecord) => void
  copyPath: (r: HistoryRecord) => void
  email: (r: HistoryRecord) => void
  play: (r: HistoryRecord) => void
  retranscribe: (r: HistoryRecord) => void
  feedback: (r: HistoryRecord) => void
}

// A collapsed row: five lines of text and its buttons.
const ROW_ESTIMATE = 170
const OVERSCAN = 6

/** The rows near the window: a page of 200 long texts is too much to lay out at once. */
function Rows(props: {
  shown: HistoryRecord[]
  /** What an empty table says. */
  empty: string
  t: Translate
  selected: Set<number>
  expanded: number | null
  copied: string | null
  deviceOf: (r: HistoryRecord) => string
  selfId: string
  profileOf: (id: unknown) => string
  actions: RowActions
}) {
  const { shown, selfId } = props
  const { list, items, before, after, measure } = useNearItems<HTMLTableSectionElement>({
    count: shown.length,
    key: (i) => shown[i].id,
    estimate: ROW_ESTIMATE,
    overscan: OVERSCAN,
  })
  return (
    <tbody ref={list}>
      {shown.length === 0 && (
        <tr>
          <td colSpan={7} className="p-6 text-center text-slate" data-testid="history-empty">
            {props.empty}
          </td>
        </tr>
      )}
      {before > 0 && <Spacer height={before} />}
      {items.map((item) => {
        const r = shown[item.index]
        const source = (r.sync_source_device_id ?? '').trim()
        return (
          <Row
            key={r.id}
            measure={measure}
            index={item.index}
            r={r}
            t={props.t}
            selected={props.selected.has(r.id)}
            expanded={props.expanded === r.id}
            copied={props.copied === `text-${r.id}` ? 'text' : props.copied === `path-${r.id}` ? 'path' : null}
            device={props.deviceOf(r)}
            remoteAudio={r.sync_status === 'cloud' && isSynced(r) && source !== '' && source !== selfId}
            profile={props.profileOf(r.profile_id)}
            actions={props.actions}
          />
        )
      })}
      {after > 0 && <Spacer height={after} />}
    </tbody>
  )
}

function Spacer({ height }: { height: number }) {
  return (
    <tr aria-hidden="true" style={{ height }}>
      <td colSpan={7} className="p-0" />
    </tr>
  )
}

const Row = memo(function Row(props: {
  measure: (el: Element | null) => void
  index: number
  r: HistoryRecord
  t: Translate
  selected: boolean
  expanded: boolean
  copied: 'text' | 'path' | null
  device: string
  remoteAudio: boolean
  profile: string
  actions: RowActions
}) {
  const { r, t, expanded, actions, measure } = props
  const text = rowText(r)
  const report = isReport(r)
  const markdown = typeof r.report_markdown === 'string' && r.report_markdown !== '' ? r.report_markdown : null
  const expandable = longText(text) || (report && markdown !== null)
  const status = (r.sync_status ?? 'local').toLowerCase()
  const source =
    status === 'cloud'
      ? {
          icon: <Cloud className="h-3 w-3" />,
          cls: 'text-teal',
          tip: t('history.sync.cloud'),
        }
      : status === 'error'
        ? {
            icon: <AlertTriangle className="h-3 w-3" />,
            cls: 'text-amber-700',
            tip: t('history.sync.error'),
          }
        : {
            icon: <Monitor className="h-3 w-3" />,
            cls: 'text-slate',
            tip: t('history.sync.local'),
          }
  const [day, ...time] = (r.timestamp ?? '').split(' ')
  return (
    <tr
      ref={measure}
      data-index={props.index}
      aria-rowindex={props.index + 2}
      data-testid="history-row"
      data-id={r.id}
      className="border-b border-black/5 align-top"
    >
      <td className="p-3">
        <input
          type="checkbox"
          aria-label={t('history.selectRow', { id: r.id })}
          checked={props.selected}
          onChange={() => actions.toggle(r.id)}
        />
      </td>
      <td className="p-3">
        <span title={source.tip} className={`inline-flex items-center gap-1 text-xs font-medium ${source.cls}`}>
          {source.icon}
          {isSynced(r) ? 'Cloud' : 'Local'}
        </span>
        <div className="text-xs text-slate">{props.device}</div>
      </td>
      <td className="whitespace-nowrap p-3">
        <div>{day}</div>
        <div className="text-xs text-slate">{time.join(' ')}</div>
      </td>
      <td className="whitespace-nowrap p-3 text-xs">
        <div>{formatDuration(r.duration_seconds)}</div>
        <div className="text-slate">{formatLatency(r.transcription_latency_seconds)}</div>
      </td>
      <td className="p-3">
        {r.audio_path ? (
          <div className="flex gap-1">
            <RoundButton label={t('history.open')} onClick={() => actions.play(r)}>
              <Play className="h-3.5 w-3.5" />
            </RoundButton>
            <RoundButton label={t('history.retranscribe')} onClick={() => actions.retranscribe(r)}>
              <FileAudio className="h-3.5 w-3.5" />
            </RoundButton>
            <RoundButton label={t('history.copyPath')} onClick={() => actions.copyPath(r)}>
              {props.copied === 'path' ? <Check className="h-3.5 w-3.5" /> : <Copy className="h-3.5 w-3.5" />}
            </RoundButton>
          </div>
        ) : (
          <span className="text-xs text-slate">{props.remoteAudio ? t('history.audioRemote') : '-'}</span>
        )}
      </td>
      <td className="p-3 text-xs">{props.profile}</td>
      <td className="max-w-md p-3">
        {text === '' ? (
          '-'
        ) : (
          <>
            <p
              data-testid="history-text"
              onClick={() => actions.setExpanded(r.id, !expanded)}
              className={`cursor-pointer whitespace-pre-wrap ${expanded ? '' : 'line-clamp-5'}`}
            >
              {text}
            </p>
            {expanded && markdown !== null && (
              <div className="mt-2 rounded-xl border border-black/10 bg-white p-3">
                <MarkdownView text={markdown} owner={`history:${r.id}`} testId="history-report" />
              </div>
            )}
          </>
        )}
        <div className="mt-2 flex flex-wrap gap-1">
          {expandable && (
            <Button
              variant="ghost"
              data-testid="history-expand"
              className="px-2 py-1 text-xs"
              onClick={() => actions.setExpanded(r.id, !expanded)}
            >
              {t(expanded ? 'history.collapse' : 'history.expand')}
            </Button>
          )}
          <Button
            variant="ghost"
            data-testid="history-copy"
            className="px-2 py-1 text-xs"
            onClick={() => actions.copy(r)}
          >
            {props.copied === 'text' ? <Check className="h-3.5 w-3.5" /> : <Copy className="h-3.5 w-3.5" />}
            {report ? 'Copier le rapport riche' : t('history.copyTranscription')}
          </Button>
          {report && (
            <Button
              variant="ghost"
              data-testid="history-email"
              className="px-2 py-1 text-xs"
              onClick={() => actions.email(r)}
            >
              <Mail className="h-3.5 w-3.5" />
              Créer un brouillon e-mail riche
            </Button>
          )}
          <Button
            variant="ghost"
            data-testid="history-feedback"
            className="px-2 py-1 text-xs"
            onClick={() => actions.feedback(r)}
          >
            {t('feedback.cta')}
          </Button>
        </div>
      </td>
    </tr>
  )
})
