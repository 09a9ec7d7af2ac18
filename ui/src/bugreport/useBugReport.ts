// The bug-report dialog's data: the recent transcriptions to choose from,
// the chosen ones (with or without their audio), the pasted or dropped
// images, and the bundle that is built, uploaded, and whose id and path can
// be copied.
import { useEffect, useRef, useState } from 'react'
import { clipboardCopy, createBugReportBundle, revealInFileManager, uploadBugReport } from '../bridge/commands'
import { classifyError } from '../errors'
import { useLanguage, useT } from '../i18n'
import { listHistory, type HistoryRecord } from '../pages/history/model'
import { attachmentName, toBase64 } from './model'

const COPIED_MS = 2000
/** The transcriptions read when the dialog opens. */
const READ_ROWS = 200

export interface Attachment {
  id: number
  filename: string
  mimeType: string
  sizeBytes: number
  bytesBase64: string
  preview: string
}

export type Submit =
  | { kind: 'idle' }
  | { kind: 'success'; zipPath: string; reportId: string; warnings: string[] }
  | { kind: 'error'; message: string; warnings: string[] }

const strings = (v: unknown) => (Array.isArray(v) ? v.filter((w): w is string => typeof w === 'string') : [])

const toggled = (s: Set<number>, id: number, on: boolean) => {
  const next = new Set(s)
  if (on) next.add(id)
  else next.delete(id)
  return next
}

/** Images only, each kept with an object address for its preview, released when the dialog closes. */
export function useAttachments() {
  const [attachments, setAttachments] = useState<Attachment[]>([])
  const nextId = useRef(1)
  const previews = useRef(new Set<string>())
  useEffect(() => {
    const shown = previews.current
    return () => shown.forEach((p) => URL.revokeObjectURL(p))
  }, [])

  const add = async (files: File[]) => {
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

  const remove = (a: Attachment) => {
    URL.revokeObjectURL(a.preview)
    previews.current.delete(a.preview)
    setAttachments((list) => list.filter((x) => x.id !== a.id))
  }

  return { attachments, add, remove, total: attachments.reduce((n, a) => n + a.sizeBytes, 0) }
}

export function useBugReport(selectedIds: number[]) {
  const t = useT()
  const language = useLanguage()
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
  const timers = useRef<ReturnType<typeof setTimeout>[]>([])

  useEffect(() => {
    let live = true
    listHistory({ limit: READ_ROWS }).then(
      (listed) => live && setRows(listed),
      (e) => {
        if (!live) return
        setRows([])
        setHistoryError(classifyError(e, t).message)
      },
    )
    const running = timers.current
    return () => {
      live = false
      running.forEach(clearTimeout)
    }
    // Opening reads the history once.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [])

  /** A row let go takes its audio with it. */
  const choose = (id: number, on: boolean) => {
    setSelected((s) => toggled(s, id, on))
    if (!on) setAudio((s) => toggled(s, id, false))
  }
  const chooseAudio = (id: number, on: boolean) => setAudio((s) => toggled(s, id, on))

  const send = async (title: string, description: string, attachments: Attachment[]) => {
    setSubmit({ kind: 'idle' })
    setBusy(true)
    try {
      const bundle = await createBugReportBundle<{
        zipPath?: unknown
        reportId?: unknown
        warnings?: unknown
      }>({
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
      })
      const zipPath = String(bundle?.zipPath ?? '')
      const uploaded = await uploadBugReport<{ reportId?: unknown }>(zipPath, bundle?.reportId, title.trim())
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
      await clipboardCopy(text)
      setCopied((c) => ({ ...c, [which]: true }))
      timers.current.push(setTimeout(() => setCopied((c) => ({ ...c, [which]: false })), COPIED_MS))
    } catch (e) {
      console.warn('Failed to copy', e)
    }
  }

  const reveal = (path: string) =>
    revealInFileManager(path).catch((e) => console.warn('Failed to reveal the bundle', e))

  return { rows, historyError, selected, audio, choose, chooseAudio, submit, busy, send, copied, copy, reveal }
}
