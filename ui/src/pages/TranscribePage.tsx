import { useEffect, useState } from 'react'
import { Copy, FolderOpen, UploadCloud } from 'lucide-react'
import { onFileDrop, openFileDialog } from '../bridge'
import { backendTranscribeFile, clipboardCopy, historyList } from '../bridge/commands'
import { classifyError, type ErrorReport } from '../errors'
import { useT, type Translate } from '../i18n'
import { Button } from '../ui/Button'
import { Panel } from '../ui/Panel'
import { ErrorText, Field, PageTitle, Select, TextInput } from './fields'
import { profileLabel, useProfiles, type Profile } from './profiles'

export const AUDIO_EXTENSIONS = ['wav', 'mp3', 'm4a', 'flac', 'ogg', 'aac', 'wma']

/** The path's last segment after the last "/" or "\". */
export function fileName(path: string): string {
  return path.split(/[/\\]/).pop() ?? ''
}

export function firstProfileId(profiles: Profile[]): string {
  const id = profiles[0]?.id
  return typeof id === 'number' && Number.isFinite(id) ? String(id) : ''
}

/** undefined: the latest entry is not known yet (or could not be read); null: it has no profile. */
export function preselect(profiles: Profile[], latest: number | null | undefined): string | undefined {
  if (latest === undefined) return undefined
  if (latest !== null && profiles.some((p) => p.id === latest)) return String(latest)
  return firstProfileId(profiles)
}

/** What the result box shows. */
export function resultText(result: unknown, t: Translate): string {
  if (result && typeof result === 'object' && !Array.isArray(result)) {
    const text = (result as { text?: unknown }).text
    if (typeof text === 'string') return text
    if (Object.keys(result).length === 0) return JSON.stringify({ error: t('transcribe.resultEmpty') }, null, 2)
  }
  return JSON.stringify(result, null, 2) ?? String(result)
}

/** Dialogs (the bug report among them) take dropped files for themselves. */
function dialogOpen(): boolean {
  return document.querySelector('[aria-modal="true"]') !== null
}

