import { memo, useEffect, useState } from 'react'
import { X } from 'lucide-react'
import { useT, type Translate } from '../i18n'
import { MarkdownView } from '../markdown/MarkdownView'
import { Button } from '../ui/Button'
import { Chip } from '../ui/Chip'
import { Modal } from '../ui/Modal'
import { useNearItems } from '../ui/nearItems'
import { updates, useUpdates, type NotesList } from './controller'
import { filterNotes, type ReleaseNote } from './model'

// A filter keystroke re-renders the list, not the notes that stay in it.
const NoteCard = memo(function NoteCard({
  note,
  t,
  highlight,
  owner,
  index,
  count,
  measure,
}: {
  note: ReleaseNote
  t: Translate
  highlight: boolean
  owner: string
  index: number
  count: number
  measure: (el: Element | null) => void
}) {
  return (
    <article
      ref={measure}
      data-index={index}
      aria-posinset={index + 1}
      aria-setsize={count}
      data-testid="release-note"
      data-version={note.version}
      className={`rounded-2xl border p-4 ${highlight ? 'border-teal/40 bg-teal/5' : 'border-black/10 bg-white/70'}`}
    >
      <header className="mb-1 flex items-baseline justify-between gap-3">
        <h3 className="font-semibold">{note.title ?? t('updates.modal.versionTitle', { version: note.version })}</h3>
        {note.date && <span className="text-xs text-slate">{note.date}</span>}
      </header>
      <MarkdownView text={note.body} tags owner={owner} />
    </article>
  )
})

function NotesSection({
  t,
  kind,
  list,
  notes,
  filter,
  highlight,
  onRetry,
}: {
  t: Translate
  kind: 'app' | 'backend'
  list: NotesList
  notes: ReleaseNote[]
  filter: string
  highlight: boolean
  onRetry: () => void
}) {
  if (list.status === 'loading' || list.status === 'idle')
    return <p className="text-sm text-slate">{t('updates.modal.loading')}</p>
  if (notes.length === 0) {
    if (list.error)
      return (
        <div className="flex items-center gap-3 text-sm text-slate">
          {t('updates.modal.unavailable')}
          <Button variant="secondary" data-testid="notes-retry" onClick={onRetry}>
            {t('updates.modal.retry')}
          </Button>
        </div>
      )
    return <p className="text-sm text-slate">{t('updates.modal.empty')}</p>
  }
  const shown = filterNotes(notes, filter)
  if (shown.length === 0) return <p className="text-sm text-slate">{t('updates.modal.noMatch')}</p>
  return <NoteList t={t} kind={kind} shown={shown} highlight={highlight} />
}

// A note of a few list items; the list scrolls inside the dialog.
const NOTE_ESTIMATE = 140
const NOTE_GAP = 12
const dialogOf = (el: HTMLElement) => el.closest<HTMLElement>('[role="dialog"]')

function NoteList({
  t,
  kind,
  shown,
  highlight,
}: {
  t: Translate
  kind: 'app' | 'backend'
  shown: ReleaseNote[]
  highlight: boolean
}) {
  const noteKey = (n: ReleaseNote) => `${n.version}-${n.path}`
  const { list, items, before, after, measure } = useNearItems<HTMLDivElement>({
    count: shown.length,
    key: (i) => noteKey(shown[i]),
    estimate: NOTE_ESTIMATE,
    overscan: 4,
    gap: NOTE_GAP,
    scroller: dialogOf,
  })
  return (
    <div ref={list} className="space-y-3" style={{ paddingTop: before, paddingBottom: after }}>
      {items.map((item) => {
        const n = shown[item.index]
        return (
          <NoteCard
            key={noteKey(n)}
            note={n}
            t={t}
            highlight={highlight}
            owner={`${kind}:${noteKey(n)}`}
            index={item.index}
            count={shown.length}
            measure={measure}
          />
        )
      })}
    </div>
  )
}

