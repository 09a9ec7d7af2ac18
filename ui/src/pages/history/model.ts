// The history page's reading of rows and devices: how rows are listed and
// deleted, which rows a filter keeps, how devices group, how a row's figures
// and e-mail subject read.
import { historyDeleteRecords, historyList, syncDeleteCloudItem } from '../../bridge/commands'

export interface HistoryRecord {
  id: number
  timestamp?: string | null
  duration_seconds?: number | null
  transcription_latency_seconds?: number | null
  profile_id?: number | null
  audio_path?: string | null
  transcribed_text?: string | null
  report_plain_text?: string | null
  report_html?: string | null
  report_markdown?: string | null
  report_type?: string | null
  artifact_type?: string | null
  sync_id?: string | null
  sync_status?: string | null
  sync_source_device_id?: string | null
  stt_model_used?: string | null
  [field: string]: unknown
}

export interface SyncDevice {
  device_id: string
  device_label?: string | null
  status?: string | null
  last_seen_at?: string | null
}

export interface ThisDevice {
  id: string
  label: string
}

export interface DeviceGroup {
  key: string
  label: string
  ids: Set<string>
  local: boolean
}

export type Scope = 'all' | 'this' | 'other'

/** What the history is listed by: the page's dates and search; the core's other filter fields stay open. */
export interface HistoryFilters {
  startDate?: string
  endDate?: string
  search?: string
  limit: number
}

/** The newest rows that the filters keep, at most `limit`; an answer that is not a list reads as none. */
export async function listHistory({ startDate, endDate, search, limit }: HistoryFilters): Promise<HistoryRecord[]> {
  const answer = await historyList({
    start_date: startDate || null,
    end_date: endDate || null,
    username_contains: null,
    text_contains: search || null,
    device_scope: null,
    device_id: null,
    local_device_id: null,
    limit,
    offset: 0,
  })
  return Array.isArray(answer) ? (answer as HistoryRecord[]) : []
}

/**
 * Deletes rows, a synced row's cloud copy first when `cloud` is set; a row
 * whose cloud copy could not be deleted is kept. Resolves with the ids kept
 * so; rejects when the local deletion fails.
 */
export async function deleteRows(chosen: HistoryRecord[], cloud: boolean): Promise<number[]> {
  const failed: number[] = []
  const doomed: number[] = []
  for (const r of chosen) {
    if (!isSynced(r) || !cloud) {
      doomed.push(r.id)
      continue
    }
    try {
      await syncDeleteCloudItem(r.sync_id)
      doomed.push(r.id)
    } catch (e) {
      console.warn('Cloud deletion failed', e)
      failed.push(r.id)
    }
  }
  if (doomed.length > 0) await historyDeleteRecords(doomed)
  return failed
}

const str = (v: unknown) => (typeof v === 'string' ? v.trim() : '')

export const isReport = (r: HistoryRecord) =>
  r.artifact_type === 'generated_report' || !!r.report_type || !!r.report_markdown

export const rowText = (r: HistoryRecord) => str(r.report_plain_text) || str(r.transcribed_text)

export const isSynced = (r: HistoryRecord) => !!r.sync_id

/** "1m 1s", "60s" (the seconds rounded after the minutes are taken), "-" without a duration. */
export function formatDuration(seconds: unknown): string {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds)) return '-'
  if (seconds >= 60) {
    const minutes = Math.floor(seconds / 60)
    return `${minutes}m ${Math.round(seconds - minutes * 60)}s`
  }
  return `${Math.round(seconds)}s`
}

export const formatLatency = (seconds: unknown) =>
  typeof seconds === 'number' && Number.isFinite(seconds) ? `${seconds.toFixed(1)}s` : '-'

const SUBJECTS: Record<string, string> = {
  meeting: 'Rapport réunion / discussion',
  medical: 'Rapport médical',
  notarial: 'Rapport notarial',
  legal: 'Rapport juridique',
}

export const reportSubject = (reportType: unknown) =>
  `QuilloVox - ${SUBJECTS[typeof reportType === 'string' ? reportType : ''] ?? 'Rapport QuilloVox'}`

export const mailtoAddress = (subject: string, body: string) =>
  `mailto:?subject=${encodeURIComponent(subject)}&body=${encodeURIComponent(body)}`

/** Active devices with an id, one entry per id (labels and newer sightings win), newest first. */
export function mergeDevices(answer: unknown): SyncDevice[] {
  if (!Array.isArray(answer)) return []
  const byId = new Map<string, SyncDevice>()
  for (const raw of answer) {
    if (!raw || typeof raw !== 'object') continue
    const d = raw as SyncDevice
    const id = str(d.device_id)
    if (id === '' || d.status === 'inactive') continue
    const kept = byId.get(id)
    if (!kept) {
      byId.set(id, { ...d, device_id: id })
      continue
    }
    const labelled = !str(kept.device_label) && !!str(d.device_label)
    const newer = str(d.last_seen_at) > str(kept.last_seen_at)
    if (labelled || newer) byId.set(id, { ...kept, ...d, device_id: id })
  }
  return [...byId.values()].sort((a, b) => {
    const x = str(a.last_seen_at)
    const y = str(b.last_seen_at)
    return x === y ? 0 : x < y ? 1 : -1
  })
}

/** Device id → trimmed label (else the id); this device's id → its label. */
export function deviceNames(devices: SyncDevice[], self: ThisDevice): Map<string, string> {
  const names = new Map<string, string>()
  for (const d of devices) names.set(d.device_id, str(d.device_label) || d.device_id)
  if (self.id) names.set(self.id, self.label)
  return names
}

const collator = new Intl.Collator(undefined, { sensitivity: 'base' })

/** Groups by lower-cased label: two devices named alike in any case are one choice. */
export function deviceGroups(devices: SyncDevice[], self: ThisDevice): DeviceGroup[] {
  const groups = new Map<string, DeviceGroup>()
  const add = (label: string, id: string | null, local: boolean) => {
    const key = label.trim().toLowerCase()
    if (key === '') return
    let g = groups.get(key)
    if (!g) groups.set(key, (g = { key, label: label.trim(), ids: new Set(), local: false }))
    if (id) g.ids.add(id)
    if (local) g.local = true
  }
  for (const d of devices) add(str(d.device_label) || d.device_id, d.device_id, false)
  add(self.label, self.id || null, true)
  return [...groups.values()].sort((a, b) => collator.compare(a.label, b.label))
}

export interface ClientFilters {
  scope: Scope
  group: DeviceGroup | null
}

/** The rows a scope and a device group keep. */
export function filterRows(
  rows: HistoryRecord[],
  { scope, group }: ClientFilters,
  self: ThisDevice,
  names: Map<string, string>,
): HistoryRecord[] {
  return rows.filter((r) => {
    const source = str(r.sync_source_device_id)
    if (scope === 'this' && isSynced(r) && !(self.id !== '' && self.id === source)) return false
    if (scope === 'other' && !(isSynced(r) && source !== '' && source !== self.id)) return false
    if (group) {
      if (!isSynced(r)) return group.local
      if (source === '') return false
      if (group.ids.has(source)) return true
      return (names.get(source) ?? source).toLowerCase() === group.key
    }
    return true
  })
}

/** The device a row came from, as its source column names it. */
export function sourceDevice(r: HistoryRecord, self: ThisDevice, names: Map<string, string>, unknown: string) {
  if (!isSynced(r)) return self.label
  const source = str(r.sync_source_device_id)
  if (source !== '' && source === self.id) return self.label
  return names.get(source) || source || unknown
}
