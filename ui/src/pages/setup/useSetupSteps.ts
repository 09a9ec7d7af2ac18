// The setup assistant's data: the stored connection and the check of the
// key typed (a pause after the last keystroke; an answer for an older key
// does not count), then, once the key works, the profiles and the stored
// trigger maps that the mapping step edits and saves.
import { useCallback, useEffect, useRef, useState } from 'react'
import { listen } from '../../bridge'
import { backendListProfiles, getPlatformCapabilities } from '../../bridge/commands'
import { classifyError } from '../../errors'
import { useT } from '../../i18n'
import {
  EMPTY_BACKEND_CONFIG,
  loadBackendConfig,
  loadDefaultBackendUrl,
  saveBackendConfig,
  type BackendConfig,
} from '../backend-config'
import type { PlatformCapabilities } from '../capabilities'
import { useLatest } from '../latest'
import { toProfiles, type Profile } from '../profiles'
import { loadTriggerMaps, saveTriggerMaps } from '../TriggersPage'
import {
  DOUBLE_TAP_KEYS,
  fromStored,
  hasMapping,
  offeredDoubleTapKeys,
  SPEECHMIKE_BUTTONS,
  type PageMap,
} from '../trigger-maps'

export const CHECK_DELAY_MS = 650

export type Step = 'connection' | 'mappings'
export type Check = { state: 'idle' | 'checking' | 'ok' | 'error'; message: string }

const pairOf = (address: string, key: string) => `${address}\n${key}`

export function useSetupSteps(speechmike: boolean, onFinish: () => void) {
  const t = useT()
  const [step, setStep] = useState<Step>('connection')
  const [config, setConfig] = useState<BackendConfig | null>(null)
  const [defaultUrl, setDefaultUrl] = useState<string | null>(null)
  const [key, setKey] = useState('')
  const [check, setCheck] = useState<Check>({ state: 'idle', message: '' })
  const [caps, setCaps] = useState<PlatformCapabilities | null>(null)
  const [profiles, setProfiles] = useState<Profile[] | null>(null)
  const [profileError, setProfileError] = useState<string | null>(null)
  const [doubleTap, setDoubleTap] = useState<PageMap>(fromStored({}, DOUBLE_TAP_KEYS))
  const [buttons, setButtons] = useState<PageMap>(fromStored({}, SPEECHMIKE_BUTTONS))
  const [mapsLoaded, setMapsLoaded] = useState(false)
  const [finishing, setFinishing] = useState(false)
  const [finishError, setFinishError] = useState<string | null>(null)

  const verified = useRef<string | null>(null)
  const running = useRef(false)
  const keyEdited = useRef(false)
  const address = (config?.base_url.trim() || defaultUrl) ?? ''
  // What the running check must compare its answer with.
  const current = useLatest({ address, key: key.trim(), config })

  useEffect(() => {
    let live = true
    const load = () =>
      loadBackendConfig().then(
        (stored) => {
          if (!live) return
          setConfig(stored)
          if (!keyEdited.current) setKey(stored.api_key)
        },
        () => live && setConfig((c) => c ?? EMPTY_BACKEND_CONFIG),
      )
    void loadDefaultBackendUrl().then((url) => live && setDefaultUrl(url))
    void load()
    getPlatformCapabilities<PlatformCapabilities>().then(
      (answer) => live && setCaps(answer && typeof answer === 'object' ? answer : null),
      () => {},
    )
    const unlisten = listen('backend_config_updated', () => void load())
    return () => {
      live = false
      unlisten()
    }
  }, [])

  // Named so that a check can start the next one when it ends.
  const runCheck = useCallback(
    async function runCheck() {
      const { address: checkedAddress, key: checkedKey, config: loaded } = current.current
      if (!loaded || checkedKey === '') return
      const pair = pairOf(checkedAddress, checkedKey)
      if (pair === verified.current || running.current) return
      running.current = true
      setCheck({ state: 'checking', message: '' })
      let outcome: { ok: true; profiles: Profile[] } | { ok: false; error: unknown }
      try {
        await saveBackendConfig({ ...loaded, base_url: checkedAddress, api_key: checkedKey }, checkedAddress)
        outcome = { ok: true, profiles: toProfiles(await backendListProfiles()) }
      } catch (e) {
        outcome = { ok: false, error: e }
      }
      running.current = false
      const now = current.current
      if (pairOf(now.address, now.key) !== pair) {
        // The key changed while this one was checked: its answer no longer counts.
        if (now.key === '') setCheck({ state: 'idle', message: '' })
        else void runCheck()
        return
      }
      if (outcome.ok) {
        verified.current = pair
        setProfiles(outcome.profiles)
        setProfileError(null)
        setCheck({ state: 'ok', message: t('setupAssistant.connection.success') })
      } else {
        const report = classifyError(outcome.error, t)
        setCheck({ state: 'error', message: report.hint ? `${report.message} ${report.hint}` : report.message })
      }
    },
    [current, t],
  )

  const trimmedKey = key.trim()
  const loaded = config !== null
  useEffect(() => {
    if (step !== 'connection' || !loaded) return
    if (trimmedKey === '') {
      verified.current = null
      if (!running.current) setCheck({ state: 'idle', message: '' })
      return
    }
    const timer = setTimeout(() => void runCheck(), CHECK_DELAY_MS)
    return () => clearTimeout(timer)
  }, [step, loaded, trimmedKey, address, runCheck])

  const ok = check.state === 'ok'
  // Every successful check (and a new language) reads the stored maps again,
  // and the selectors wait until they are in.
  const mapsRead = ok ? t : null
  const [mapsReadBefore, setMapsReadBefore] = useState({ read: mapsRead })
  if (mapsRead !== mapsReadBefore.read) {
    setMapsReadBefore({ read: mapsRead })
    if (ok) setMapsLoaded(false)
  }
  useEffect(() => {
    if (!ok) return
    let live = true
    loadTriggerMaps()
      .then(
        (maps) => {
          if (!live) return
          setDoubleTap(maps.doubleTap)
          setButtons(maps.speechmike)
        },
        (e) => console.warn('Failed to load the trigger maps', e),
      )
      .finally(() => live && setMapsLoaded(true))
    backendListProfiles().then(
      (answer) => live && (setProfiles(toProfiles(answer)), setProfileError(null)),
      (e) => live && setProfileError(classifyError(e, t).message),
    )
    return () => {
      live = false
    }
  }, [ok, t])

  // The selectors wait for the stored maps, so a late read cannot undo a choice.
  const offered = offeredDoubleTapKeys(caps)
  const mapped = hasMapping(doubleTap, offered) || (speechmike && hasMapping(buttons, SPEECHMIKE_BUTTONS))
  const canFinish = profiles !== null && mapsLoaded && mapped

  const finish = async () => {
    setFinishing(true)
    setFinishError(null)
    try {
      await saveTriggerMaps({ doubleTap, speechmike: buttons }, true)
      onFinish()
    } catch (e) {
      setFinishError(classifyError(e, t).message)
    } finally {
      setFinishing(false)
    }
  }

  const editKey = (value: string) => {
    keyEdited.current = true
    setKey(value)
  }

  return {
    step,
    setStep,
    key,
    editKey,
    loaded,
    check,
    ok,
    offered,
    profiles,
    profileError,
    doubleTap,
    setDoubleTap,
    buttons,
    setButtons,
    mapsLoaded,
    mapped,
    canFinish,
    finish,
    finishing,
    finishError,
  }
}
