// Whether the setup assistant was finished, remembered per settings file in
// the web storage that every installation on this machine shares.
import { readJson, STORAGE_KEYS, writeJson } from '../../storage'

/** FNV-1a, 32 bits, over the text's UTF-16 code units; 8 hex digits. */
export function fnv1a32(text: string): string {
  let hash = 0x811c9dc5
  for (let i = 0; i < text.length; i++) {
    hash ^= text.charCodeAt(i)
    hash = Math.imul(hash, 0x01000193) >>> 0
  }
  return hash.toString(16).padStart(8, '0')
}

export function settingsIdentity(paths: unknown): string {
  const p = (paths && typeof paths === 'object' ? paths : {}) as { store_path?: unknown; api_key_target?: unknown }
  const trimmed = (v: unknown) => (typeof v === 'string' ? v.trim() : '')
  return trimmed(p.store_path) || trimmed(p.api_key_target) || 'default'
}

export function completionKey(identity: string | null): string {
  return identity === null ? STORAGE_KEYS.setupAssistant : `${STORAGE_KEYS.setupAssistant}:${fnv1a32(identity)}`
}

export interface Completion {
  completed_at: number | null
  last_seen_version: number
}

export const DEFAULT_COMPLETION: Completion = { completed_at: null, last_seen_version: 1 }

export function readCompletion(key: string): Completion {
  const value = readJson<unknown>(key)
  if (!value || typeof value !== 'object' || Array.isArray(value)) return DEFAULT_COMPLETION
  const v = value as { completed_at?: unknown; last_seen_version?: unknown }
  return {
    completed_at: typeof v.completed_at === 'number' && Number.isFinite(v.completed_at) ? v.completed_at : null,
    last_seen_version: typeof v.last_seen_version === 'number' ? v.last_seen_version : 1,
  }
}

export function writeCompletion(key: string, at: number): void {
  writeJson(key, { completed_at: at, last_seen_version: 1 })
}
