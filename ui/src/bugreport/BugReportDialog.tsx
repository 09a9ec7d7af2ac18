import { useEffect, useRef, useState, type ClipboardEvent, type DragEvent } from 'react'
import { AlertTriangle, Check, Copy, FolderOpen, X } from 'lucide-react'
import { invoke } from '../bridge'
import { classifyError } from '../errors'
import { useLanguage, useT } from '../i18n'
import { Field, INPUT_CLASS, TextInput } from '../pages/fields'
import { rowText, type HistoryRecord } from '../pages/history/model'
import { Button } from '../ui/Button'
import { Chip } from '../ui/Chip'
import { attachmentName, formatBytesShort, LISTED_ROWS, snippet, toBase64 } from './model'

const COPIED_MS = 2000

interface Attachment {
  id: number
  filename: string
  mimeType: string
  sizeBytes: number
  bytesBase64: string
  preview: string
}

type Submit =
  | { kind: 'idle' }
  | { kind: 'success'; zipPath: string; reportId: string; warnings: string[] }
  | { kind: 'error'; message: string; warnings: string[] }

export interface BugReportDialogProps {
  selectedIds: number[]
  onClose: () => void
}

const strings = (v: unknown) => (Array.isArray(v) ? v.filter((w): w is string => typeof w === 'string') : [])

