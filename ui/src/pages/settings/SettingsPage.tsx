import { useEffect, useRef, useState } from 'react'
import { RefreshCw } from 'lucide-react'
import {
  getAudioInputDevice,
  isAdvancedSettingsEnabled,
  listAudioInputDevices,
  setAudioInputDevice,
} from '../../bridge/commands'
import { confirmAction } from '../../confirm'
import { classifyError } from '../../errors'
import { LANGUAGES, setLanguage, storedLanguage, useLanguage, useT, type Language } from '../../i18n'
import { Button } from '../../ui/Button'
import { Panel } from '../../ui/Panel'
import { useCapabilities, isMacos } from '../capabilities'
import { Checkbox, ErrorText, Field, PageTitle, Select, TextInput, errorText } from '../fields'
import { AdvancedSection } from './AdvancedSection'
import { ApiKeyPanel, ConnectionPanel } from './ConnectionSections'
import { HistorySection, SyncSection } from './HistorySyncSections'
import { useInstances } from './instances'
import {
  minutesText,
  normalizeRecording,
  normalizeStartup,
  parseMaxMinutes,
  RECORDING_DEFAULTS,
  STARTUP_DEFAULTS,
} from './model'
import { useBackendSection } from './useBackendSection'
import { SECTION_SAVE_DELAY_MS, useSettingsRecord } from './useSettingsRecord'
import { SaveState } from '../SaveState'

export function SettingsPage() {
  const t = useT()
  const language = useLanguage()
  const { caps, refresh: refreshCaps } = useCapabilities()
  const macos = isMacos(caps)
  const backend = useBackendSection()
  const instances = useInstances()
  const advancedEnabled = useAdvancedEnabled()

  const resetBackend = async () => {
    if (!(await confirmAction(t('settings.backendResetConfirmTitle'), t('settings.backendResetConfirmBody')))) return
    backend.edit({ base_url: backend.defaultUrl ?? '', api_key: '', device_label: null })
    backend.flush()
  }

  const saveError = backend.error
    ? (() => {
        const report = classifyError(backend.error, t)
        return report.raw.trim() !== '' ? report.message : 'Failed to save backend settings'
      })()
    : null
  const backendError = saveError ?? backend.loadError

  return (
    <div data-testid="settings-page" className="space-y-4">
      <PageTitle
        title={t('settings.title')}
        subtitle={t('settings.subtitle')}
        aside={
          <>
            <SaveState
              testId="backend-save-state"
              saving={backend.saving}
              lastSaved={backend.lastSaved}
              savingKey="settings.backendSaving"
              savedKey="settings.backendLastSaved"
            />
            <Button variant="secondary" onClick={() => void resetBackend()} disabled={!backend.loaded}>
              {t('settings.backendReset')}
            </Button>
          </>
        }
      />
      {backendError && (
        <div
          data-testid="backend-error"
          role="alert"
          className="flex items-center justify-between gap-3 rounded-2xl border border-red-200 bg-red-50 p-3 text-sm text-red-700"
        >
          <span>{backendError}</span>
          {saveError === null && (
            <Button data-testid="backend-load-retry" variant="secondary" onClick={backend.reload}>
              {t('about.retry')}
            </Button>
          )}
        </div>
      )}

      <ConnectionPanel backend={backend} instances={instances} />
      <ApiKeyPanel backend={backend} caps={caps} />

      <Panel className="grid gap-4 p-5 md:grid-cols-2">
        <Field label={t('settings.deviceName')}>
          <TextInput
            data-testid="device-name"
            readOnly
            value={backend.deviceName}
            placeholder={t('settings.deviceNamePlaceholder')}
          />
        </Field>
        <Field label={t('settings.language')}>
          <Select
            data-testid="language-select"
            value={storedLanguage() ?? 'system'}
            onChange={(e) => setLanguage(e.target.value === 'system' ? null : (e.target.value as Language))}
          >
            <option value="system">{`${t('settings.languageSystem')} (${language})`}</option>
            {LANGUAGES.map((code) => (
              <option key={code} value={code}>
                {t(`settings.language.${code}`)}
              </option>
            ))}
          </Select>
        </Field>
        <MicrophoneField />
      </Panel>

      <RecordingAndStartup />
      <HistorySection />
      <SyncSection />
      {advancedEnabled && <AdvancedSection caps={caps} macos={macos} onPermissionsChanged={refreshCaps} />}
    </div>
  )
}

/** Whether the advanced section shows (a start-up switch of the core). */
function useAdvancedEnabled(): boolean {
  const [enabled, setEnabled] = useState(false)
  useEffect(() => {
    isAdvancedSettingsEnabled().then(
      (on) => setEnabled(on === true),
      () => setEnabled(false),
    )
  }, [])
  return enabled
}

