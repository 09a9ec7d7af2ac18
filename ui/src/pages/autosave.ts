// Saving a record by itself a short pause after the user's last change, one
// save at a time, without ever losing an edit: an answer replaces the local
// copy only when nothing changed while it was on its way, and a reload never
// overwrites the fields edited since the last save.
import { useCallback, useEffect, useRef, useState } from 'react'
import { useLatest } from './latest'

export interface AutosaveOptions<T extends object> {
  /** Pause after the last change, in ms. */
  delayMs: number
  /** Sends the record; resolves with the stored record (undefined: as sent). */
  save: (value: T) => Promise<T | void>
  /** Whether the local copy needs a save at all (default: any edit does). */
  unsaved?: (local: T, stored: T) => boolean
}

export interface Autosave<T extends object> {
  value: T
  /** Marks the section changed and schedules its save. */
  edit: (patch: Partial<T>) => void
  /** A record read from the core: taken, except the fields edited since the last save. */
  load: (stored: T) => void
  /** Saves now what is pending (reset buttons, leaving the page). */
  flush: () => void
  saving: boolean
  lastSaved: Date | null
  error: unknown
  /** Resolves once no save is running or pending (tests, chained actions). */
  idle: () => Promise<void>
}

function pick<T extends object>(source: T, keys: Set<keyof T>): Partial<T> {
  const out: Partial<T> = {}
  for (const k of keys) out[k] = source[k]
  return out
}

export function useAutosave<T extends object>(initial: T, options: AutosaveOptions<T>): Autosave<T> {
  const [value, setValue] = useState(initial)
  const [saving, setSaving] = useState(false)
  const [lastSaved, setLastSaved] = useState<Date | null>(null)
  const [error, setError] = useState<unknown>(null)

  const opts = useLatest(options)
  const local = useRef(initial)
  const stored = useRef(initial)
  // Fields edited and not yet confirmed by a finished save.
  const dirty = useRef(new Set<keyof T>())
  // Fields edited while the running save was on its way.
  const editedDuringSave = useRef(new Set<keyof T>())
  const running = useRef<Promise<void> | null>(null)
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined)
  const mounted = useRef(true)

  const show = useCallback((next: T) => {
    local.current = next
    if (mounted.current) setValue(next)
  }, [])

  // Named so that a save can start the next one when it ends.
  const start = useCallback(
    function start(): void {
      clearTimeout(timer.current)
      timer.current = undefined
      if (running.current) return // the running save sends the newer values when it ends
      const check = opts.current.unsaved
      const needsSave = dirty.current.size > 0 && (check ? check(local.current, stored.current) : true)
      if (!needsSave) {
        dirty.current.clear()
        return
      }
      const sent = local.current
      editedDuringSave.current = new Set()
      if (mounted.current) setSaving(true)
      const run = (async () => {
        try {
          const answer = await opts.current.save(sent)
          const confirmed = (answer ?? sent) as T
          stored.current = confirmed
          const newer = editedDuringSave.current
          dirty.current = new Set(newer)
          show({ ...confirmed, ...pick(local.current, newer) })
          if (mounted.current) {
            setLastSaved(new Date())
            setError(null)
          }
        } catch (e) {
          // The local copy stays, so the user's input is kept; the next change retries.
          if (mounted.current) setError(e)
          const newer = editedDuringSave.current.size > 0
          editedDuringSave.current = new Set()
          running.current = null
          if (mounted.current) setSaving(false)
          // Edits typed while this save was failing are still worth one try.
          if (newer && timer.current === undefined) start()
          return
        }
        editedDuringSave.current = new Set()
        running.current = null
        if (mounted.current) setSaving(false)
        // Edits made during the save go next, once their own pause is over.
        if (dirty.current.size > 0 && timer.current === undefined) start()
      })()
      running.current = run
    },
    [opts, show],
  )

  const edit = useCallback(
    (patch: Partial<T>) => {
      const next = { ...local.current, ...patch }
      for (const k of Object.keys(patch) as (keyof T)[]) {
        dirty.current.add(k)
        if (running.current) editedDuringSave.current.add(k)
      }
      show(next)
      clearTimeout(timer.current)
      timer.current = setTimeout(start, opts.current.delayMs)
    },
    [opts, show, start],
  )

  const load = useCallback(
    (record: T) => {
      stored.current = record
      show({ ...record, ...pick(local.current, dirty.current) })
    },
    [show],
  )

  const idle = useCallback(async () => {
    while (running.current) await running.current
  }, [])

  useEffect(() => {
    mounted.current = true
    return () => {
      mounted.current = false
      // Leaving the page (switching tabs) sends a pending save at once.
      if (timer.current !== undefined) start()
    }
  }, [start])

  return { value, edit, load, flush: start, saving, lastSaved, error, idle }
}
