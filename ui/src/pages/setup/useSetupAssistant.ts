import { useCallback, useEffect, useState } from 'react'
import { getRuntimeStoragePaths } from '../../bridge/commands'
import { setupIncomplete, type SetupStatus } from '../../frame/useSetupStatus'
import { completionKey, readCompletion, settingsIdentity, writeCompletion, type Completion } from './completion'

export interface SetupAssistantState {
  open: boolean
  /** Every opening is a fresh dialog. */
  instance: number
  ask: () => void
  dismiss: () => void
  finish: () => void
}

/**
 * When the assistant shows: by itself while the setup is incomplete and was
 * never finished for this settings file (until dismissed, for this run), and
 * whenever asked.
 */
export function useSetupAssistant(setup: SetupStatus): SetupAssistantState {
  const [key, setKey] = useState(() => completionKey(null))
  const [resolved, setResolved] = useState(false)
  const [completion, setCompletion] = useState<Completion>(() => readCompletion(completionKey(null)))
  const [open, setOpen] = useState(false)
  const [dismissed, setDismissed] = useState(false)
  const [instance, setInstance] = useState(0)

  useEffect(() => {
    let live = true
    getRuntimeStoragePaths().then(
      (paths) => {
        if (!live) return
        const resolvedKey = completionKey(settingsIdentity(paths))
        setKey(resolvedKey)
        setCompletion(readCompletion(resolvedKey))
        setResolved(true)
      },
      // The unsuffixed key stays in use.
      () => live && setResolved(true),
    )
    return () => {
      live = false
    }
  }, [])

  const incomplete = setupIncomplete(setup)
  if (resolved && incomplete && completion.completed_at === null && !open && !dismissed) {
    setOpen(true)
    setInstance((n) => n + 1)
  }

  const ask = useCallback(() => {
    setDismissed(false)
    setOpen(true)
    setInstance((n) => n + 1)
  }, [])
  const dismiss = useCallback(() => {
    setOpen(false)
    setDismissed(true)
  }, [])
  const finish = useCallback(() => {
    const at = Date.now()
    writeCompletion(key, at)
    setCompletion({ completed_at: at, last_seen_version: 1 })
    setOpen(false)
    setDismissed(false)
  }, [key])

  return { open, instance, ask, dismiss, finish }
}
