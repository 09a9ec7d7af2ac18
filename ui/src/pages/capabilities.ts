// The platform's capabilities and permission states, read at once, every
// 2.5 s while the window is visible, when it gains focus and when it becomes
// visible again.
import { useCallback, useEffect, useState } from 'react'
import { getPlatformCapabilities } from '../bridge/commands'

export interface PlatformCapabilities {
  platform?: string
  api_key_storage_mode?: string
  supports_modifier_double_tap?: boolean
  supported_double_tap_keys?: string[]
  requires_accessibility_permission?: boolean
  requires_input_monitoring_permission?: boolean
  requires_microphone_permission?: boolean
  accessibility_permission_granted?: boolean
  input_monitoring_permission_granted?: boolean
  microphone_permission_granted?: boolean
  [field: string]: unknown
}

export const CAPABILITIES_POLL_MS = 2_500

export function isMacos(caps: PlatformCapabilities | null): boolean {
  return caps?.platform === 'macos'
}

export function useCapabilities(): { caps: PlatformCapabilities | null; refresh: () => void } {
  const [caps, setCaps] = useState<PlatformCapabilities | null>(null)
  const refresh = useCallback(() => {
    getPlatformCapabilities<PlatformCapabilities>().then(
      (answer) => {
        // An unchanged answer keeps the same object, so polling re-renders nothing.
        if (answer && typeof answer === 'object')
          setCaps((prev) => (prev && JSON.stringify(prev) === JSON.stringify(answer) ? prev : answer))
      },
      () => {},
    )
  }, [])

  useEffect(() => {
    refresh()
    const timer = setInterval(() => {
      if (document.visibilityState === 'visible') refresh()
    }, CAPABILITIES_POLL_MS)
    const onVisibility = () => {
      if (document.visibilityState === 'visible') refresh()
    }
    window.addEventListener('focus', refresh)
    document.addEventListener('visibilitychange', onVisibility)
    return () => {
      clearInterval(timer)
      window.removeEventListener('focus', refresh)
      document.removeEventListener('visibilitychange', onVisibility)
    }
  }, [refresh])

  return { caps, refresh }
}
