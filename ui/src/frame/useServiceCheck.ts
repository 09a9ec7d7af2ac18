import { useEffect, useRef, useState } from 'react'
import { invoke, isInShell } from '../bridge'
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
  const [state, setState] = useState<ServiceState>('unknown')
  const last = useRef<{ profiles: number | null; pull: number | null }>({ profiles: null, pull: null })
  const incomplete = setupIncomplete(setup)

  useEffect(() => {
    if (!isInShell() || !setup.loaded) {
      setState('unknown')
      return
    }
    if (incomplete) {
      setState('missing')
      return
    }
    let live = true
    const check = async () => {
      setState('checking')
      try {
        await invoke('backend_health_check')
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
        void Promise.allSettled([invoke('backend_list_profiles'), invoke('backend_list_instruction_templates')])
      }
      if (due(last.current.pull)) {
        last.current.pull = now
        invoke('sync_pull').catch(() => {})
      }
    }
    void check()
    const timer = setInterval(() => void check(), SERVICE_CHECK_INTERVAL_MS)
    return () => {
      live = false
      clearInterval(timer)
    }
  }, [setup, incomplete])

  return state
}