export function TranscribePage({ initialFile }: { initialFile: string | null }) {
  const t = useT()
  const profiles = useProfiles(t)
  const [path, setPath] = useState(initialFile ?? '')
  const [name, setName] = useState(initialFile ? fileName(initialFile) : '')
  const [selected, setSelected] = useState('')
  const [latest, setLatest] = useState<number | null | undefined>(undefined)
  const [result, setResult] = useState<{ value: unknown } | null>(null)
  const [busy, setBusy] = useState(false)
  const [dragging, setDragging] = useState(false)
  const [error, setError] = useState<string | null>(null)
  const [report, setReport] = useState<ErrorReport | null>(null)

  const take = (file: string) => {
    setPath(file)
    setName(fileName(file))
    setError(null)
    setReport(null)
  }

  // A file handed over while the page already shows.
  const [handedOver, setHandedOver] = useState(initialFile)
  if (initialFile !== handedOver) {
    setHandedOver(initialFile)
    if (initialFile) {
      setPath(initialFile)
      setName(fileName(initialFile))
    }
  }

  useEffect(() => {
    historyList({ limit: 1, offset: 0 }).then(
      (rows) => {
        const first = Array.isArray(rows) ? (rows[0] as { profile_id?: unknown } | undefined) : undefined
        const id = first?.profile_id
        setLatest(typeof id === 'number' && Number.isFinite(id) ? id : null)
      },
      () => {},
    )
    return onFileDrop((paths) => {
      if (paths.length > 0 && !dialogOpen()) take(paths[0])
    })
  }, [])

  // The preselection follows the profiles and the latest transcription as they arrive.
  const preselected = profiles.loaded ? preselect(profiles.profiles, latest) : undefined
  const [preselectedBefore, setPreselectedBefore] = useState<string | undefined>(undefined)
  if (preselected !== preselectedBefore) {
    setPreselectedBefore(preselected)
    if (preselected !== undefined) setSelected(preselected)
  }

  const browse = async () => {
    try {
      const chosen = await openFileDialog({
        multiple: false,
        filters: [{ name: t('transcribe.audioLabel'), extensions: AUDIO_EXTENSIONS }],
      })
      const file = Array.isArray(chosen) ? chosen[0] : chosen
      if (typeof file === 'string' && file !== '') take(file)
    } catch (e) {
      console.error('Failed to open dialog', e)
    }
  }

  const upload = async () => {
    if (path.trim() === '') {
      setError(t('transcribe.errorNoFile'))
      return
    }
    const id = selected || firstProfileId(profiles.profiles)
    setBusy(true)
    setError(null)
    setReport(null)
    try {
      const value = await backendTranscribeFile(path, name === '' ? null : name, id === '' ? null : Number(id))
      setResult({ value })
    } catch (e) {
      setReport(classifyError(e, t))
      setResult(null)
    } finally {
      setBusy(false)
    }
  }

  const copyDetails = () => {
    if (!report) return
    const { message, hint, status, requestId, details } = report
    clipboardCopy(JSON.stringify({ message, hint, status, requestId, details }, null, 2)).catch(() => {})
  }

  return (
    <div
      data-testid="transcribe-page"
      data-dragging={dragging || undefined}
      className={`space-y-4 rounded-3xl transition ${dragging ? 'scale-[1.01] ring-4 ring-teal/60' : ''}`}
      onDragEnter={(e) => {
        e.preventDefault()
        setDragging(true)
      }}
      onDragOver={(e) => {
        e.preventDefault()
        setDragging(true)
      }}
      onDragLeave={(e) => {
        if (!e.currentTarget.contains(e.relatedTarget as Node | null)) setDragging(false)
      }}
      onDrop={(e) => {
        // The shell hands over the paths through its own file-drop event.
        e.preventDefault()
        setDragging(false)
      }}
    >
      <PageTitle
        title={
          <span className="flex items-center gap-3">
            <UploadCloud aria-hidden="true" className="h-6 w-6 text-teal" />
            {t('transcribe.title')}
          </span>
        }
        subtitle={t('transcribe.subtitle')}
      />
      <Panel className="space-y-4 p-5">
        <div className="flex gap-2">
          <TextInput
            data-testid="transcribe-path"
            value={path}
            placeholder={t('transcribe.filePlaceholder')}
            onChange={(e) => setPath(e.target.value)}
          />
          <Button
            data-testid="transcribe-browse"
            variant="secondary"
            onClick={() => void browse()}
            title={t('transcribe.audioLabel')}
          >
            <FolderOpen aria-hidden="true" className="h-4 w-4" />
          </Button>
        </div>
        <div className="grid gap-4 md:grid-cols-2">
          <Field label={t('transcribe.fileNameLabel')}>
            <TextInput
              data-testid="transcribe-name"
              value={name}
              placeholder={t('transcribe.fileNamePlaceholder')}
              onChange={(e) => setName(e.target.value)}
            />
          </Field>
          <Field label={t('transcribe.profileLabel')}>
            <Select data-testid="transcribe-profile" value={selected} onChange={(e) => setSelected(e.target.value)}>
              <option value="">{t('transcribe.profileDefault')}</option>
              {profiles.profiles.map((p) => (
                <option key={p.id} value={String(p.id)}>
                  {profileLabel(p, t)}
                </option>
              ))}
            </Select>
          </Field>
        </div>
        <ErrorText testId="transcribe-error">{error}</ErrorText>
        <Button data-testid="transcribe-upload" busy={busy} disabled={path.trim() === ''} onClick={() => void upload()}>
          {t('transcribe.upload')}
        </Button>
      </Panel>
      {report && (
        <Panel data-testid="transcribe-failure" className="space-y-2 border-red-200 bg-red-50/80 p-5">
          <p className="font-semibold text-red-700">{report.message}</p>
          <p className="text-sm text-red-800">{report.hint}</p>
          <div className="flex items-center gap-3">
            <Button variant="secondary" onClick={copyDetails}>
              <Copy aria-hidden="true" className="h-4 w-4" />
              {t('transcribe.copyDetails')}
            </Button>
            {report.requestId && (
              <span className="font-mono text-xs text-slate">
                {t('transcribe.requestId', { id: report.requestId })}
              </span>
            )}
          </div>
        </Panel>
      )}
      {result && !report && (
        <pre
          data-testid="transcribe-result"
          className="whitespace-pre-wrap break-words rounded-2xl border border-black/10 bg-white p-4 font-mono text-sm"
        >
          {resultText(result.value, t)}
        </pre>
      )}
    </div>
  )
}
