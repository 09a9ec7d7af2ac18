// The trigger maps (SpeechMike buttons and modifier double taps to profile
// ids) as the pages hold them — an id as text, empty for none — and as the
// core stores them.
import type { PlatformCapabilities } from './capabilities'

export const SPEECHMIKE_BUTTONS = [
  'F1',
  'F2',
  'F3',
  'F4',
  'REC',
  'STOP',
  'PLAY',
  'FORWARD',
  'REWIND',
  'COMMAND',
  'SCAN_END',
  'SCAN_SUCCESS',
  'EOL_PRIO',
  'INS_OVR',
  'INSTR',
] as const

export const DOUBLE_TAP_KEYS = ['ctrl', 'alt', 'shift'] as const

export type PageMap = Record<string, string>

/** The stored map for the given keys: finite numbers as text, anything else (and other keys) dropped to empty. */
export function fromStored(stored: unknown, keys: readonly string[]): PageMap {
  const source = (stored && typeof stored === 'object' && !Array.isArray(stored) ? stored : {}) as Record<
    string,
    unknown
  >
  const out: PageMap = {}
  for (const key of keys) {
    const v = source[key]
    out[key] = typeof v === 'number' && Number.isFinite(v) ? String(v) : ''
  }
  return out
}

/** A profile id number, or null for an empty text, a zero or a text that is no number. */
export function wireId(value: string | undefined): number | null {
  if (value === undefined || value.trim() === '') return null
  const n = Number(value)
  return Number.isFinite(n) && n !== 0 ? n : null
}

/** Every key of the list, as the core takes it. */
export function toWire(map: PageMap, keys: readonly string[]): Record<string, number | null> {
  const out: Record<string, number | null> = {}
  for (const key of keys) out[key] = wireId(map[key])
  return out
}

/**
 * The double-tap keys offered: those the platform supports among ctrl, alt
 * and shift (the core acts on ctrl and shift only). Without a list: ctrl on
 * macOS, ctrl and shift elsewhere. None when the core says its listener
 * cannot run (Wayland, no display, no XInput); an older core does not say.
 */
export function offeredDoubleTapKeys(caps: PlatformCapabilities | null): string[] {
  if (caps?.supports_modifier_double_tap === false) return []
  const listed = caps?.supported_double_tap_keys
  const supported = Array.isArray(listed)
    ? listed.filter((k): k is string => typeof k === 'string')
    : caps?.platform === 'macos'
      ? ['ctrl']
      : ['ctrl', 'shift']
  return DOUBLE_TAP_KEYS.filter((k) => supported.includes(k))
}

/** Clears every mapping whose profile is not listed; null when nothing changed. */
export function cleanStale(map: PageMap, ids: Set<number>): PageMap | null {
  let changed = false
  const out: PageMap = {}
  for (const [key, value] of Object.entries(map)) {
    const id = wireId(value)
    if (value !== '' && (id === null || !ids.has(id))) {
      out[key] = ''
      changed = true
    } else out[key] = value
  }
  return changed ? out : null
}

export function hasMapping(map: PageMap, keys: readonly string[]): boolean {
  return keys.some((k) => wireId(map[k]) !== null)
}
