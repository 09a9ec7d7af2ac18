import { useEffect, useState } from 'react'
import { getSettingsRecord, setSettingsRecord, type SettingsRecordName } from '../../bridge/commands'
import { useAutosave, type Autosave } from '../autosave'
import { errorText } from '../fields'
import { useLatest } from '../latest'

export const SECTION_SAVE_DELAY_MS = 400

export interface SettingsRecord<T extends object> extends Autosave<T> {
  loading: boolean
  /** The save's or the load's error text, as shown under the section. */
  errorMessage: string | null
}

/**
 * One record of the settings page: read once when the page appears, saved
 * 400 ms after the last change through its setter, whose answer is the
 * stored record.
 */
export function useSettingsRecord<T extends object>(
  name: SettingsRecordName,
  defaults: T,
  normalize: (value: unknown) => T,
  enabled = true,
): SettingsRecord<T> {
  const norm = useLatest(normalize)
  const record = useAutosave<T>(defaults, {
    delayMs: SECTION_SAVE_DELAY_MS,
    save: async (value) => norm.current(await setSettingsRecord(name, norm.current(value))),
  })
  const [loading, setLoading] = useState(true)
  const [loadError, setLoadError] = useState<string | null>(null)
  const { load } = record

  useEffect(() => {
    if (!enabled) return
    let live = true
    getSettingsRecord(name).then(
      (answer) => {
        if (!live) return
        load(norm.current(answer))
        setLoading(false)
      },
      (e) => {
        if (!live) return
        setLoadError(errorText(e, `Failed to load ${name} settings`))
        setLoading(false)
      },
    )
    return () => {
      live = false
    }
  }, [name, enabled, load, norm])

  const saveError = record.error ? errorText(record.error, `Failed to save ${name} settings`) : null
  return { ...record, loading, errorMessage: saveError ?? loadError }
}