export function ReleaseNotesDialog() {
  const t = useT()
  const state = useUpdates()
  const mode = state.dialog
  const [filter, setFilter] = useState('')
  const [tab, setTab] = useState<'app' | 'backend'>(mode === 'backend-history' ? 'backend' : 'app')

  // Each opening starts unfiltered, on the tab of the list it was opened for.
  const [modeBefore, setModeBefore] = useState(mode)
  if (mode !== modeBefore) {
    setModeBefore(mode)
    setFilter('')
    if (mode === 'history') setTab('app')
    if (mode === 'backend-history') setTab('backend')
  }
  useEffect(() => {
    if (mode === 'history' || mode === 'backend-history') {
      if (tab === 'backend') void updates.loadNotes('backend', mode === 'backend-history')
      else void updates.loadNotes('app')
    }
    if (mode === 'updates') void updates.loadNotes('app')
  }, [mode, tab])

  const close = () => updates.closeDialog()
  const search = (
    <input
      type="search"
      data-testid="notes-filter"
      aria-label={t('updates.modal.searchAria')}
      placeholder={t('updates.modal.searchPlaceholder')}
      value={filter}
      onChange={(e) => setFilter(e.target.value)}
      className="w-full rounded-xl border border-black/10 bg-white px-3 py-2 text-sm"
    />
  )
  const info = state.info
  return (
    <Modal open={mode !== null} onClose={close} labelledBy="release-notes-title" className="max-w-3xl">
      <div data-testid="release-notes" data-mode={mode ?? ''} className="space-y-4">
        <div className="flex justify-end">
          <button
            type="button"
            aria-label={t('updates.modal.close')}
            onClick={close}
            className="rounded-full p-1 hover:bg-black/5"
          >
            <X aria-hidden="true" className="h-4 w-4" />
          </button>
        </div>
        {mode === 'updates' ? (
          <>
            <Chip variant="success">{t('updates.modal.pill')}</Chip>
            <h2 id="release-notes-title" className="font-title text-2xl font-semibold">
              {t('updates.modal.title')}
            </h2>
            <p className="text-sm text-slate">
              {t('updates.modal.subtitle', {
                current: state.current,
                latest: info?.version ?? '-',
              })}
            </p>
            {search}
            <h3 className="text-sm font-semibold uppercase tracking-wide text-slate">{t('updates.modal.newSince')}</h3>
            <NotesSection
              t={t}
              kind="app"
              list={state.appNotes}
              notes={updates.newNotes()}
              filter={filter}
              highlight
              onRetry={() => void updates.loadNotes('app', true)}
            />
            <div className="flex justify-end gap-2">
              <Button variant="secondary" data-testid="updates-dismiss" onClick={() => updates.dismiss()}>
                {t('updates.modal.dismiss')}
              </Button>
              <Button data-testid="updates-install" onClick={() => void updates.install()}>
                {t('updates.modal.install')}
              </Button>
            </div>
          </>
        ) : (
          <>
            <div role="tablist" aria-label={t('updates.modal.tabsLabel')} className="flex gap-1">
              {(['app', 'backend'] as const).map((id) => (
                <button
                  key={id}
                  type="button"
                  role="tab"
                  aria-selected={tab === id}
                  data-testid={`notes-tab-${id}`}
                  onClick={() => setTab(id)}
                  className={`rounded-xl px-3 py-1.5 text-sm ${tab === id ? 'bg-ink text-fog' : 'hover:bg-black/5'}`}
                >
                  {t(id === 'app' ? 'updates.modal.tabsApp' : 'updates.modal.tabsBackend')}
                </button>
              ))}
            </div>
            <Chip variant="info">{t(tab === 'app' ? 'updates.history.pill' : 'updates.backend.pill')}</Chip>
            <h2 id="release-notes-title" className="font-title text-2xl font-semibold">
              {t(tab === 'app' ? 'updates.history.title' : 'updates.backend.title')}
            </h2>
            <p className="text-sm text-slate">
              {tab === 'app'
                ? t('updates.history.subtitle', { current: state.current })
                : t('updates.backend.subtitle')}
            </p>
            {search}
            {tab === 'app' && (
              <h3 className="text-sm font-semibold uppercase tracking-wide text-slate">
                {t('updates.modal.fullHistory')}
              </h3>
            )}
            <NotesSection
              t={t}
              kind={tab}
              list={tab === 'app' ? state.appNotes : state.backendNotes}
              notes={(tab === 'app' ? state.appNotes : state.backendNotes).notes}
              filter={filter}
              highlight={false}
              onRetry={() => void updates.loadNotes(tab, true)}
            />
            <div className="flex justify-end">
              <Button variant="secondary" onClick={close}>
                {t('updates.modal.close')}
              </Button>
            </div>
          </>
        )}
      </div>
    </Modal>
  )
}
