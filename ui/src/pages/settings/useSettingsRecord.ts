import { useEffect, useState } from 'react'
import { invoke } from '../../bridge'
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
  name: 'history' | 'sync' | 'advanced' | 'recording' | 'startup',
  defaults: T,
  normalize: (value: unknown) => T,
  enabled = true,
): SettingsRecord<T> {
  const norm = useLatest(normalize)
  const record = useAutosave<T>(defaults, {
    delayMs: SECTION_SAVE_DELAY_MS,
    save: async (value) => norm.current(await invoke(`set_${name}_settings`, { settings: norm.current(value) })),
  })
  const [loading, setLoading] = useState(true)
  const [loadError, setLoadError] = useState<string | null>(null)
  const { load } = record

  useEffect(() => {
    if (!enabled) return
    let live = true
    invoke<unknown>(`get_${name}_settings`).then(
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
