// What the buttons of a history row do: copy its text (rich for a report) or
// its audio path, draft a report e-mail, play or re-transcribe its audio,
// select, expand, and open the feedback dialog.
import { useEffect, useMemo, useRef, useState, type Dispatch, type SetStateAction } from 'react'
import { clipboardCopy, clipboardCopyRich, composeReportEmail, historyOpenAudio } from '../../bridge/commands'
import { classifyError } from '../../errors'
import type { Translate } from '../../i18n'
import { followAddress } from '../../site'
import { useLatest } from '../latest'
import { isReport, mailtoAddress, reportSubject, rowText, type HistoryRecord } from './model'

const COPIED_MS = 2000

export interface RowActions {
  toggle: (id: number) => void
  setExpanded: (id: number, on: boolean) => void
  copy: (r: HistoryRecord) => void
  copyPath: (r: HistoryRecord) => void
  email: (r: HistoryRecord) => void
  play: (r: HistoryRecord) => void
  retranscribe: (r: HistoryRecord) => void
  feedback: (r: HistoryRecord) => void
}

/** One set of row callbacks for the page's life: a row re-renders only when its own data changes. */
export function useRowActions(page: {
  t: Translate
  setSelected: Dispatch<SetStateAction<Set<number>>>
  setExpanded: Dispatch<SetStateAction<number | null>>
  setFeedbackRow: (r: HistoryRecord) => void
  setNotice: (text: string) => void
  setError: (text: string) => void
  onOpenTranscribe: (path: string) => void
}): { actions: RowActions; copied: string | null } {
  const [copied, setCopied] = useState<string | null>(null)
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined)
  useEffect(() => () => clearTimeout(copiedTimer.current), [])
  const latest = useLatest(page)

  const actions = useMemo<RowActions>(() => {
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
        if (isReport(r) && html.trim() !== '') await clipboardCopyRich(text, html)
        else await clipboardCopy(text)
        markCopied(`text-${r.id}`)
      } catch (e) {
        console.error('Failed to copy', e)
        latest.current.setNotice('Impossible de copier le rapport.')
      }
    }
    const copyPath = async (r: HistoryRecord) => {
      try {
        await clipboardCopy(r.audio_path)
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
        await composeReportEmail(
          subject,
          text,
          typeof r.report_html === 'string' && r.report_html !== '' ? r.report_html : null,
        )
      } catch (e) {
        console.error('Failed to compose report email', e)
        latest.current.setNotice("Impossible d'ouvrir un brouillon e-mail riche.")
        followAddress(mailtoAddress(subject, text))
      }
    }
    return {
      toggle: (id) =>
        latest.current.setSelected((s) => {
          const next = new Set(s)
          if (next.has(id)) next.delete(id)
          else next.add(id)
          return next
        }),
      setExpanded: (id, on) => latest.current.setExpanded(on ? id : null),
      copy: (r) => void copyRow(r),
      copyPath: (r) => void copyPath(r),
      email: (r) => void emailRow(r),
      play: (r) => {
        historyOpenAudio(r.audio_path).catch((e) => latest.current.setError(classifyError(e, latest.current.t).message))
      },
      retranscribe: (r) => latest.current.onOpenTranscribe(r.audio_path!),
      feedback: (r) => latest.current.setFeedbackRow(r),
    }
  }, [latest])

  return { actions, copied }
}