export function BugReportDialog({ selectedIds, onClose }: BugReportDialogProps) {
  const t = useT()
  const language = useLanguage()
  const [title, setTitle] = useState('')
  const [description, setDescription] = useState('')
  const [attachments, setAttachments] = useState<Attachment[]>([])
  const [rows, setRows] = useState<HistoryRecord[] | null>(null)
  const [historyError, setHistoryError] = useState<string | null>(null)
  const [selected, setSelected] = useState<Set<number>>(() => new Set(selectedIds))
  const [audio, setAudio] = useState<Set<number>>(new Set())
  const [submit, setSubmit] = useState<Submit>({ kind: 'idle' })
  const [busy, setBusy] = useState(false)
  const [copied, setCopied] = useState<{ id: boolean; zip: boolean }>({
    id: false,
    zip: false,
  })
  const nextId = useRef(1)
  // Object addresses of the image previews, released when the dialog closes.
  const previews = useRef(new Set<string>())
  const timers = useRef<ReturnType<typeof setTimeout>[]>([])

  useEffect(() => {
    let live = true
    invoke<unknown>('history_list', {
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
    }).then(
      (answer) => live && setRows(Array.isArray(answer) ? (answer as HistoryRecord[]) : []),
      (e) => {
        if (!live) return
        setRows([])
        setHistoryError(classifyError(e, t).message)
      },
    )
    const shown = previews.current
    const running = timers.current
    return () => {
      live = false
      shown.forEach((p) => URL.revokeObjectURL(p))
      running.forEach(clearTimeout)
    }
    // Opening reads the history once.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [])

  const addImages = async (files: File[]) => {
    const images = files.filter((f) => f.type.startsWith('image/'))
    if (images.length === 0) return
    const now = Date.now()
    const added = await Promise.all(
      images.map(async (file, i) => {
        const preview = URL.createObjectURL(file)
        previews.current.add(preview)
        return {
          id: nextId.current++,
          filename: attachmentName(file.name, now, i + 1),
          mimeType: file.type || 'image/png',
          sizeBytes: file.size,
          bytesBase64: toBase64(new Uint8Array(await file.arrayBuffer())),
          preview,
        }
      }),
    )
    setAttachments((list) => [...list, ...added])
  }

  const onPaste = (e: ClipboardEvent<HTMLTextAreaElement>) => {
    const files: File[] = []
    for (const item of Array.from(e.clipboardData.items)) {
      if (!item.type.startsWith('image/')) continue
      const file = item.getAsFile()
      if (file) files.push(file)
    }
    if (files.length > 0) {
      e.preventDefault()
      void addImages(files)
    }
  }

  const onDrop = (e: DragEvent<HTMLDivElement>) => {
    e.preventDefault()
    void addImages(Array.from(e.dataTransfer.files))
  }

  const remove = (a: Attachment) => {
    URL.revokeObjectURL(a.preview)
    previews.current.delete(a.preview)
    setAttachments((list) => list.filter((x) => x.id !== a.id))
  }

  const listed = (rows ?? []).slice(0, LISTED_ROWS)
  const toggle = (id: number, on: boolean) => {
    setSelected((s) => {
      const next = new Set(s)
      if (on) next.add(id)
      else next.delete(id)
      return next
    })
    if (!on)
      setAudio((s) => {
        const next = new Set(s)
        next.delete(id)
        return next
      })
  }

  const canSubmit = title.trim() !== '' && description.trim() !== ''
  const send = async () => {
    setSubmit({ kind: 'idle' })
    setBusy(true)
    try {
      const bundle = await invoke<{
        zipPath?: unknown
        reportId?: unknown
        warnings?: unknown
      }>('create_bug_report_bundle', {
        input: {
          title: title.trim(),
          description: description.trim(),
          locale: language,
          selectedTranscriptions: [...selected].map((id) => ({
            id,
            includeAudio: audio.has(id),
          })),
          clipboardImages: attachments.map((a) => ({
            filename: a.filename,
            mimeType: a.mimeType,
            bytesBase64: a.bytesBase64,
            sizeBytes: a.sizeBytes,
          })),
        },
      })
      const zipPath = String(bundle?.zipPath ?? '')
      const uploaded = await invoke<{ reportId?: unknown }>('backend_upload_bug_report', {
        zipPath,
        reportId: bundle?.reportId,
        title: title.trim(),
      })
      setSubmit({
        kind: 'success',
        zipPath,
        reportId: String(uploaded?.reportId ?? ''),
        warnings: strings(bundle?.warnings),
      })
    } catch (e) {
      const report = classifyError(e, t)
      setSubmit({
        kind: 'error',
        message: report.message,
        warnings: report.hint ? [report.hint] : [],
      })
    } finally {
      setBusy(false)
    }
  }

  const copy = async (which: 'id' | 'zip', text: string) => {
    try {
      await invoke('clipboard_copy', { text })
      setCopied((c) => ({ ...c, [which]: true }))
      timers.current.push(setTimeout(() => setCopied((c) => ({ ...c, [which]: false })), COPIED_MS))
    } catch (e) {
      console.warn('Failed to copy', e)
    }
  }

  const total = attachments.reduce((n, a) => n + a.sizeBytes, 0)
  const count = [...selected].filter((id) => listed.some((r) => r.id === id)).length

  return (
    <div
      data-testid="bug-report-backdrop"
      className="fixed inset-0 z-50 flex items-center justify-center bg-ink/40 p-6"
      onPointerDown={(e) => {
        if (e.target === e.currentTarget) onClose()
      }}
    >
      <div
        role="dialog"
        aria-modal="true"
        aria-labelledby="bug-report-title"
        data-testid="bug-report"
        className="flex max-h-full w-full max-w-5xl flex-col overflow-hidden rounded-3xl border border-black/10 bg-fog shadow-2xl"
      >
        <header className="flex items-start justify-between gap-4 border-b border-black/5 px-6 py-4">
          <div className="space-y-1">
            <Chip variant="warning">{t('bugReport.cta')}</Chip>
            <h2 id="bug-report-title" className="font-title text-xl font-semibold">
              {t('bugReport.title')}
            </h2>
            <p className="text-sm text-slate">{t('bugReport.subtitle')}</p>
          </div>
          <Button variant="secondary" onClick={onClose}>
            {t('bugReport.cancel')}
          </Button>
        </header>
        <div className="grid min-h-0 flex-1 gap-4 overflow-auto p-6 md:grid-cols-2">
          <div
            data-testid="bug-report-drop"
            className="space-y-3"
            onDragOver={(e) => e.preventDefault()}
            onDrop={onDrop}
          >
            <Field label={t('bugReport.fieldTitle')}>
              <TextInput
                data-testid="bug-title"
                maxLength={120}
                value={title}
                placeholder={t('bugReport.fieldTitlePlaceholder')}
                onChange={(e) => setTitle(e.target.value)}
              />
            </Field>
            <Field label={t('bugReport.fieldDescription')}>
              <textarea
                data-testid="bug-description"
                rows={5}
                value={description}
                placeholder={t('bugReport.fieldDescriptionPlaceholder')}
                onChange={(e) => setDescription(e.target.value)}
                onPaste={onPaste}
                className={INPUT_CLASS}
              />
            </Field>
            <div
              className="space-y-2 rounded-2xl border border-dashed border-black/15 p-3"
              data-testid="bug-attachments"
            >
              <div className="flex items-baseline justify-between">
                <p className="font-medium">{t('bugReport.attachments.title')}</p>
                <p className="text-xs text-slate" data-testid="bug-attachments-count">
                  {attachments.length}{' '}
                  {t(
                    attachments.length > 1
                      ? 'bugReport.attachments.itemsPlural'
                      : 'bugReport.attachments.itemsSingular',
                  )}
                  {total > 0 && (
                    <>
                      {' '}
                      ·{' '}
                      {t('bugReport.attachments.totalSize', {
                        size: formatBytesShort(total),
                      })}
                    </>
                  )}
                </p>
              </div>
              <p className="text-xs text-slate">{t('bugReport.attachments.hint')}</p>
              {attachments.length === 0 ? (
                <p className="text-sm text-slate">{t('bugReport.attachments.empty')}</p>
              ) : (
                <ul className="grid grid-cols-2 gap-2">
                  {attachments.map((a) => (
                    <li key={a.id} data-testid="bug-attachment" className="space-y-1 rounded-xl bg-white p-2 text-xs">
                      <img src={a.preview} alt="" className="h-16 w-full rounded object-cover" />
                      <p className="truncate" data-testid="bug-attachment-name">
                        {a.filename}
                      </p>
                      <p className="text-slate">{formatBytesShort(a.sizeBytes)}</p>
                      <button type="button" className="text-red-700" onClick={() => remove(a)}>
                        {t('bugReport.attachments.remove')}
                      </button>
                    </li>
                  ))}
                </ul>
              )}
            </div>
          </div>
          <div className="space-y-3">
            <div>
              <p className="font-medium">{t('bugReport.transcriptions.title')}</p>
              <p className="text-xs text-slate">{t('bugReport.transcriptions.subtitle')}</p>
            </div>
            {rows === null && <p className="text-sm text-slate">{t('bugReport.transcriptions.loading')}</p>}
            {rows !== null && listed.length === 0 && (
              <p className="text-sm text-slate">{t('bugReport.transcriptions.emptyList')}</p>
            )}
            {historyError && <p className="text-sm text-red-700">{historyError}</p>}
            <ul className="max-h-96 space-y-2 overflow-y-auto pr-1" data-testid="bug-transcriptions">
              {listed.map((r) => {
                const on = selected.has(r.id)
                const hasAudio = typeof r.audio_path === 'string' && r.audio_path.trim() !== ''
                const text = snippet(rowText(r))
                return (
                  <li key={r.id} data-testid="bug-row" data-id={r.id} className="rounded-xl bg-white p-3 text-sm">
                    <label className="flex items-start gap-2">
                      <input
                        type="checkbox"
                        data-testid="bug-row-select"
                        checked={on}
                        onChange={(e) => toggle(r.id, e.target.checked)}
                      />
                      <span className="min-w-0 flex-1">
                        <span className="font-mono text-xs text-slate">
                          #{r.id} · {r.timestamp ?? ''}
                        </span>
                        <span className="block">{text || t('bugReport.transcriptions.empty')}</span>
                        <span className="block text-xs text-slate">
                          {t('bugReport.transcriptions.duration', {
                            seconds: typeof r.duration_seconds === 'number' ? r.duration_seconds.toFixed(1) : '-',
                          })}{' '}
                          · {r.stt_model_used || t('bugReport.transcriptions.modelUnknown')}
                        </span>
                      </span>
                    </label>
                    <label className="mt-1 flex items-center gap-2 pl-6 text-xs">
                      <input
                        type="checkbox"
                        data-testid="bug-row-audio"
                        disabled={!on || !hasAudio}
                        checked={audio.has(r.id)}
                        onChange={(e) =>
                          setAudio((s) => {
                            const next = new Set(s)
                            if (e.target.checked) next.add(r.id)
                            else next.delete(r.id)
                            return next
                          })
                        }
                      />
                      {t(
                        hasAudio
                          ? 'bugReport.transcriptions.includeAudio'
                          : 'bugReport.transcriptions.audioUnavailable',
                      )}
                    </label>
                  </li>
                )
              })}
            </ul>
            <p className="text-xs text-slate" data-testid="bug-selected-count">
              {t('bugReport.transcriptions.selectedCount', { count })}
            </p>
          </div>
        </div>
        <footer className="space-y-3 border-t border-black/5 px-6 py-4">
          {submit.kind === 'success' && (
            <div data-testid="bug-success" className="space-y-2 rounded-2xl bg-teal/10 p-4 text-sm">
              <p className="font-semibold">{t('bugReport.success')}</p>
              <p data-testid="bug-success-id">{t('bugReport.successReportId', { reportId: submit.reportId })}</p>
              <p className="break-all">{t('bugReport.successZip', { path: submit.zipPath })}</p>
              {submit.warnings.map((w) => (
                <p key={w} className="flex items-center gap-1 text-amber-800">
                  <AlertTriangle aria-hidden="true" className="h-3.5 w-3.5" />
                  {w}
                </p>
              ))}
              <div className="flex flex-wrap gap-2">
                <Button variant="secondary" onClick={() => void copy('id', submit.reportId)}>
                  {copied.id ? <Check className="h-4 w-4" /> : <Copy className="h-4 w-4" />}
                  {t(copied.id ? 'bugReport.copyReportIdDone' : 'bugReport.copyReportId')}
                </Button>
                <Button variant="secondary" onClick={() => void copy('zip', submit.zipPath)}>
                  {copied.zip ? <Check className="h-4 w-4" /> : <Copy className="h-4 w-4" />}
                  {t(copied.zip ? 'bugReport.copyZipDone' : 'bugReport.copyZip')}
                </Button>
                <Button
                  variant="secondary"
                  onClick={() =>
                    invoke('reveal_in_file_manager', {
                      path: submit.zipPath,
                    }).catch((e) => console.warn('Failed to reveal the bundle', e))
                  }
                >
                  <FolderOpen className="h-4 w-4" />
                  {t('bugReport.revealZip')}
                </Button>
              </div>
            </div>
          )}
          {submit.kind === 'error' && (
            <div data-testid="bug-error" className="space-y-1 rounded-2xl bg-red-50 p-4 text-sm text-red-700">
              <p className="flex items-center gap-1">
                <X aria-hidden="true" className="h-4 w-4" />
                {submit.message}
              </p>
              {submit.warnings.map((w) => (
                <p key={w} className="flex items-center gap-1 text-xs">
                  <AlertTriangle aria-hidden="true" className="h-3.5 w-3.5" />
                  {w}
                </p>
              ))}
            </div>
          )}
          <div className="flex items-center justify-between gap-3">
            <p className="text-xs text-slate">{t('bugReport.footerHint')}</p>
            <div className="flex gap-2">
              <Button variant="secondary" onClick={onClose}>
                {t('bugReport.cancel')}
              </Button>
              <Button data-testid="bug-submit" busy={busy} disabled={!canSubmit} onClick={() => void send()}>
                {t('bugReport.submit')}
              </Button>
            </div>
          </div>
        </footer>
      </div>
    </div>
  )
}
