// The records of the settings page: their defaults, how a loaded or saved
// record is normalised, and the small conversions of its fields.
import type { Translate } from '../../i18n'

export interface HistorySettings {
  enabled: boolean
  save_audio: boolean
  retention_days: number | null
}
export interface SyncSettings {
  enabled: boolean
  retention_days: number
}
export interface AdvancedSettings {
  paste_delay_ms: number
  insert_delay_ms: number
  copy_delay_ms: number
  paste_shortcut: string
  inject_method: string
}
export interface RecordingSettings {
  audio_format: 'mp3' | 'ogg'
  max_recording_seconds: number
}
export interface StartupSettings {
  minimize_to_tray_on_launch: boolean
}

export const HISTORY_DEFAULTS: HistorySettings = { enabled: true, save_audio: true, retention_days: 30 }
export const SYNC_DEFAULTS: SyncSettings = { enabled: true, retention_days: 7 }
export const RECORDING_DEFAULTS: RecordingSettings = { audio_format: 'mp3', max_recording_seconds: 600 }
export const STARTUP_DEFAULTS: StartupSettings = { minimize_to_tray_on_launch: false }

export function advancedDefaults(macos: boolean): AdvancedSettings {
  return {
    paste_delay_ms: 120,
    insert_delay_ms: 250,
    copy_delay_ms: 150,
    paste_shortcut: macos ? 'cmd_v' : 'ctrl_v',
    inject_method: 'auto',
  }
}

type Raw = Record<string, unknown>
const obj = (v: unknown): Raw => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Raw) : {})
const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v)

export function normalizeHistory(value: unknown): HistorySettings {
  const r = obj(value)
  return {
    enabled: Boolean(r.enabled),
    save_audio: Boolean(r.save_audio),
    retention_days: finite(r.retention_days) ? r.retention_days : null,
  }
}

export function normalizeSync(value: unknown): SyncSettings {
  const r = obj(value)
  return { enabled: Boolean(r.enabled), retention_days: finite(r.retention_days) ? r.retention_days : 7 }
}

export function normalizeRecording(value: unknown): RecordingSettings {
  const r = obj(value)
  const seconds = Number(r.max_recording_seconds)
  return {
    audio_format: r.audio_format === 'mp3' ? 'mp3' : 'ogg',
    max_recording_seconds:
      Number.isFinite(seconds) && r.max_recording_seconds !== null
        ? Math.min(600, Math.max(30, Math.round(seconds)))
        : 600,
  }
}

export function normalizeStartup(value: unknown): StartupSettings {
  return { minimize_to_tray_on_launch: Boolean(obj(value).minimize_to_tray_on_launch) }
}

/**
 * Whole milliseconds, as the core accepts nothing else: non-finite, empty or
 * negative input gives 0.
 */
export function toDelay(value: unknown): number {
  if (typeof value === 'string' && value.trim() === '') return 0
  const n = typeof value === 'number' ? value : Number(value)
  if (!Number.isFinite(n) || n < 0) return 0
  return Math.round(n)
}

/**
 * The paste shortcuts offered off macOS. The core sends Ctrl+V for a stored
 * "wm_paste" or "cmd_v" there, so those show (and are saved back) as Ctrl+V.
 */
export const PASTE_SHORTCUTS = ['ctrl_v', 'shift_insert'] as const

export function normalizeAdvanced(value: unknown, macos: boolean): AdvancedSettings {
  const r = obj(value)
  const defaults = advancedDefaults(macos)
  const delay = (v: unknown, fallback: number) => (v === undefined || v === null ? fallback : toDelay(v))
  return {
    paste_delay_ms: delay(r.paste_delay_ms, defaults.paste_delay_ms),
    insert_delay_ms: delay(r.insert_delay_ms, defaults.insert_delay_ms),
    copy_delay_ms: delay(r.copy_delay_ms, defaults.copy_delay_ms),
    paste_shortcut: macos ? 'cmd_v' : r.paste_shortcut === 'shift_insert' ? 'shift_insert' : 'ctrl_v',
    inject_method: typeof r.inject_method === 'string' && r.inject_method !== '' ? r.inject_method : 'auto',
  }
}

/** The custom cloud retention: whole days from 1 to 30; null for input that is no number. */
export function toSyncRetention(value: string | number): number | null {
  if (typeof value === 'string' && value.trim() === '') return null
  const n = Number(value)
  if (!Number.isFinite(n)) return null
  return Math.min(30, Math.max(1, Math.round(n)))
}

/** Typed minutes to seconds: the first comma is a decimal point, clamped to 0.5..10 minutes. */
export function parseMaxMinutes(text: string): number | null {
  if (text.trim() === '') return null
  const n = Number(text.replace(',', '.'))
  if (!Number.isFinite(n)) return null
  return Math.round(Math.min(10, Math.max(0.5, n)) * 60)
}

export function minutesText(seconds: number): string {
  return String(Math.round((seconds / 60) * 10) / 10)
}

export interface PurgePreview {
  transcription_count: number
  audio_count: number | null
  audio_paths: string[]
}

export function toPurgePreview(answer: unknown): PurgePreview {
  const r = obj(answer)
  return {
    transcription_count: finite(r.transcription_count) ? r.transcription_count : 0,
    audio_count: finite(r.audio_count) ? r.audio_count : null,
    audio_paths: Array.isArray(r.audio_paths) ? r.audio_paths.filter((p): p is string => typeof p === 'string') : [],
  }
}

const PURGE_LISTED = 20

export function purgeText(preview: PurgePreview, t: Translate): string {
  const paths = preview.audio_paths
  const lines = [
    t('settings.purgeConfirmTitle', {
      count: preview.transcription_count,
      audioCount: preview.audio_count ?? paths.length,
    }),
    '',
    t('settings.purgeConfirmFiles'),
  ]
  if (paths.length === 0) lines.push(t('settings.purgeNone'))
  else {
    lines.push(...paths.slice(0, PURGE_LISTED).map((p) => `- ${p}`))
    if (paths.length > PURGE_LISTED) lines.push(t('settings.purgeMore', { count: paths.length - PURGE_LISTED }))
  }
  lines.push('', t('settings.purgeConfirmNote'))
  return lines.join('\n')
}

/** A save time in the language's local format, every part two digits. */
export function savedTime(at: Date, language: string): string {
  return at.toLocaleString(language, {
    day: '2-digit',
    month: '2-digit',
    year: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
  })
}
