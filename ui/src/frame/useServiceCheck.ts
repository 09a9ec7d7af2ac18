import { useEffect, useRef, useState } from 'react'
import { isInShell } from '../bridge'
import { backendHealthCheck, backendListProfiles, listInstructionTemplates, syncPull } from '../bridge/commands'
import { setupIncomplete, type SetupStatus } from './useSetupStatus'

export type ServiceState = 'unknown' | 'missing' | 'checking' | 'ok' | 'error'

export const SERVICE_CHECK_INTERVAL_MS = 30_000
/** Profiles, templates and the cloud history are refreshed at most this often. */
export const REFRESH_AFTER_MS = 300_000

/**
 * The health poll: at once and every 30 s, restarted whenever the setup
 * status is read again (a saved configuration is checked at once). It waits
 * for the first reading, so that a missing key never lets a call through.
 */
export function useServiceCheck(setup: SetupStatus): ServiceState {
  // A poll's result belongs to the setup reading it was started for; a new
  // reading restarts the poll, so until it reports the service is 'checking'.
  const [polled, setPolled] = useState<{ setup: SetupStatus; state: ServiceState } | null>(null)
  const last = useRef<{ profiles: number | null; pull: number | null }>({ profiles: null, pull: null })
  const incomplete = setupIncomplete(setup)

  const polling = isInShell() && setup.loaded && !incomplete

  useEffect(() => {
    if (!polling) return
    let live = true
    const setState = (state: ServiceState) => setPolled({ setup, state })
    const check = async () => {
      setState('checking')
      try {
        await backendHealthCheck()
      } catch {
        if (live) setState('error')
        return
      }
      if (!live) return
      setState('ok')
      const now = Date.now()
      const due = (at: number | null) => at === null || now - at > REFRESH_AFTER_MS
      if (due(last.current.profiles)) {
        last.current.profiles = now
        void Promise.allSettled([backendListProfiles(), listInstructionTemplates()])
      }
      if (due(last.current.pull)) {
        last.current.pull = now
        syncPull().catch(() => {})
      }
    }
    void check()
    const timer = setInterval(() => void check(), SERVICE_CHECK_INTERVAL_MS)
    return () => {
      live = false
      clearInterval(timer)
    }
  }, [setup, polling])

  if (!isInShell() || !setup.loaded) return 'unknown'
  if (incomplete) return 'missing'
  return polled?.setup === setup ? polled.state : 'checking'
}
