// Turns a failed command into a translated message and hint. The core sends
// service failures as a JSON text (message, request_id, status, type) and
// everything else as plain text; the first matching rule wins.
import type { MessageKey } from './i18n'

export interface ErrorReport {
  message: string
  hint: string
  status?: number
  requestId: string | null
  details: string
  raw: string
}

type Lookup = (key: MessageKey) => string

/** What the service says when an account has used up its devices. */
const DEVICE_LIMIT_TEXTS = ["limite d'appareils atteinte", 'device allowance exceeded']

function rawText(error: unknown): string {
  if (typeof error === 'string') return error
  if (error instanceof Error) return error.message
  try {
    return JSON.stringify(error) ?? String(error)
  } catch {
    return String(error)
  }
}

function parseObject(raw: string): Record<string, unknown> | null {
  if (!raw.trim().startsWith('{')) return null
  try {
    const value: unknown = JSON.parse(raw)
    return value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null
  } catch {
    return null
  }
}

/** Lower case without accents: "Durée dépassée" → "duree depassee". */
export function fold(text: string): string {
  return text
    .normalize('NFD')
    .replace(/[\u0300-\u036f]/g, '')
    .toLowerCase()
}

const has = (text: string, ...parts: string[]) => parts.every((p) => text.includes(p))
const hasAny = (text: string, parts: string[]) => parts.some((p) => text.includes(p))

export function classifyError(error: unknown, t: Lookup): ErrorReport {
  const raw = rawText(error)
  const parsed = parseObject(raw)
  const status = typeof parsed?.status === 'number' ? parsed.status : undefined
  const requestId = typeof parsed?.request_id === 'string' ? parsed.request_id : null
  const message = typeof parsed?.message === 'string' ? parsed.message : undefined
  const type = typeof parsed?.type === 'string' ? parsed.type : undefined
  const details = message || raw || t('errors.unknown')
  const folded = fold(`${raw} ${details}`)
  const lower = raw.toLowerCase()
  console.warn('Backend error details', { status, requestId, type, details, raw, parsed })

  const report = (messageKey: MessageKey, hintKey: MessageKey): ErrorReport => ({
    message: t(messageKey),
    hint: t(hintKey),
    status,
    requestId,
    details,
    raw,
  })

  if (
    hasAny(folded, [...DEVICE_LIMIT_TEXTS, 'max devices', 'device limit']) ||
    has(folded, 'appareil', 'max') ||
    has(folded, 'device', 'max')
  ) {
    return report('errors.deviceLimit', 'errors.deviceLimitHint')
  }
  if (
    hasAny(folded, ['audio too long', 'audio trop long', 'audio zu lang', 'audio is te lang']) ||
    has(folded, 'audio', 'duration', 'exceed') ||
    has(folded, 'audio', 'duree', 'depasse') ||
    has(folded, 'audio', 'dauer', 'max') ||
    has(folded, 'audio', 'duur', 'max')
  ) {
    return report('errors.audioTooLong', 'errors.audioTooLongHint')
  }
  if (
    status === 403 &&
    hasAny(folded, ['api key', 'cle api', 'api sleutel', 'api schlussel', 'api schluessel']) &&
    hasAny(folded, ['expired', 'expire', 'verlopen', 'abgelaufen'])
  ) {
    return report('errors.keyExpired', 'errors.keyExpiredHint')
  }
  if (status === 401 || status === 403 || hasAny(lower, ['unauthorized', 'forbidden'])) {
    return report('errors.auth', 'errors.authHint')
  }
  if (status === 404 || lower.includes('not found')) return report('errors.notFound', 'errors.notFoundHint')
  if (status === 429 || hasAny(lower, ['rate limit', 'quota']))
    return report('errors.rateLimit', 'errors.rateLimitHint')
  if (status !== undefined && status >= 400 && status <= 499) {
    return { ...report('errors.unknown', 'errors.unknownHint'), message: details || t('errors.unknown') }
  }
  if (
    hasAny(lower, ['timeout', 'timed out', 'deadline has elapsed', 'context deadline exceeded', 'operation timed out'])
  ) {
    return report('errors.timeout', 'errors.timeoutHint')
  }
  if (
    hasAny(lower, [
      'connection refused',
      'failed to connect',
      'error trying to connect',
      'connect error',
      'connection reset',
      'connection aborted',
      'connection closed',
      'broken pipe',
      'dns',
      'name resolution',
      'no such host',
    ])
  ) {
    return report('errors.network', 'errors.networkHint')
  }
  if (status === 502 || status === 503 || status === 504) return report('errors.unavailable', 'errors.unavailableHint')
  if (status !== undefined && status >= 500) return report('errors.server', 'errors.serverHint')
  return report('errors.unknown', 'errors.unknownHint')
}
