// The list of service instances offered in the connection card: fetched from
// the release host, else from the interface's own file, cached in local
// storage, each instance with the version its service reports.
import { useCallback, useEffect, useRef, useState } from 'react'
import { backendGetVersionForUrl } from '../../bridge/commands'
import { RELEASE_HOST } from '../../site'
import { readJson, STORAGE_KEYS, writeJson } from '../../storage'

export interface BackendInstance {
  id: string
  display_name: string
  address: string
  tags?: string[]
}

export interface InstanceList {
  updated_at?: string
  instances: BackendInstance[]
}

export const INSTANCES_PATH = '/quillovox/backend-instances.json'
export const INSTANCES_REFRESH_MS = 300_000

const trimmed = (v: unknown): string | null => (typeof v === 'string' && v.trim() !== '' ? v.trim() : null)

/** Entries without an id, a display name or an address are dropped; empty tag lists are left out. */
export function normalizeInstances(value: unknown): InstanceList | null {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return null
  const raw = value as { updated_at?: unknown; instances?: unknown }
  if (!Array.isArray(raw.instances)) return null
  const instances: BackendInstance[] = []
  for (const entry of raw.instances) {
    if (!entry || typeof entry !== 'object') continue
    const e = entry as Record<string, unknown>
    const id = trimmed(e.id)
    const display_name = trimmed(e.display_name)
    const address = trimmed(e.address)
    if (!id || !display_name || !address) continue
    const tags = Array.isArray(e.tags) ? e.tags.map(trimmed).filter((t): t is string => t !== null) : []
    instances.push(tags.length > 0 ? { id, display_name, address, tags } : { id, display_name, address })
  }
  const updated = trimmed(raw.updated_at)
  return updated ? { updated_at: updated, instances } : { instances }
}

/** Trimmed, without trailing slashes. */
export function stripAddress(url: string): string {
  return url.trim().replace(/\/+$/, '')
}

/** The instance whose address matches, ignoring case and trailing slashes; '' for custom. */
export function matchInstance(instances: BackendInstance[], url: string): string {
  const wanted = stripAddress(url).toLowerCase()
  return instances.find((i) => stripAddress(i.address).toLowerCase() === wanted)?.id ?? ''
}

const knownVersion = (v: unknown): string | null =>
  typeof v === 'string' && v.trim() !== '' && v.trim().toLowerCase() !== 'unknown' ? v : null

/** The answer's version, else its git ref; never "unknown" in any case. */
export function chooseVersion(answer: unknown): string | null {
  if (!answer || typeof answer !== 'object') return null
  const a = answer as { version?: unknown; git_ref?: unknown }
  return knownVersion(a.version) ?? knownVersion(a.git_ref)
}

export function instanceLabel(instance: BackendInstance, version: string | null | undefined): string {
  let label = instance.display_name
  if (version && version.toLowerCase() !== 'unknown') label += ` · ${version}`
  if (instance.tags && instance.tags.length > 0) label += ` (${instance.tags.join(', ')})`
  return label
}

function withTimestamp(url: string): string {
  return `${url}${url.includes('?') ? '&' : '?'}ts=${Date.now()}`
}

/** The sources in order: the release host (override, then built-in: the same here), then our own file. */
export function instanceSources(): string[] {
  const host = RELEASE_HOST.replace(/\/+$/, '')
  const remote = host ? [`${host}${INSTANCES_PATH}`, `${host}${INSTANCES_PATH}`] : []
  return [...remote, '/backend-instances.json']
}

export async function fetchInstances(): Promise<InstanceList | null> {
  for (const source of instanceSources()) {
    try {
      const response = await fetch(withTimestamp(source), { cache: 'no-store' })
      if (!response.ok) continue
      const list = normalizeInstances(await response.json())
      if (list) return list
    } catch {
      // next source
    }
  }
  return null
}

export interface Instances {
  list: BackendInstance[]
  versions: Record<string, string | null>
  busy: boolean
}

/** The instance list with its versions, refreshed every 300 s while the page shows. */
export function useInstances(): Instances {
  const [list, setList] = useState<BackendInstance[]>(() => {
    const cached = normalizeInstances(readJson(STORAGE_KEYS.backendInstances))
    return cached && cached.instances.length > 0 ? cached.instances : []
  })
  const [versions, setVersions] = useState<Record<string, string | null>>({})
  const [firstRound, setFirstRound] = useState(true)
  const fetching = useRef(false)
  const probes = useRef(0)
  const probeSeq = useRef(0)
  const live = useRef(true)

  const probe = useCallback(async (instances: BackendInstance[]) => {
    const mine = ++probeSeq.current
    probes.current++
    try {
      const answers = await Promise.all(
        instances.map((i) => backendGetVersionForUrl(stripAddress(i.address)).then(chooseVersion, () => null)),
      )
      // A probe of an older list that answers late must not replace the newer one's versions.
      if (live.current && mine === probeSeq.current) {
        setVersions(Object.fromEntries(instances.map((i, n) => [i.id, answers[n]])))
      }
    } finally {
      probes.current--
    }
  }, [])

  useEffect(() => {
    live.current = true
    if (list.length > 0) void probe(list)
    // The first round runs at once, even while the cached list is being
    // probed: it alone ends the loading state.
    const round = async (first: boolean) => {
      if (!first && (fetching.current || probes.current > 0)) return
      fetching.current = true
      let fetched: InstanceList | null
      try {
        fetched = await fetchInstances()
      } finally {
        fetching.current = false
      }
      if (!live.current) return
      setFirstRound(false)
      if (fetched && fetched.instances.length > 0) {
        setList(fetched.instances)
        writeJson(STORAGE_KEYS.backendInstances, fetched)
        await probe(fetched.instances)
      }
    }
    void round(true)
    const timer = setInterval(() => void round(false), INSTANCES_REFRESH_MS)
    return () => {
      live.current = false
      clearInterval(timer)
    }
    // The cached list is probed once, at mount.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [probe])

  return { list, versions, busy: firstRound || list.some((i) => !(i.id in versions)) }
}
