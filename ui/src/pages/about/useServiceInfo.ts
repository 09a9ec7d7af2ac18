// What the About page shows of the service: the client's name and key expiry,
// and the service's version, build and status, each read when the page
// appears (the version again on retry).
import { useCallback, useEffect, useRef, useState } from 'react'
import { backendGetClientInfo, backendGetVersion } from '../../bridge/commands'
import type { MessageKey, Translate } from '../../i18n'
import type { ChipVariant } from '../../ui/Chip'
import { keyExpiryText } from '../../updates/model'

interface Loaded<T> {
  loading: boolean
  value: T | null
  error: string | null
}

const errorText = (e: unknown, fallback: string) => {
  const text = typeof e === 'string' ? e : e instanceof Error ? e.message : ''
  return text.trim() !== '' ? text : fallback
}

function useRead<T>(read: () => Promise<T>, fallback: string): Loaded<T> & { reload: () => void } {
  const [state, setState] = useState<Loaded<T>>({
    loading: true,
    value: null,
    error: null,
  })
  const seq = useRef(0)
  // The state starts as loading, so the first read needs no update of its own.
  const request = useCallback(() => {
    const mine = ++seq.current
    read().then(
      (value) => mine === seq.current && setState({ loading: false, value, error: null }),
      (e) =>
        mine === seq.current &&
        setState({
          loading: false,
          value: null,
          error: errorText(e, fallback),
        }),
    )
  }, [read, fallback])
  const reload = useCallback(() => {
    setState((s) => ({ ...s, loading: true, error: null }))
    request()
  }, [request])
  useEffect(() => {
    request()
    // Bumped when the page goes, so answers still on their way are dropped.
    const reads = seq
    return () => {
      reads.current++
    }
  }, [request])
  return { ...state, reload }
}

const text = (v: unknown) => (typeof v === 'string' && v !== '' ? v : null)

export function useServiceInfo(t: Translate, language: string) {
  const client = useRead(
    backendGetClientInfo<{ client_name?: unknown; key_expiry?: unknown }>,
    'Failed to load client info',
  )
  const version = useRead(backendGetVersion<Record<string, unknown>>, 'Failed to load backend version')

  const unavailable = t('about.unavailable')
  const clientName = client.loading ? t('about.loading') : (text(client.value?.client_name) ?? '-')
  const keyExpiry = client.loading
    ? t('about.loading')
    : keyExpiryText(client.value?.key_expiry ?? null, unavailable, language)
  const v = version.value ?? {}
  const serviceVersion = version.loading ? t('about.loading') : (text(v.version) ?? text(v.git_ref) ?? unavailable)
  const buildIdentity = version.loading
    ? t('about.loading')
    : (text(v.build_run_id) ?? text(v.git_sha) ?? text(v.image_ref) ?? unavailable)
  const serviceStatus: [MessageKey, ChipVariant] = version.loading
    ? ['about.backendStatusChecking', 'info']
    : version.error
      ? ['about.backendStatusOffline', 'error']
      : ['about.backendStatusOnline', 'success']
  return {
    clientName,
    keyExpiry,
    clientError: client.error,
    serviceVersion,
    buildIdentity,
    serviceStatus,
    versionError: version.error,
    reloadVersion: version.reload,
  }
}
