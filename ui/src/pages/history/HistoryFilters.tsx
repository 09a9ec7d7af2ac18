// The history page's filters: the search and the dates, which the core
// applies, and the scope and device group in a popover, which the page
// applies to the rows it has; each active filter shows as a chip that clears it.
import { useEffect, useRef, useState } from 'react'
import { Filter, X } from 'lucide-react'
import type { Translate } from '../../i18n'
import { Button } from '../../ui/Button'
import { Panel } from '../../ui/Panel'
import type { DeviceGroup, Scope } from './model'

export interface PageFilters {
  search: string
  startDate: string
  endDate: string
  scope: Scope
  groupKey: string
}

export const NO_FILTERS: PageFilters = { search: '', startDate: '', endDate: '', scope: 'all', groupKey: '' }

export function FilterPanel({
  t,
  filters,
  edit,
  reset,
  groups,
  group,
  onSearchNow,
}: {
  t: Translate
  filters: PageFilters
  edit: (patch: Partial<PageFilters>) => void
  reset: () => void
  groups: DeviceGroup[]
  /** The chosen group, when still listed. */
  group: DeviceGroup | null
  /** Enter in the search field: no pause. */
  onSearchNow: () => void
}) {
  const { search, startDate, endDate, scope } = filters
  const [popover, setPopover] = useState(false)
  const chips: { id: string; label: string; clear: () => void }[] = []
  if (search) chips.push({ id: 'search', label: search, clear: () => edit({ search: '' }) })
  if (startDate)
    chips.push({
      id: 'start',
      label: startDate,
      clear: () => edit({ startDate: '' }),
    })
  if (endDate) chips.push({ id: 'end', label: endDate, clear: () => edit({ endDate: '' }) })
  if (scope !== 'all')
    chips.push({
      id: 'scope',
      label: t(scope === 'this' ? 'history.filter.this' : 'history.filter.other'),
      clear: () => edit({ scope: 'all' }),
    })
  if (group)
    chips.push({
      id: 'group',
      label: group.label,
      clear: () => edit({ groupKey: '' }),
    })

  return (
    <Panel className="relative z-20 space-y-3 p-4">
      <div className="flex flex-wrap items-center gap-2">
        <input
          type="search"
          data-testid="history-search"
          placeholder={t('history.searchPlaceholder')}
          value={search}
          onChange={(e) => edit({ search: e.target.value })}
          onKeyDown={(e) => {
            if (e.key === 'Enter') onSearchNow()
          }}
          className="min-w-48 flex-1 rounded-xl border border-black/10 bg-white px-3 py-2 text-sm"
        />
        <input
          type="date"
          data-testid="history-start"
          value={startDate}
          onChange={(e) => edit({ startDate: e.target.value })}
          className="rounded-xl border border-black/10 bg-white px-3 py-2 text-sm"
        />
        <input
          type="date"
          data-testid="history-end"
          value={endDate}
          onChange={(e) => edit({ endDate: e.target.value })}
          className="rounded-xl border border-black/10 bg-white px-3 py-2 text-sm"
        />
        <FiltersPopover
          t={t}
          open={popover}
          setOpen={setPopover}
          scope={scope}
          setScope={(s) => edit({ scope: s })}
          groupKey={filters.groupKey}
          setGroupKey={(k) => edit({ groupKey: k })}
          groups={groups}
          reset={() => {
            reset()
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
