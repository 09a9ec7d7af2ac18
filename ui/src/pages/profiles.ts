// Transcription profiles of the service as the pages list them, and how a
// profile is named on screen.
import { useCallback, useEffect, useRef, useState } from 'react'
import { backendListProfiles } from '../bridge/commands'
import { classifyError } from '../errors'
import { useLatest } from './latest'
import type { Translate } from '../i18n'

export interface Profile {
  id: number
  name?: string | null
  [field: string]: unknown
}

/** The profiles of an answer of `backend_list_profiles`; entries without a numeric id are left out. */
export function toProfiles(answer: unknown): Profile[] {
  if (!Array.isArray(answer)) return []
  return answer.filter(
    (p): p is Profile =>
      !!p && typeof p === 'object' && typeof (p as Profile).id === 'number' && Number.isFinite((p as Profile).id),
  )
}

/** The trimmed name, else "Profile {id}", else the generic fallback. */
export function profileLabel(profile: { id?: unknown; name?: unknown }, t: Translate): string {
  const name = typeof profile.name === 'string' ? profile.name.trim() : ''
  if (name !== '') return name
  if (typeof profile.id === 'number' && Number.isFinite(profile.id))
    return t('triggers.profileFallback', { id: profile.id })
  return t('profiles.fallbackGeneric')
}

export interface ProfileList {
  profiles: Profile[]
  /** True once an answer (or a failure) has come. */
  loaded: boolean
  loading: boolean
  /** The classifier's message, or `profiles.errorLoad`. */
  error: string | null
  reload: () => void
}

/** Lists the profiles when `enabled` becomes true, and again on `reload`. */
export function useProfiles(t: Translate, enabled = true): ProfileList {
  const [state, setState] = useState<Omit<ProfileList, 'reload'>>({
    profiles: [],
    loaded: false,
    loading: enabled,
    error: null,
  })
  const tRef = useLatest(t)
  const generation = useRef(0)

  // Enabling shows the list as loading at once; the effect below sends the request.
  const [wasEnabled, setWasEnabled] = useState(enabled)
  if (enabled !== wasEnabled) {
    setWasEnabled(enabled)
    if (enabled) setState((s) => ({ ...s, loading: true }))
  }

  const request = useCallback(() => {
    const mine = ++generation.current
    backendListProfiles().then(
      (answer) => {
        if (mine === generation.current)
          setState({ profiles: toProfiles(answer), loaded: true, loading: false, error: null })
      },
      (e) => {
        if (mine !== generation.current) return
        const report = classifyError(e, tRef.current)
        const message = report.raw.trim() !== '' ? report.message : tRef.current('profiles.errorLoad')
        setState((s) => ({ ...s, loaded: true, loading: false, error: message }))
      },
    )
  }, [tRef])

  const reload = useCallback(() => {
    setState((s) => ({ ...s, loading: true }))
    request()
  }, [request])

  useEffect(() => {
    if (enabled) request()
    // Bumped when disabled or gone, so answers still on their way are dropped.
    const requests = generation
    return () => {
      requests.current++
    }
  }, [enabled, request])

  return { ...state, reload }
}
