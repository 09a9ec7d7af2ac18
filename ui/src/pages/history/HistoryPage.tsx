import { useLayoutEffect, useMemo, useRef, useState } from 'react'
import { RefreshCw, Trash2 } from 'lucide-react'
import { confirmAction } from '../../confirm'
import { useT, type Translate } from '../../i18n'
import { Button } from '../../ui/Button'
import { PageTitle } from '../fields'
import { FeedbackDialog } from '../instructions/FeedbackDialog'
import { profileLabel, useProfiles } from '../profiles'
import { FilterPanel, NO_FILTERS, type PageFilters } from './HistoryFilters'
import { HistoryTable } from './HistoryRows'
import { deviceGroups, deviceNames, filterRows, isSynced, sourceDevice, type HistoryRecord } from './model'
import { useRowActions } from './rowActions'
import { useHistory } from './useHistory'

export interface HistoryPageProps {
  onOpenTranscribe: (path: string) => void
  onOpenBugReport: (ids: number[]) => void
}

export function HistoryPage({ onOpenTranscribe, onOpenBugReport }: HistoryPageProps) {
  const t = useT()
  const [filters, setFilters] = useState<PageFilters>(NO_FILTERS)
  const edit = (patch: Partial<PageFilters>) => setFilters((f) => ({ ...f, ...patch }))
  const { startDate, endDate, search, scope, groupKey } = filters
  const history = useHistory({ startDate, endDate, search })
  const { rows, self, devices } = history
  const [notice, setNotice] = useState<string | null>(null)
  const [selected, setSelected] = useState<Set<number>>(new Set())
  const [expanded, setExpanded] = useState<number | null>(null)
  const [feedbackRow, setFeedbackRow] = useState<HistoryRecord | null>(null)
  const profiles = useProfiles(t)
  const { actions, copied } = useRowActions({
    t,
    setSelected,
    setExpanded,
    setFeedbackRow,
    setNotice,
    setError: history.setLoadError,
    onOpenTranscribe,
  })

  const selfLabel = self.label || t('history.deviceThis')
  const me = useMemo(() => ({ id: self.id, label: selfLabel }), [self.id, selfLabel])
  const names = useMemo(() => deviceNames(devices, me), [devices, me])
  const groups = useMemo(() => deviceGroups(devices, me), [devices, me])
  const group = groups.find((g) => g.key === groupKey) ?? null
  // A device group that is no longer listed is let go.
  if (groupKey !== '' && !group) edit({ groupKey: '' })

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

  const deleteSelection = async () => {
    if (history.deleting || selected.size === 0) return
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
    const failed = await history.remove(chosen, cloud)
    if (failed === null) return
    if (failed.length > 0) {
      setNotice(t('history.deleteCloudPartial', { count: failed.length }))
      setSelected(new Set(failed))
    } else {
      setNotice(null)
      setSelected(new Set())
    }
  }

  const profileName = (id: unknown) => {
    if (typeof id !== 'number') return t('history.profileDefault')
    const p = profiles.profiles.find((x) => x.id === id)
    return p && typeof p.name === 'string' && p.name.trim() !== ''
      ? profileLabel(p, t)
      : t('history.profileFallback', { id })
  }

  const errors = [history.loadError, history.syncError].filter((e): e is string => !!e)
  return (
    <div data-testid="history-page" className="space-y-4">
      <div className="flex flex-wrap items-end justify-between gap-4">
        <PageTitle title={t('history.title')} subtitle={t('history.subtitle')} />
        <Button
          variant="secondary"
          data-testid="history-refresh"
          busy={history.loading || history.syncing}
          onClick={history.refresh}
        >
          <RefreshCw aria-hidden="true" className="h-4 w-4" />
          {t('history.refresh')}
        </Button>
      </div>
      <FilterPanel
        t={t}
        filters={filters}
        edit={edit}
        reset={() => setFilters(NO_FILTERS)}
        groups={groups}
        group={group}
        onSearchNow={() => void history.fetchRows()}
      />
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
      <HistoryTable
        shown={shown}
        empty={history.loading || history.syncing ? t('history.loading') : t('history.empty')}
        t={t}
        selected={selected}
        setSelected={setSelected}
        expanded={expanded}
        copied={copied}
        deviceOf={(r) => sourceDevice(r, me, names, t('history.deviceUnknown'))}
        selfId={self.id}
        profileOf={profileName}
        actions={actions}
      />
      {selected.size > 0 && (
        <SelectionBar
          t={t}
          count={selected.size}
          deleting={history.deleting}
          onClear={() => setSelected(new Set())}
          onBugReport={() => onOpenBugReport([...selected])}
          onDelete={() => void deleteSelection()}
        />
      )}
      {feedbackRow && <FeedbackDialog row={feedbackRow} onClose={() => setFeedbackRow(null)} />}
    </div>
  )
}

function SelectionBar(props: {
  t: Translate
  count: number
  deleting: boolean
  onClear: () => void
  onBugReport: () => void
  onDelete: () => void
}) {
  const { t } = props
  // The bar floats over the end of the page: the page keeps as much room
  // after the list as the bar takes at the window's bottom, however high its
  // labels make it, so the last row can be scrolled out from under it.
  const bar = useRef<HTMLDivElement>(null)
  const [room, setRoom] = useState(0)
  useLayoutEffect(() => {
    const el = bar.current
    if (!el) return
    const measure = () => setRoom(Math.ceil(window.innerHeight - el.getBoundingClientRect().top))
    measure()
    if (typeof ResizeObserver === 'undefined') return
    const watch = new ResizeObserver(measure)
    watch.observe(el)
    return () => watch.disconnect()
  }, [])
  return (
    <>
      <div aria-hidden="true" data-testid="selection-room" style={{ height: room }} />
      {/* Centred across the whole width: centred from the middle (left 50%), a
          fixed box gets only half the window and its labels wrap. */}
      <div
        ref={bar}
        data-testid="selection-bar"
        className="fixed inset-x-0 bottom-6 z-20 mx-auto flex w-fit max-w-[calc(100%-2rem)] items-center gap-3 rounded-2xl bg-ink px-5 py-3 text-fog shadow-2xl"
      >
        <span className="text-sm">{t('history.selectedCount', { count: props.count })}</span>
        {/* Important: the ghost variant's own ink colour would win, ink on ink. */}
        <Button variant="ghost" data-testid="selection-clear" className="text-fog!" onClick={props.onClear}>
          {t('history.clearSelection')}
        </Button>
        <Button variant="secondary" data-testid="selection-bug-report" onClick={props.onBugReport}>
          {t('bugReport.cta')}
        </Button>
        <Button variant="danger" data-testid="selection-delete" busy={props.deleting} onClick={props.onDelete}>
          <Trash2 aria-hidden="true" className="h-4 w-4" />
          {t('history.deleteSelected')}
        </Button>
      </div>
    </>
  )
}
