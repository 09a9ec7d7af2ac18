import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { classifyError } from '../../src/errors'
import { translate } from '../../src/i18n'

// The error text of a service failure, as the core writes it.
const backend = (status: number | null, message: string | null, requestId: string | null = null) =>
  JSON.stringify({
    message,
    request_id: requestId,
    status,
    type: status === null ? 'request_error' : 'backend_response',
  })

beforeEach(() => {
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})
afterEach(() => {
  vi.restoreAllMocks()
})

const keyOnly = (key: string) => key

describe('error classifier', () => {
  it.each([
    // device limit, before every status rule
    [backend(404, 'max device count reached'), 'errors.deviceLimit'],
    ["Nombre maximum d'appareils atteint", 'errors.deviceLimit'],
    [backend(403, "Limite d'appareils atteinte pour cette clé"), 'errors.deviceLimit'],
    [backend(403, 'Device allowance exceeded'), 'errors.deviceLimit'],
    ['too many: max devices', 'errors.deviceLimit'],
    [backend(409, 'Device limit'), 'errors.deviceLimit'],
    // audio too long, in four languages, accents folded
    ['Audio duration exceeds 20 minutes', 'errors.audioTooLong'],
    [backend(400, "La durée de l'audio dépasse 20 minutes"), 'errors.audioTooLong'],
    [backend(413, 'AUDIO TROP LONG'), 'errors.audioTooLong'],
    ['Audio-Dauer über dem Maximum', 'errors.audioTooLong'],
    ['audio is te lang', 'errors.audioTooLong'],
    ['Audioduur boven max', 'errors.audioTooLong'],
    // an expired key needs 403 and both words
    [backend(403, 'API key expired'), 'errors.keyExpired'],
    [backend(403, 'Clé API expirée'), 'errors.keyExpired'],
    [backend(403, 'API Schlüssel abgelaufen'), 'errors.keyExpired'],
    [backend(401, 'API key expired'), 'errors.auth'],
    [backend(403, 'API key revoked'), 'errors.auth'],
    ['401 Unauthorized', 'errors.auth'],
    ['Forbidden', 'errors.auth'],
    [backend(401, 'quota exceeded'), 'errors.auth'],
    [backend(404, null), 'errors.notFound'],
    ['profile not found', 'errors.notFound'],
    [backend(429, null), 'errors.rateLimit'],
    ['Rate limit exceeded', 'errors.rateLimit'],
    ['monthly quota used', 'errors.rateLimit'],
    // transport failures of the core's HTTP client
    [backend(null, 'Operation timed out after 60000 milliseconds with 0 bytes received'), 'errors.timeout'],
    ['the request timed out', 'errors.timeout'],
    ['deadline has elapsed', 'errors.timeout'],
    ['context deadline exceeded', 'errors.timeout'],
    [backend(503, 'upstream timeout'), 'errors.timeout'],
    [backend(null, 'dns error: Could not resolve host: api.quillovox.invalid'), 'errors.network'],
    [backend(null, 'Failed to connect to 127.0.0.1 port 9 after 0 ms: Could not connect to server'), 'errors.network'],
    ['Connection refused (os error 111)', 'errors.network'],
    ['Connection reset by peer', 'errors.network'],
    ['broken pipe', 'errors.network'],
    ['no such host', 'errors.network'],
    [backend(502, null), 'errors.unavailable'],
    [backend(503, 'Service Unavailable'), 'errors.unavailable'],
    [backend(504, null), 'errors.unavailable'],
    [backend(500, 'Internal Server Error'), 'errors.server'],
    [backend(507, null), 'errors.server'],
    ['something odd', 'errors.unknown'],
    [backend(302, null), 'errors.unknown'],
  ])('%s → %s', (error, expected) => {
    const report = classifyError(error, keyOnly)
    expect(report.message).toBe(expected)
    expect(report.hint).toBe(`${expected}Hint`)
  })

  it('keeps the status, the request id and the service message', () => {
    const raw = backend(403, 'API key expired', 'req-7')
    expect(classifyError(raw, keyOnly)).toEqual({
      message: 'errors.keyExpired',
      hint: 'errors.keyExpiredHint',
      status: 403,
      requestId: 'req-7',
      details: 'API key expired',
      raw,
    })
    expect(classifyError(backend(401, 'API key expired', 'req-7'), keyOnly)).toMatchObject({
      message: 'errors.auth',
      requestId: 'req-7',
    })
  })

  it('shows other client errors as the service wrote them', () => {
    expect(classifyError(backend(400, 'profile_id must be a number'), keyOnly)).toMatchObject({
      message: 'profile_id must be a number',
      hint: 'errors.unknownHint',
      status: 400,
    })
    // Without a message the raw text is all there is.
    const raw = backend(422, null)
    expect(classifyError(raw, keyOnly)).toMatchObject({ message: raw, details: raw })
  })

  it('reads error objects, other values and unreadable JSON', () => {
    expect(classifyError(new Error('Connection refused'), keyOnly)).toMatchObject({
      message: 'errors.network',
      raw: 'Connection refused',
      requestId: null,
    })
    expect(classifyError({ code: 7 }, keyOnly)).toMatchObject({ message: 'errors.unknown', raw: '{"code":7}' })
    expect(classifyError('{"status": 500, broken', keyOnly)).toMatchObject({
      message: 'errors.unknown',
      status: undefined,
    })
    expect(classifyError('', keyOnly)).toMatchObject({ details: 'errors.unknown' })
  })

  it('translates the message and the hint', () => {
    const report = classifyError('Audio duration exceeds 20 minutes', (key) => translate(key, undefined, 'fr'))
    expect([report.message, report.hint]).toEqual(['Audio trop long.', 'La limite est de 20 minutes.'])
  })
})
