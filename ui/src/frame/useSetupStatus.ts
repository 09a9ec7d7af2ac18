import { useEffect, useState } from 'react'
import { listen } from '../bridge'
import { getBackendConfig } from '../bridge/commands'

export interface SetupStatus {
  loaded: boolean
  missingKey: boolean
  missingUrl: boolean
}

export function setupIncomplete(s: SetupStatus): boolean {
  return s.loaded && (s.missingKey || s.missingUrl)
}

/** Read at start and again on every `backend_config_updated`. */
export function useSetupStatus(): SetupStatus {
  const [status, setStatus] = useState<SetupStatus>({ loaded: false, missingKey: false, missingUrl: false })
  useEffect(() => {
    const load = () => {
      getBackendConfig<{ api_key?: unknown } | null>().then(
        (config) => {
          const key = config?.api_key
          setStatus({ loaded: true, missingKey: typeof key !== 'string' || key.trim() === '', missingUrl: false })
        },
        () => setStatus({ loaded: true, missingKey: true, missingUrl: true }),
      )
    }
    load()
    return listen('backend_config_updated', load)
  }, [])
  return status
}
