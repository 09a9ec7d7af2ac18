import { useCallback, useEffect, useRef, useState } from 'react'
import { Pencil, RotateCcw, Trash2 } from 'lucide-react'
import {
  createInstructionTemplate,
  deleteInstructionTemplate,
  getInstructionSettings,
  listInstructionTemplates,
  setInstructionSettings,
  updateInstructionTemplate,
} from '../../bridge/commands'
import { confirmAction } from '../../confirm'
import { classifyError } from '../../errors'
import { useT, type Translate } from '../../i18n'
import { Button } from '../../ui/Button'
import { Chip } from '../../ui/Chip'
import { Panel } from '../../ui/Panel'
import { useAutosave } from '../autosave'
import { Checkbox, Field, INPUT_CLASS, PageTitle, TextInput } from '../fields'
import { useLatest } from '../latest'
import { TEMPLATES_UPDATED } from './FeedbackDialog'
import {
  cleanActiveIds,
  DEFAULT_SETTINGS,
  toggleActive,
  toSettings,
  toTemplates,
  type InstructionSettings,
  type Template,
} from './model'
import { SaveState } from '../SaveState'

export const INSTRUCTIONS_SAVE_DELAY_MS = 400

interface Form {
  id: number | null
  name: string
  content: string
}
const EMPTY_FORM: Form = { id: null, name: '', content: '' }

export function InstructionsPage() {
  const t = useT()
  const tRef = useLatest(t)
  const [templates, setTemplates] = useState<Template[] | null>(null)
  const [loadError, setLoadError] = useState<string | null>(null)
  const [form, setForm] = useState<Form>(EMPTY_FORM)
  const [formError, setFormError] = useState<string | null>(null)
  const [submitting, setSubmitting] = useState(false)
  const settings = useAutosave<InstructionSettings>(DEFAULT_SETTINGS, {
    delayMs: INSTRUCTIONS_SAVE_DELAY_MS,
    save: async (value) => toSettings(await setInstructionSettings(value)),
  })
  const { load } = settings
  const seq = useRef(0)

  const reload = useCallback(async () => {
    const mine = ++seq.current
    try {
      const [list, stored] = await Promise.all([listInstructionTemplates(), getInstructionSettings()])
      if (mine !== seq.current) return
      const listed = toTemplates(list)
      const read = toSettings(stored)
      const cleaned = cleanActiveIds(read.active_template_ids, listed)
      const next = { ...read, active_template_ids: cleaned.ids }
      if (cleaned.changed) setInstructionSettings(next).catch(() => {})
      setTemplates(listed)
      setLoadError(null)
      load(next)
    } catch (e) {
      if (mine !== seq.current) return
      const report = classifyError(e, tRef.current)
      setLoadError(report.raw.trim() !== '' ? report.message : tRef.current('instructions.errorLoad'))
      setTemplates((list) => list ?? [])
    }
  }, [load, tRef])

  useEffect(() => {
    // eslint-disable-next-line react-hooks/set-state-in-effect -- reload sets state only after its await (a known false positive of the rule: react#34905)
    void reload()
    const onUpdated = () => void reload()
    window.addEventListener(TEMPLATES_UPDATED, onUpdated)
    // Bumped when the page goes, so answers still on their way are dropped.
    const reads = seq
    return () => {
      window.removeEventListener(TEMPLATES_UPDATED, onUpdated)
      reads.current++
    }
  }, [reload])

  const active = settings.value.active_template_ids

  const submit = async () => {
    if (form.name.trim() === '') return setFormError(t('instructions.formErrorName'))
    if (form.content.trim() === '') return setFormError(t('instructions.formErrorContent'))
    setFormError(null)
    setSubmitting(true)
    try {
      if (form.id !== null)
        await updateInstructionTemplate(form.id, { name: form.name, scope: 'all', content: form.content })
      else await createInstructionTemplate({ name: form.name, scope: 'all', content: form.content })
      setForm(EMPTY_FORM)
      await reload()
    } catch (e) {
      const report = classifyError(e, t)
      setFormError(report.details || report.message)
    } finally {
      setSubmitting(false)
    }
  }

  const remove = async (id: number) => {
    try {
      await deleteInstructionTemplate(id)
    } catch (e) {
      console.warn('Failed to delete the instruction', e)
      return
    }
    await reload()
  }

  const reset = async () => {
    if (!(await confirmAction(t('instructions.resetConfirmTitle'), t('instructions.resetConfirmBody')))) return
    settings.edit({ apply_instructions: false, active_template_ids: [] })
    settings.flush()
  }

  return (
    <div data-testid="instructions-page" className="grid gap-6 md:grid-cols-[3fr_2fr]">
      <div className="space-y-4">
        <PageTitle
          title={t('instructions.title')}
          subtitle={t('instructions.subtitle')}
          aside={
            <div className="flex items-center gap-3">
              <SaveState
                testId="instructions-saved"
                saving={settings.saving}
                lastSaved={settings.lastSaved}
                savingKey="instructions.saving"
                savedKey="instructions.lastSaved"
                className="text-xs text-slate"
              />
              <Button variant="secondary" data-testid="instructions-reset" onClick={() => void reset()}>
                <RotateCcw aria-hidden="true" className="h-4 w-4" />
                {t('instructions.reset')}
              </Button>
            </div>
          }
        />
        {loadError && (
          <Chip variant="error" data-testid="instructions-error">
            {loadError}
          </Chip>
        )}
        <div className="max-h-[28rem] space-y-2 overflow-y-auto pr-1" data-testid="instructions-list">
          {templates === null ? (
            <p className="text-sm text-slate">{t('instructions.loading')}</p>
          ) : templates.length === 0 ? (
            <p className="text-sm text-slate">{t('instructions.empty')}</p>
          ) : (
            templates.map((tpl) => (
              <TemplateCard
                key={tpl.id}
                t={t}
                template={tpl}
                active={active.includes(tpl.id)}
                onActive={(on) =>
                  settings.edit({
                    active_template_ids: toggleActive(active, tpl.id, on),
                  })
                }
                onEdit={() =>
                  setForm({
                    id: tpl.id,
                    name: tpl.name,
                    content: tpl.content,
                  })
                }
                onRemove={() => void remove(tpl.id)}
              />
            ))
          )}
        </div>
      </div>
      <div className="space-y-4">
        <Panel className="space-y-3 p-5">
          <h3 className="font-semibold">{t(form.id !== null ? 'instructions.editTitle' : 'instructions.newTitle')}</h3>
          <Field label={t('instructions.nameLabel')}>
            <TextInput
              data-testid="instruction-name"
              value={form.name}
              onChange={(e) => setForm({ ...form, name: e.target.value })}
            />
          </Field>
          <Field label={t('instructions.contentLabel')}>
            <textarea
              data-testid="instruction-content"
              rows={6}
              value={form.content}
              onChange={(e) => setForm({ ...form, content: e.target.value })}
              className={INPUT_CLASS}
            />
          </Field>
          {formError && (
            <p data-testid="instruction-form-error" className="text-sm text-red-700">
              {formError}
            </p>
          )}
          <div className="flex justify-end gap-2">
            <Button variant="secondary" onClick={() => setForm(EMPTY_FORM)}>
              {t('instructions.cancel')}
            </Button>
            <Button data-testid="instruction-submit" busy={submitting} onClick={() => void submit()}>
              {t(form.id !== null ? 'instructions.submitUpdate' : 'instructions.submitCreate')}
            </Button>
          </div>
        </Panel>
        <Panel className="p-5">
          <Checkbox
            data-testid="instructions-apply"
            label={t('instructions.applyGlobal')}
            hint={t('instructions.applyHint')}
            checked={settings.value.apply_instructions}
            onChange={(e) => settings.edit({ apply_instructions: e.target.checked })}
          />
        </Panel>
      </div>
    </div>
  )
}

