import { useLanguage, useT, type MessageKey } from '../i18n'
import { savedTime } from './settings/model'

const LABEL = 'font-mono text-[11px] uppercase tracking-wider text-slate'

/**
 * What a page or a section says of its saves: its saving text while a save
 * runs (where it has one), else the time of the last save. A label with a
 * saving text keeps its place while empty, so the buttons beside it stay put
 * as saves come and go; one without shows only once something was saved.
 */
export function SaveState({
  saving = false,
  lastSaved,
  savingKey,
  savedKey,
  testId,
  className = LABEL,
}: {
  saving?: boolean
  lastSaved: Date | null
  savingKey?: MessageKey
  /** Takes the time as `{time}`. */
  savedKey: MessageKey
  testId?: string
  className?: string
}) {
  const t = useT()
  const language = useLanguage()
  const text =
    saving && savingKey ? t(savingKey) : lastSaved ? t(savedKey, { time: savedTime(lastSaved, language) }) : ''
  if (text === '' && !savingKey) return null
  return (
    <span data-testid={testId} className={className}>
      {text}
    </span>
  )
}
