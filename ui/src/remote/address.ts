import type { BackendConfig } from '../pages/backend-config'

/**
 * The service's listening address for remote dictation. The peer expects the
 * key in the query, so this address is a secret: it is never logged.
 */
export function remoteDictationUrl(config: BackendConfig): string {
  let base = config.base_url.trim().replace(/\/+$/, '')
  if (!/^https?:\/\//i.test(base)) base = `https://${base}`
  const url = new URL(`${base}/remote-dictations/listen`)
  url.protocol = url.protocol === 'http:' ? 'ws:' : 'wss:'
  const query = new URLSearchParams()
  query.set('api_key', config.api_key)
  query.set('device_id', config.device_id ?? '')
  query.set('device_platform', config.device_platform ?? '')
  if (config.device_label) query.set('device_label', config.device_label)
  url.search = query.toString()
  return url.toString()
}
