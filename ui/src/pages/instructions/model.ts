// Instruction settings and the feedback generations' rate limit.
import { readJson, STORAGE_KEYS, writeJson } from '../../storage'

export const MAX_ACTIVE = 3
export const RATE_WINDOW_MS = 60_000
export const RATE_MAX = 10

export interface Template {
  id: number
  name: string
  scope: string
  content: string
}

export interface InstructionSettings {
  apply_instructions: boolean
  active_template_ids: number[]
}

export const DEFAULT_SETTINGS: InstructionSettings = {
  apply_instructions: false,
  active_template_ids: [],
}

export function toTemplates(answer: unknown): Template[] {
  if (!Array.isArray(answer)) return []
  return answer
    .filter((t) => t && typeof t === 'object' && typeof t.id === 'number')
    .map((t) => ({
      id: t.id,
      name: typeof t.name === 'string' ? t.name : '',
      scope: 'all',
      content: typeof t.content === 'string' ? t.content : '',
    }))
}

export function toSettings(answer: unknown): InstructionSettings {
  const a = (answer && typeof answer === 'object' ? answer : {}) as Record<string, unknown>
  return {
    apply_instructions: a.apply_instructions === true,
    active_template_ids: Array.isArray(a.active_template_ids)
      ? a.active_template_ids.filter((x): x is number => typeof x === 'number' && Number.isFinite(x))
      : [],
  }
}

/** Ids of listed templates only, each once, in their order; `changed` when anything went. */
export function cleanActiveIds(ids: number[], templates: Template[]): { ids: number[]; changed: boolean } {
  const listed = new Set(templates.map((t) => t.id))
  const out: number[] = []
  for (const id of ids) if (listed.has(id) && !out.includes(id)) out.push(id)
  return { ids: out, changed: out.length !== ids.length }
}

/** Checking appends unless already active or three are; unchecking removes. */
export function toggleActive(ids: number[], id: number, on: boolean): number[] {
  if (!on) return ids.filter((x) => x !== id)
  if (ids.includes(id) || ids.length >= MAX_ACTIVE) return ids
  return [...ids, id]
}

/** After saving a suggestion: the new id last, the last three kept. */
export function activeAfterSave(ids: unknown[], newId: number | null): number[] {
  const out: number[] = []
  for (const x of ids) if (typeof x === 'number' && Number.isFinite(x) && !out.includes(x)) out.push(x)
  const withNew = newId === null ? out : [...out.filter((x) => x !== newId), newId]
  return withNew.slice(-MAX_ACTIVE)
}

/** The created template's id: a finite number or a text holding one. */
export function templateId(answer: unknown): number | null {
  const id = answer && typeof answer === 'object' ? (answer as { id?: unknown }).id : undefined
  const n = typeof id === 'number' ? id : typeof id === 'string' && id.trim() !== '' ? Number(id) : NaN
  return Number.isFinite(n) ? n : null
}

export const collapseBlanks = (text: string) => text.replace(/\s+/g, ' ').trim()

/**
 * The stored generation times of the last minute. Entries that are not
 * finite numbers or lie in the future are dropped, so a clock set back
 * cannot block generating.
 */
export function keptTimes(stored: unknown, now: number): number[] {
  if (!Array.isArray(stored)) return []
  return stored.filter(
    (t): t is number => typeof t === 'number' && Number.isFinite(t) && t <= now && now - t < RATE_WINDOW_MS,
  )
}

export interface RateState {
  remaining: number
  waitMs: number
}

export function rateState(times: number[], now: number): RateState {
  const remaining = Math.max(0, RATE_MAX - times.length)
  if (remaining > 0) return { remaining, waitMs: 0 }
  return {
    remaining,
    waitMs: Math.max(0, RATE_WINDOW_MS - (now - Math.min(...times))),
  }
}

export const readRateTimes = (now: number) => keptTimes(readJson(STORAGE_KEYS.feedbackRateLimit), now)
export const writeRateTimes = (times: number[]) => writeJson(STORAGE_KEYS.feedbackRateLimit, times)

/** Today as year-month-day from the UTC calendar. */
export const utcDay = (now: Date) => now.toISOString().slice(0, 10)