function TemplateCard({
  t,
  template,
  active,
  onActive,
  onEdit,
  onRemove,
}: {
  t: Translate
  template: Template
  active: boolean
  onActive: (on: boolean) => void
  onEdit: () => void
  onRemove: () => void
}) {
  return (
    <Panel className="flex items-start gap-3 p-4" data-testid="instruction-card" data-id={template.id}>
      <input
        type="checkbox"
        aria-label={template.name}
        data-testid="instruction-active"
        className="mt-1 h-4 w-4 accent-teal"
        checked={active}
        onChange={(e) => onActive(e.target.checked)}
      />
      <div className="min-w-0 flex-1">
        <p className="font-medium">{template.name}</p>
        <p className="line-clamp-3 whitespace-pre-wrap text-sm text-slate">{template.content}</p>
      </div>
      <button
        type="button"
        aria-label={t('instructions.editTitle')}
        data-testid="instruction-edit"
        onClick={onEdit}
        className="rounded-full p-1.5 hover:bg-black/5"
      >
        <Pencil aria-hidden="true" className="h-4 w-4" />
      </button>
      <button
        type="button"
        aria-label={t('bugReport.attachments.remove')}
        data-testid="instruction-delete"
        onClick={onRemove}
        className="rounded-full p-1.5 text-red-700 hover:bg-red-50"
      >
        <Trash2 aria-hidden="true" className="h-4 w-4" />
      </button>
    </Panel>
  )
}
