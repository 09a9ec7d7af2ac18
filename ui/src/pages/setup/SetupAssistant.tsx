import { useCallback, useEffect, useRef, useState } from 'react'
import { invoke, listen } from '../../bridge'
import { classifyError } from '../../errors'
import { useT } from '../../i18n'
import { Button } from '../../ui/Button'
import { Chip } from '../../ui/Chip'
import { Modal } from '../../ui/Modal'
import { Panel } from '../../ui/Panel'
import {
  EMPTY_BACKEND_CONFIG,
  loadBackendConfig,
  loadDefaultBackendUrl,
  saveBackendConfig,
  type BackendConfig,
} from '../backend-config'
import type { PlatformCapabilities } from '../capabilities'
import { Field, TextInput } from '../fields'
import { useLatest } from '../latest'
import { toProfiles, type Profile } from '../profiles'
import { loadTriggerMaps, ProfileSelect, saveTriggerMaps } from '../TriggersPage'
import {
  DOUBLE_TAP_KEYS,
  fromStored,
  hasMapping,
  offeredDoubleTapKeys,
  SPEECHMIKE_BUTTONS,
  type PageMap,
} from '../trigger-maps'

export const CHECK_DELAY_MS = 650

type Step = 'connection' | 'mappings'
type Check = { state: 'idle' | 'checking' | 'ok' | 'error'; message: string }

const pairOf = (address: string, key: string) => `${address}\n${key}`

export function SetupAssistant({
  speechmike,
  onDismiss,
  onFinish,
}: {
  speechmike: boolean
  onDismiss: () => void
  onFinish: () => void
}) {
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
    invoke<PlatformCapabilities>('get_platform_capabilities').then(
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
        outcome = { ok: true, profiles: toProfiles(await invoke('backend_list_profiles')) }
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
    invoke<unknown>('backend_list_profiles').then(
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

  const busy = check.state === 'checking'
  const chipVariant = check.state === 'ok' ? 'success' : check.state === 'error' ? 'error' : 'info'

  return (
    <Modal open onClose={onDismiss} labelledBy="setup-assistant-title" className="max-w-3xl">
      <div data-testid="setup-assistant" data-step={step} className="space-y-5">
        <div className="flex items-start justify-between gap-4">
          <div>
            <Chip variant="info">{t('setupAssistant.pill')}</Chip>
            <h2 id="setup-assistant-title" className="mt-2 font-title text-2xl font-semibold">
              {t('setupAssistant.title')}
            </h2>
            <p className="text-sm text-slate">{t('setupAssistant.subtitle')}</p>
          </div>
          <Button variant="ghost" onClick={onDismiss}>
            {t('setupAssistant.close')}
          </Button>
        </div>
        <div className="flex gap-2">
          <Chip variant={step === 'connection' ? 'success' : 'default'}>{t('setupAssistant.steps.connection')}</Chip>
          <Chip variant={step === 'mappings' ? 'success' : 'default'}>{t('setupAssistant.steps.mappings')}</Chip>
        </div>

        {step === 'connection' ? (
          <div className="space-y-3">
            <p className="text-sm text-slate">{t('setupAssistant.connection.help')}</p>
            <Field label={t('settings.apiKey')}>
              <TextInput
                data-testid="assistant-api-key"
                type="password"
                autoComplete="off"
                value={key}
                placeholder={t('settings.apiKeyPlaceholder')}
                disabled={busy}
                onChange={(e) => {
                  keyEdited.current = true
                  setKey(e.target.value)
                }}
              />
            </Field>
            {(busy || check.message) && (
              <Chip data-testid="assistant-check" data-state={check.state} variant={chipVariant}>
                {busy ? t('settings.testing') : check.message}
              </Chip>
            )}
          </div>
        ) : (
          <div className="space-y-4">
            <p className="text-sm text-slate">
              {t(
                speechmike ? 'setupAssistant.mappings.helpWithSpeechmike' : 'setupAssistant.mappings.helpKeyboardOnly',
              )}
            </p>
            {profileError && <Chip variant="error">{profileError}</Chip>}
            {profiles !== null && profiles.length === 0 && (
              <p className="text-sm">{t('setupAssistant.profile.empty')}</p>
            )}
            {profiles !== null && profiles.length > 0 && !mapped && (
              <Chip data-testid="assistant-required" variant="warning">
                {t('setupAssistant.mappings.required')}
              </Chip>
            )}
            <Panel className="p-4">
              <div className="mb-3 flex items-center gap-3">
                <h3 className="font-title font-semibold">{t('triggers.keyboardTitle')}</h3>
                {!speechmike && <Chip variant="success">{t('setupAssistant.input.recommended')}</Chip>}
              </div>
              <p className="mb-3 text-xs text-slate">{t('setupAssistant.mappings.keyboardHint')}</p>
              <div className="grid gap-3 md:grid-cols-3">
                {offered.map((k) => (
                  <Field key={k} label={t('triggers.doubleTapLabel', { key: k.toUpperCase() })}>
                    <ProfileSelect
                      testId={`assistant-double-tap-${k}`}
                      value={doubleTap[k] ?? ''}
                      profiles={profiles ?? []}
                      t={t}
                      disabled={!mapsLoaded}
                      onChange={(v) => setDoubleTap((m) => ({ ...m, [k]: v }))}
                    />
                  </Field>
                ))}
              </div>
            </Panel>
            {speechmike && (
              <Panel className="p-4">
                <div className="mb-3 flex items-center gap-3">
                  <h3 className="font-title font-semibold">{t('triggers.speechmikeTitle')}</h3>
                  <Chip variant="success">{t('controlPanel.speechmike.connected')}</Chip>
                </div>
                <p className="mb-3 text-xs text-slate">{t('setupAssistant.mappings.speechmikeHint')}</p>
                <div className="grid gap-3 md:grid-cols-3">
                  {SPEECHMIKE_BUTTONS.map((b) => (
                    <Field key={b} label={b}>
                      <ProfileSelect
                        testId={`assistant-speechmike-${b}`}
                        value={buttons[b] ?? ''}
                        profiles={profiles ?? []}
                        t={t}
                        disabled={!mapsLoaded}
                        onChange={(v) => setButtons((m) => ({ ...m, [b]: v }))}
                      />
                    </Field>
                  ))}
                </div>
              </Panel>
            )}
            {finishError && <Chip variant="error">{finishError}</Chip>}
          </div>
        )}

        <div className="flex justify-between gap-3">
          {step === 'connection' ? (
            <Button variant="secondary" onClick={onDismiss}>
              {t('setupAssistant.later')}
            </Button>
          ) : (
            <Button variant="secondary" onClick={() => setStep('connection')}>
              {t('setupAssistant.back')}
            </Button>
          )}
          {step === 'connection' ? (
            <Button data-testid="assistant-next" disabled={!loaded || !ok} onClick={() => setStep('mappings')}>
              {t('setupAssistant.next')}
            </Button>
          ) : (
            <Button data-testid="assistant-finish" busy={finishing} disabled={!canFinish} onClick={() => void finish()}>
              {t('setupAssistant.finish')}
            </Button>
          )}
        </div>
      </div>
    </Modal>
  )
}
