// The history table: a header that selects all, then only the rows near the
// window, each a memoised row that re-renders when its own data changes.
import { memo, useEffect, useRef, type Dispatch, type SetStateAction } from 'react'
import { AlertTriangle, Check, Cloud, Copy, FileAudio, Mail, Monitor, Play } from 'lucide-react'
import type { Translate } from '../../i18n'
import { MarkdownView } from '../../markdown/MarkdownView'
import { Button } from '../../ui/Button'
import { Panel } from '../../ui/Panel'
import { useNearItems } from '../../ui/nearItems'
import { formatDuration, formatLatency, isReport, isSynced, rowText, type HistoryRecord } from './model'
import type { RowActions } from './rowActions'

const longText = (text: string) => text.length > 180 || text.includes('\n')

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

type RowsProps = Parameters<typeof Rows>[0]

export function HistoryTable({
  setSelected,
  ...rows
}: RowsProps & { setSelected: Dispatch<SetStateAction<Set<number>>> }) {
  const { t, shown, selected } = rows
  const allSelected = shown.length > 0 && shown.every((r) => selected.has(r.id))
  const someSelected = !allSelected && shown.some((r) => selected.has(r.id))
  const headerBox = useRef<HTMLInputElement>(null)
  useEffect(() => {
    if (headerBox.current) headerBox.current.indeterminate = someSelected
  }, [someSelected])
  return (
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
        <Rows {...rows} />
      </table>
    </Panel>
  )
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
