import { useEffect, useState } from 'react'
import { RefreshCw } from 'lucide-react'
import {
  getDoubleTapProfileMap,
  getSpeechmikeProfileMap,
  openAccessibilitySettings,
  requestInputMonitoringPermission,
  setDoubleTapProfileMap,
  setSpeechmikeProfileMap,
} from '../bridge/commands'
import { confirmAction } from '../confirm'
import { useT, type MessageKey, type Translate } from '../i18n'
import { Button } from '../ui/Button'
import { Chip } from '../ui/Chip'
import { Panel } from '../ui/Panel'
import { useAutosave } from './autosave'
import { isMacos, useCapabilities } from './capabilities'
import { Field, PageTitle, SectionTitle, Select } from './fields'
import { profileLabel, useProfiles, type Profile } from './profiles'
import {
  cleanStale,
  DOUBLE_TAP_KEYS,
  fromStored,
  offeredDoubleTapKeys,
  SPEECHMIKE_BUTTONS,
  toWire,
  type PageMap,
} from './trigger-maps'
import { SaveState } from './SaveState'

export const TRIGGERS_SAVE_DELAY_MS = 400

interface Maps {
  speechmike: PageMap
  doubleTap: PageMap
}

const EMPTY: Maps = { speechmike: fromStored({}, SPEECHMIKE_BUTTONS), doubleTap: fromStored({}, DOUBLE_TAP_KEYS) }

/**
 * Both maps, every button and all three double-tap keys: the page saves the
 * SpeechMike map first, the setup assistant the double taps.
 */
export async function saveTriggerMaps(maps: Maps, doubleTapFirst = false): Promise<void> {
  const speechmike = () => setSpeechmikeProfileMap(toWire(maps.speechmike, SPEECHMIKE_BUTTONS))
  const doubleTap = () => setDoubleTapProfileMap(toWire(maps.doubleTap, DOUBLE_TAP_KEYS))
  if (doubleTapFirst) {
    await doubleTap()
    await speechmike()
  } else {
    await speechmike()
    await doubleTap()
  }
}

export async function loadTriggerMaps(): Promise<Maps> {
  const [speechmike, doubleTap] = await Promise.all([getSpeechmikeProfileMap(), getDoubleTapProfileMap()])
  return { speechmike: fromStored(speechmike, SPEECHMIKE_BUTTONS), doubleTap: fromStored(doubleTap, DOUBLE_TAP_KEYS) }
}

const MODIFIER_KEYS: Record<string, { mac: MessageKey; other: MessageKey }> = {
  ctrl: { mac: 'triggers.modifier.control', other: 'triggers.modifier.ctrl' },
  alt: { mac: 'triggers.modifier.option', other: 'triggers.modifier.alt' },
  shift: { mac: 'triggers.modifier.shift', other: 'triggers.modifier.shift' },
}

export function ProfileSelect({
  value,
  profiles,
  t,
  onChange,
  testId,
  disabled,
}: {
  value: string
  profiles: Profile[]
  t: Translate
  onChange: (value: string) => void
  testId?: string
  disabled?: boolean
}) {
  const known = value === '' || profiles.some((p) => String(p.id) === value)
  return (
    <Select data-testid={testId} value={value} disabled={disabled} onChange={(e) => onChange(e.target.value)}>
      <option value="">{t('triggers.noProfile')}</option>
      {!known && <option value={value}>{t('triggers.profileFallback', { id: value })}</option>}
      {profiles.map((p) => (
        <option key={p.id} value={String(p.id)}>
          {profileLabel(p, t)}
        </option>
      ))}
    </Select>
  )
}

/**
 * The two trigger maps of the page: read when it appears, saved a pause
 * after each change, and let go of profiles the service no longer lists.
 */
