import { useEffect, useState } from 'react'
import {
  createInstructionTemplate,
  generateFeedbackInstruction,
  getInstructionSettings,
  setInstructionSettings,
} from '../../bridge/commands'
import { classifyError, type ErrorReport } from '../../errors'
import { useT } from '../../i18n'
import { Button } from '../../ui/Button'
import { DialogHeader } from '../../ui/DialogHeader'
import { Modal } from '../../ui/Modal'
import { Field, INPUT_CLASS } from '../fields'
import type { HistoryRecord } from '../history/model'
import {
  activeAfterSave,
  collapseBlanks,
  rateState,
  readRateTimes,
  templateId,
  toSettings,
  utcDay,
  writeRateTimes,
} from './model'

/** Sent inside the interface when a template was saved from the dialog. */
export const TEMPLATES_UPDATED = 'instruction_templates_updated'
export const RETRY_COMMENT =
  'Déduis la règle à partir des différences entre le texte original et le texte corrigé attendu.'

const commentRequired = (report: ErrorReport) =>
  [report.message, report.details, report.raw].some((s) =>
    s.toLowerCase().includes('user_correction_comment is required'),
  )

export function FeedbackDialog({ row, onClose }: { row: HistoryRecord; onClose: () => void }) {
  const t = useT()
  const original = (row.transcribed_text ?? '').trim()
  const [corrected, setCorrected] = useState(original)
  const [comment, setComment] = useState('')
  const [suggestion, setSuggestion] = useState('')
  // Once generated, the suggestion stays an editable field even when cleared.
  const [suggested, setSuggested] = useState(false)
  const [title, setTitle] = useState('')
  const [error, setError] = useState<{ message: string; hint?: string } | null>(null)
  const [generating, setGenerating] = useState(false)
  const [saving, setSaving] = useState(false)
  const [rate, setRate] = useState(() => rateState(readRateTimes(Date.now()), Date.now()))

  useEffect(() => {
    const tick = () => setRate(rateState(readRateTimes(Date.now()), Date.now()))
    tick()
    const timer = setInterval(tick, 1000)
    return () => clearInterval(timer)
  }, [])

  const hasReason = comment.trim() !== '' || (corrected.trim() !== '' && corrected.trim() !== original)

  const generate = async () => {
    if (!hasReason) {
      setError({ message: t('feedback.errorContext') })
      return
    }
    const now = Date.now()
    const times = readRateTimes(now)
    const current = rateState(times, now)
    if (current.remaining === 0) {
      setRate(current)
      setError({
        message: t('feedback.rateLimit', {
          seconds: Math.ceil(current.waitMs / 1000),
        }),
      })
      return
    }
    writeRateTimes([...times, now])
    setRate(rateState([...times, now], now))
    setError(null)
    setGenerating(true)
    const call = (userCorrectionComment: string) =>
      generateFeedbackInstruction<{
        suggested_instruction_content?: unknown
        suggested_instruction_title?: unknown
      }>({
        originalTextSnippet: original === '' ? null : original,
        correctedText: corrected.trim() === '' ? null : corrected.trim(),
        userCorrectionComment,
      })
    try {
      let answer
      try {
        answer = await call(comment.trim())
      } catch (e) {
        // The service insists on a comment: one more try with a fixed one, not counted.
        if (comment.trim() !== '' || !commentRequired(classifyError(e, t))) throw e
        answer = await call(RETRY_COMMENT)
      }
      const text = (v: unknown) => (typeof v === 'string' ? v.trim() : '')
      setSuggestion(text(answer?.suggested_instruction_content))
      setTitle(text(answer?.suggested_instruction_title))
      setSuggested(true)
    } catch (e) {
      const report = classifyError(e, t)
      setError({ message: report.message, hint: report.hint })
    } finally {
      setGenerating(false)
    }
  }

  const save = async () => {
    if (suggestion.trim() === '') {
      setError({ message: t('feedback.errorSuggestion') })
      return
    }
    const name = collapseBlanks(title) || collapseBlanks(t('feedback.defaultName', { date: utcDay(new Date()) }))
    setSaving(true)
    let created: unknown
    try {
      created = await createInstructionTemplate({ name, scope: 'all', content: suggestion.trim() })
    } catch (e) {
      const report = classifyError(e, t)
      setError({ message: report.message, hint: report.hint })
      setSaving(false)
      return
    }
    const settings = await getInstructionSettings().then(toSettings, () => toSettings(null))
    await setInstructionSettings({
      apply_instructions: true,
      active_template_ids: activeAfterSave(settings.active_template_ids, templateId(created)),
    }).catch(() => {})
    window.dispatchEvent(new CustomEvent(TEMPLATES_UPDATED))
    setSaving(false)
    onClose()
  }

  return (
    <Modal open onClose={onClose} labelledBy="feedback-title">
      <div data-testid="feedback-dialog" className="space-y-4">
        <DialogHeader
          titleId="feedback-title"
          pill={t('feedback.cta')}
          pillVariant="success"
          title={t('feedback.title')}
          subtitle={t('feedback.subtitle')}
          closeLabel={t('feedback.cancel')}
          onClose={onClose}
          className="gap-3"
        />
        {original !== '' && (
          <Field label={t('history.table.transcription')}>
            <textarea readOnly value={original} rows={3} className={INPUT_CLASS} />
          </Field>
        )}
        <Field label={t('feedback.snippet.label')}>
          <textarea
            data-testid="feedback-corrected"
            value={corrected}
            placeholder={t('feedback.snippet.placeholder')}
            onChange={(e) => setCorrected(e.target.value)}
            rows={3}
            className={INPUT_CLASS}
          />
        </Field>
        <Field label={t('feedback.comment.label')}>
          <textarea
            data-testid="feedback-comment"
            value={comment}
            placeholder={t('feedback.comment.placeholder')}
            onChange={(e) => setComment(e.target.value)}
            rows={2}
            className={INPUT_CLASS}
          />
        </Field>
        {suggested && (
          <Field label={t('feedback.suggestion.label')} hint={t('feedback.hint')}>
            <textarea
              data-testid="feedback-suggestion"
              value={suggestion}
              onChange={(e) => setSuggestion(e.target.value)}
              rows={4}
              className={INPUT_CLASS}
            />
          </Field>
        )}
        {error && (
          <div data-testid="feedback-error" className="rounded-xl bg-red-50 p-3 text-sm text-red-700">
            <p>{error.message}</p>
            {error.hint && <p className="text-xs">{error.hint}</p>}
          </div>
        )}
        <div className="flex justify-end gap-2">
          <Button
            variant="secondary"
            data-testid="feedback-generate"
            data-remaining={rate.remaining}
            busy={generating}
            disabled={!hasReason || rate.remaining === 0}
            onClick={() => void generate()}
          >
            {t(suggested ? 'feedback.regenerate' : 'feedback.generate')}
          </Button>
          <Button
            data-testid="feedback-save"
            busy={saving}
            disabled={suggestion.trim() === ''}
            onClick={() => void save()}
          >
            {t('feedback.save')}
          </Button>
        </div>
        {rate.remaining === 0 && (
          <p data-testid="feedback-wait" className="text-xs text-slate">
            {t('feedback.rateLimit', {
              seconds: Math.ceil(rate.waitMs / 1000),
            })}
          </p>
        )}
      </div>
    </Modal>
  )
}