function MicrophoneField() {
  const t = useT()
  const [devices, setDevices] = useState<string[]>([])
  const [chosen, setChosen] = useState<string | null>(null)
  const [error, setError] = useState<string | null>(null)
  // The list is read as soon as the field appears.
  const [busy, setBusy] = useState(true)

  const read = () =>
    Promise.all([listAudioInputDevices(), getAudioInputDevice()])
      .then(
        ([list, device]) => {
          setDevices(Array.isArray(list) ? list.filter((d): d is string => typeof d === 'string') : [])
          setChosen(typeof device === 'string' && device.trim() !== '' ? device : null)
          setError(null)
        },
        (e) => setError(errorText(e, t('settings.microphoneErrorLoad'))),
      )
      .finally(() => setBusy(false))
  const refresh = () => {
    setBusy(true)
    void read()
  }
  useEffect(() => {
    void read()
    // eslint-disable-next-line react-hooks/exhaustive-deps -- read once when the field appears
  }, [])

  const choose = (device: string | null) => {
    setChosen(device)
    setAudioInputDevice(device).then(
      () => setError(null),
      (e) => setError(errorText(e, t('settings.microphoneErrorSave'))),
    )
  }

  const names = chosen !== null && !devices.includes(chosen) ? [chosen, ...devices] : devices
  return (
    <div className="md:col-span-2">
      <Field label={t('settings.microphone')}>
        <div className="flex gap-2">
          <Select data-testid="microphone-select" value={chosen ?? ''} onChange={(e) => choose(e.target.value || null)}>
            <option value="">{t('settings.microphoneSystem')}</option>
            {names.map((name) => (
              <option key={name} value={name}>
                {name}
              </option>
            ))}
          </Select>
          <Button variant="secondary" busy={busy} onClick={refresh}>
            <RefreshCw aria-hidden="true" className="h-4 w-4" />
            {t('settings.microphoneRefresh')}
          </Button>
        </div>
      </Field>
      <ErrorText>{error}</ErrorText>
    </div>
  )
}

function RecordingAndStartup() {
  const t = useT()
  const startup = useSettingsRecord('startup', STARTUP_DEFAULTS, normalizeStartup)
  const recording = useSettingsRecord('recording', RECORDING_DEFAULTS, normalizeRecording)
  const seconds = recording.value.max_recording_seconds
  const [minutes, setMinutes] = useState(minutesText(seconds))
  const typing = useRef(false)
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined)
  const { edit, flush, lastSaved } = recording

  // Each load and save shows the stored length, which may differ from what
  // was typed (clamped, rounded) even when the seconds did not change.
  useEffect(() => {
    if (!typing.current) setMinutes(minutesText(seconds))
  }, [seconds, lastSaved])
  useEffect(() => () => clearTimeout(timer.current), [])

  const typeMinutes = (text: string) => {
    setMinutes(text)
    typing.current = true
    clearTimeout(timer.current)
    timer.current = setTimeout(() => {
      typing.current = false
      const parsed = parseMaxMinutes(text)
      if (parsed === null) return
      edit({ max_recording_seconds: parsed })
      flush()
    }, SECTION_SAVE_DELAY_MS)
  }

  return (
    <Panel className="grid gap-4 p-5 md:grid-cols-3">
      <div>
        <p className="mb-2 font-mono text-[11px] uppercase tracking-wider text-slate">
          {t('settings.startupMinimizeToTray')}
        </p>
        <Checkbox
          data-testid="startup-minimize"
          label={t('settings.startupMinimizeToTrayHint')}
          checked={startup.value.minimize_to_tray_on_launch}
          onChange={(e) => startup.edit({ minimize_to_tray_on_launch: e.target.checked })}
        />
        <ErrorText>{startup.errorMessage}</ErrorText>
      </div>
      <Field label={t('settings.recordingFormat')} hint={t('settings.recordingFormatHint')}>
        <Select
          data-testid="recording-format"
          value={recording.value.audio_format}
          onChange={(e) => {
            edit({ audio_format: e.target.value === 'mp3' ? 'mp3' : 'ogg' })
            flush()
          }}
        >
          <option value="ogg">{t('settings.recordingFormatOgg')}</option>
          <option value="mp3">{t('settings.recordingFormatMp3')}</option>
        </Select>
      </Field>
      <Field label={t('settings.recordingMaxDuration')} hint={t('settings.recordingMaxDurationHint')}>
        <TextInput
          data-testid="max-duration"
          type="text"
          inputMode="decimal"
          value={minutes}
          onChange={(e) => typeMinutes(e.target.value)}
          onBlur={() => {
            if (timer.current === undefined) typing.current = false
          }}
        />
      </Field>
      <div className="md:col-span-3">
        <ErrorText>{recording.errorMessage}</ErrorText>
      </div>
    </Panel>
  )
}
