import { useState, type ClipboardEvent, type DragEvent } from 'react'
import { AlertTriangle, Check, Copy, FolderOpen, X } from 'lucide-react'
import { useT, type Translate } from '../i18n'
import { Field, INPUT_CLASS, TextInput } from '../pages/fields'
import { rowText } from '../pages/history/model'
import { Button } from '../ui/Button'
import { DialogHeader } from '../ui/DialogHeader'
import { formatBytesShort, LISTED_ROWS, snippet } from './model'
import { useAttachments, useBugReport, type Attachment } from './useBugReport'

export interface BugReportDialogProps {
  selectedIds: number[]
  onClose: () => void
}

export function BugReportDialog({ selectedIds, onClose }: BugReportDialogProps) {
  const t = useT()
  const [title, setTitle] = useState('')
  const [description, setDescription] = useState('')
  const images = useAttachments()
  const report = useBugReport(selectedIds)

  const onPaste = (e: ClipboardEvent<HTMLTextAreaElement>) => {
    const files: File[] = []
    for (const item of Array.from(e.clipboardData.items)) {
      if (!item.type.startsWith('image/')) continue
      const file = item.getAsFile()
      if (file) files.push(file)
    }
    if (files.length > 0) {
      e.preventDefault()
      void images.add(files)
    }
  }

  const onDrop = (e: DragEvent<HTMLDivElement>) => {
    e.preventDefault()
    void images.add(Array.from(e.dataTransfer.files))
  }

  const canSubmit = title.trim() !== '' && description.trim() !== ''
  const { submit } = report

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
        <DialogHeader
          titleId="bug-report-title"
          pill={t('bugReport.cta')}
          pillVariant="warning"
          title={t('bugReport.title')}
          subtitle={t('bugReport.subtitle')}
          closeLabel={t('bugReport.cancel')}
          onClose={onClose}
          className="gap-4 border-b border-black/5 px-6 py-4"
        />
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
            <Attachments t={t} attachments={images.attachments} total={images.total} remove={images.remove} />
          </div>
          <Transcriptions t={t} report={report} />
        </div>
        <footer className="space-y-3 border-t border-black/5 px-6 py-4">
          {submit.kind === 'success' && <Success t={t} report={report} submit={submit} />}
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
              <Button
                data-testid="bug-submit"
                busy={report.busy}
                disabled={!canSubmit}
                onClick={() => void report.send(title, description, images.attachments)}
              >
                {t('bugReport.submit')}
              </Button>
            </div>
          </div>
        </footer>
      </div>
    </div>
  )
}

type Report = ReturnType<typeof useBugReport>

function Attachments({
  t,
  attachments,
  total,
  remove,
}: {
  t: Translate
  attachments: Attachment[]
  total: number
  remove: (a: Attachment) => void
}) {
  return (
    <div className="space-y-2 rounded-2xl border border-dashed border-black/15 p-3" data-testid="bug-attachments">
      <div className="flex items-baseline justify-between">
        <p className="font-medium">{t('bugReport.attachments.title')}</p>
        <p className="text-xs text-slate" data-testid="bug-attachments-count">
          {attachments.length}{' '}
          {t(attachments.length > 1 ? 'bugReport.attachments.itemsPlural' : 'bugReport.attachments.itemsSingular')}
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
  )
}

function Transcriptions({ t, report }: { t: Translate; report: Report }) {
  const { rows, historyError, selected, audio } = report
  const listed = (rows ?? []).slice(0, LISTED_ROWS)
  const count = [...selected].filter((id) => listed.some((r) => r.id === id)).length
  return (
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
                  onChange={(e) => report.choose(r.id, e.target.checked)}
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
                  onChange={(e) => report.chooseAudio(r.id, e.target.checked)}
                />
                {t(hasAudio ? 'bugReport.transcriptions.includeAudio' : 'bugReport.transcriptions.audioUnavailable')}
              </label>
            </li>
          )
        })}
      </ul>
      <p className="text-xs text-slate" data-testid="bug-selected-count">
        {t('bugReport.transcriptions.selectedCount', { count })}
      </p>
    </div>
  )
}

function Success({
  t,
  report,
  submit,
}: {
  t: Translate
  report: Report
  submit: { zipPath: string; reportId: string; warnings: string[] }
}) {
  const { copied, copy } = report
  return (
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
        <Button variant="secondary" onClick={() => report.reveal(submit.zipPath)}>
          <FolderOpen className="h-4 w-4" />
          {t('bugReport.revealZip')}
        </Button>
      </div>
    </div>
  )
}
