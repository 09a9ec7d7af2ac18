// Versions, channels and release notes as the update controller and the
// About page read them.
import { scaleBytes } from '../bytes'
import { coerce, compare } from 'semver'

export type Channel = 'stable' | 'beta'

export function normalizeChannel(value: unknown): Channel {
  return typeof value === 'string' && value.trim().toLowerCase() === 'beta' ? 'beta' : 'stable'
}

/** The first major.minor.patch of a text (missing parts zero), or null without a number. */
export function coerceVersion(text: unknown): string | null {
  if (typeof text !== 'string') return null
  return coerce(text)?.version ?? null
}

/** Compares two version texts by their numbers; null when either has none. */
export function compareVersions(a: unknown, b: unknown): number | null {
  const x = coerceVersion(a)
  const y = coerceVersion(b)
  if (x === null || y === null) return null
  return compare(x, y)
}

export const isGreater = (a: unknown, b: unknown) => (compareVersions(a, b) ?? 0) > 0

/** Beta when the running version says so, or when it is ahead of the stable release offered. */
export function installedChannel(
  current: string,
  update: { version?: unknown; channel?: unknown } | null,
  configured: Channel,
): Channel {
  if (current.toLowerCase().includes('beta')) return 'beta'
  if (update && update.channel === 'stable' && isGreater(current, update.version)) return 'beta'
  return configured
}

export interface ReleaseNote {
  version: string
  path: string
  title?: string
  date?: string
  body: string
  locale: string
}

/** Index entries whose version and path are texts, with their title and date when texts. */
export function readIndex(value: unknown): Omit<ReleaseNote, 'body' | 'locale'>[] | null {
  if (!Array.isArray(value)) return null
  const out: Omit<ReleaseNote, 'body' | 'locale'>[] = []
  for (const e of value) {
    if (!e || typeof e !== 'object') continue
    const r = e as Record<string, unknown>
    if (typeof r.version !== 'string' || typeof r.path !== 'string') continue
    out.push({
      version: r.version,
      path: r.path,
      ...(typeof r.title === 'string' ? { title: r.title } : {}),
      ...(typeof r.date === 'string' ? { date: r.date } : {}),
    })
  }
  return out
}

/** Newest first; notes without a comparable version last. */
export function sortNotes(notes: ReleaseNote[]): ReleaseNote[] {
  return [...notes].sort((a, b) => {
    const x = coerceVersion(a.version)
    const y = coerceVersion(b.version)
    if (x === null || y === null) return x === null ? (y === null ? 0 : 1) : -1
    return compare(y, x)
  })
}

/** Notes above the running version, up to the offered one. */
export function newNotes(notes: ReleaseNote[], current: string, update: string): ReleaseNote[] {
  return notes.filter((n) => isGreater(n.version, current) && !isGreater(n.version, update))
}

export function filterNotes(notes: ReleaseNote[], filter: string): ReleaseNote[] {
  const wanted = filter.trim().toLowerCase()
  if (wanted === '') return notes
  return notes.filter((n) => [n.version, n.title ?? '', n.body].join(' ').toLowerCase().includes(wanted))
}

/** Sizes in steps of 1024 with at most two decimals ("0 B" for nothing). */
export function formatBytesPrecise(bytes: number): string {
  const { value, unit } = scaleBytes(bytes)
  return `${Number(value.toFixed(2))} ${unit}`
}

/** The key expiry read as UTC ("2026-05-01 10:00:00" → local time), else as received. */
export function keyExpiryText(value: unknown, unavailable: string, locale?: string): string {
  if (typeof value !== 'string' || value === '') return unavailable
  let iso = value.includes('T') ? value : value.replace(' ', 'T')
  if (!iso.endsWith('Z')) iso += 'Z'
  const date = new Date(iso)
  return Number.isNaN(date.getTime()) ? value : date.toLocaleString(locale)
}