function useTriggerMaps(profiles: Profile[]) {
  const maps = useAutosave<Maps>(EMPTY, {
    delayMs: TRIGGERS_SAVE_DELAY_MS,
    save: async (value) => {
      await saveTriggerMaps(value)
    },
  })
  const [loaded, setLoaded] = useState(false)
  const { load, edit } = maps

  useEffect(() => {
    loadTriggerMaps().then(
      (stored) => {
        load(stored)
        setLoaded(true)
      },
      (e) => console.warn('Failed to load the trigger maps', e),
    )
  }, [load])

  // A profile deleted on the service leaves every mapping that pointed at it.
  const ids = profiles.map((p) => p.id).join(',')
  useEffect(() => {
    if (!loaded || profiles.length === 0) return
    const listed = new Set(profiles.map((p) => p.id))
    const speech = cleanStale(maps.value.speechmike, listed)
    const taps = cleanStale(maps.value.doubleTap, listed)
    if (speech || taps) edit({ speechmike: speech ?? maps.value.speechmike, doubleTap: taps ?? maps.value.doubleTap })
    // Runs when the list or the loaded maps change, not on every edit.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [ids, loaded])
  return maps
}

export function TriggersPage({
  speechmike,
  onOpenAssistant,
}: {
  speechmike: boolean | null
  onOpenAssistant: () => void
}) {
  const t = useT()
  const { caps, refresh: refreshCaps } = useCapabilities()
  const macos = isMacos(caps)
  const profiles = useProfiles(t)
  const maps = useTriggerMaps(profiles.profiles)
  const { edit } = maps
  const [expanded, setExpanded] = useState(speechmike === true)

  // Only the user collapses the card; a connecting SpeechMike opens it.
  const [speechmikeBefore, setSpeechmikeBefore] = useState(speechmike)
  if (speechmike !== speechmikeBefore) {
    setSpeechmikeBefore(speechmike)
    if (speechmike === true) setExpanded(true)
  }

  const offered = offeredDoubleTapKeys(caps)

  const reset = async () => {
    if (!(await confirmAction(t('triggers.resetConfirmTitle'), t('triggers.resetConfirmBody')))) return
    const doubleTap = { ...maps.value.doubleTap }
    for (const key of offered) doubleTap[key] = ''
    edit({ speechmike: fromStored({}, SPEECHMIKE_BUTTONS), doubleTap })
  }

  const setMapping = (which: keyof Maps, key: string, value: string) =>
    edit({ [which]: { ...maps.value[which], [key]: value } } as Partial<Maps>)

  const missing = (required?: boolean, granted?: boolean) => required === true && granted !== true
  const permissionsBox =
    macos &&
    (missing(caps?.requires_accessibility_permission, caps?.accessibility_permission_granted) ||
      missing(caps?.requires_input_monitoring_permission, caps?.input_monitoring_permission_granted))

  return (
    <div data-testid="triggers-page" className="space-y-4">
      <PageTitle
        title={t('triggers.title')}
        subtitle={t('triggers.subtitle')}
        aside={
          <>
            <SaveState
              testId="triggers-save-state"
              saving={maps.saving}
              lastSaved={maps.lastSaved}
              savingKey="triggers.saving"
              savedKey="triggers.lastSaved"
            />
            <Button variant="secondary" onClick={onOpenAssistant}>
              {t('setupAssistant.reopen')}
            </Button>
            <Button variant="danger" onClick={() => void reset()}>
              {t('triggers.reset')}
            </Button>
          </>
        }
      />
      {profiles.error && (
        <Chip data-testid="profiles-error" variant="error">
          {profiles.error}
        </Chip>
      )}
      {profiles.loaded && !profiles.error && profiles.profiles.length === 0 ? (
        <Panel data-testid="triggers-empty" className="p-6">
          <SectionTitle title={t('triggers.empty.title')} subtitle={t('triggers.empty.body')} />
          <div className="flex gap-2">
            <Button busy={profiles.loading} onClick={profiles.reload}>
              {profiles.loading ? t('triggers.loadingProfiles') : t('triggers.refreshProfiles')}
            </Button>
            <Button variant="secondary" onClick={onOpenAssistant}>
              {t('setupAssistant.reopen')}
            </Button>
          </div>
        </Panel>
      ) : (
        <>
          <Panel data-testid="keyboard-card" className="p-5">
            <SectionTitle
              title={t('triggers.keyboardTitle')}
              subtitle={t(macos ? 'triggers.keyboardSubtitleMac' : 'triggers.keyboardSubtitle')}
              aside={
                <Button variant="secondary" busy={profiles.loading} onClick={profiles.reload}>
                  <RefreshCw aria-hidden="true" className="h-4 w-4" />
                  {t('triggers.refreshProfiles')}
                </Button>
              }
            />
            {permissionsBox && (
              <div
                data-testid="triggers-permissions"
                className="mb-4 space-y-2 rounded-xl border border-amber-200 bg-amber-50 p-4 text-sm"
              >
                <p className="font-semibold">{t('triggers.macosPermissionsTitle')}</p>
                <div className="flex items-center justify-between gap-3">
                  <span>{t('triggers.macosAccessibilityMissing')}</span>
                  <Button
                    variant="secondary"
                    onClick={() =>
                      openAccessibilitySettings()
                        .catch((e) => console.warn('Failed to open the Accessibility settings', e))
                        .finally(refreshCaps)
                    }
                  >
                    {t('triggers.macosOpenAccessibility')}
                  </Button>
                </div>
                <div className="flex items-center justify-between gap-3">
                  <span>{t('triggers.macosInputMonitoringHint')}</span>
                  <Button
                    variant="secondary"
                    onClick={() =>
                      requestInputMonitoringPermission()
                        .catch((e) => console.warn('Input monitoring request failed', e))
                        .finally(refreshCaps)
                    }
                  >
                    {t('triggers.macosRequestInputMonitoring')}
                  </Button>
                </div>
              </div>
            )}
            <div className="grid gap-4 md:grid-cols-3">
              {offered.map((key) => {
                const names = MODIFIER_KEYS[key]
                const name = names ? t(macos ? names.mac : names.other) : key.toUpperCase()
                return (
                  <Field key={key} label={t('triggers.doubleTapLabel', { key: name })}>
                    <ProfileSelect
                      testId={`double-tap-${key}`}
                      value={maps.value.doubleTap[key] ?? ''}
                      profiles={profiles.profiles}
                      t={t}
                      onChange={(v) => setMapping('doubleTap', key, v)}
                    />
                  </Field>
                )
              })}
            </div>
          </Panel>
          <Panel data-testid="speechmike-card" className="p-5">
            <SectionTitle
              title={
                <span className="flex items-center gap-3">
                  {t('triggers.speechmikeTitle')}
                  {speechmike === true ? (
                    <Chip variant="success">{t('controlPanel.speechmike.connected')}</Chip>
                  ) : (
                    <Chip variant="info">{t('triggers.speechmikeOptional')}</Chip>
                  )}
                </span>
              }
              subtitle={t(speechmike === true ? 'triggers.speechmikeDetected' : 'triggers.speechmikeHiddenHint')}
              aside={
                <Button data-testid="speechmike-toggle" variant="ghost" onClick={() => setExpanded((x) => !x)}>
                  {expanded ? t('triggers.hideSpeechmike') : t('triggers.showSpeechmike')}
                </Button>
              }
            />
            {expanded && (
              <div className="grid gap-4 md:grid-cols-3">
                {SPEECHMIKE_BUTTONS.map((button) => (
                  <Field key={button} label={button}>
                    <ProfileSelect
                      testId={`speechmike-${button}`}
                      value={maps.value.speechmike[button] ?? ''}
                      profiles={profiles.profiles}
                      t={t}
                      onChange={(v) => setMapping('speechmike', button, v)}
                    />
                  </Field>
                ))}
              </div>
            )}
          </Panel>
        </>
      )}
    </div>
  )
}
