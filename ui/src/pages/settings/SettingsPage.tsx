import { useEffect, useRef, useState } from 'react'
import { Copy, Eye, EyeOff, QrCode, RefreshCw } from 'lucide-react'
import { invoke } from '../../bridge'
import { confirmAction } from '../../confirm'
import { classifyError } from '../../errors'
import { LANGUAGES, setLanguage, storedLanguage, useLanguage, useT, type Language } from '../../i18n'
import { Button } from '../../ui/Button'
import { Chip } from '../../ui/Chip'
import { Panel } from '../../ui/Panel'
import { useCapabilities, isMacos } from '../capabilities'
import { Checkbox, ErrorText, Field, PageTitle, SectionTitle, Select, TextInput, errorText } from '../fields'
import { AdvancedSection } from './AdvancedSection'
import { ApiKeyQr } from './ApiKeyQr'
import { HistorySection, SyncSection } from './HistorySyncSections'
import { instanceLabel, matchInstance, stripAddress, useInstances } from './instances'
import {
  minutesText,
  normalizeRecording,
  normalizeStartup,
  parseMaxMinutes,
  RECORDING_DEFAULTS,
  savedTime,
  STARTUP_DEFAULTS,
} from './model'
import { useBackendSection } from './useBackendSection'
import { SECTION_SAVE_DELAY_MS, useSettingsRecord } from './useSettingsRecord'

type TestState = { state: 'idle' | 'checking' | 'ok' | 'error'; message: string }

export const COPIED_MS = 1_500

export function SettingsPage() {
  const t = useT()
  const language = useLanguage()
  const { caps, refresh: refreshCaps } = useCapabilities()
  const macos = isMacos(caps)
  const backend = useBackendSection()
  const instances = useInstances()
  const [test, setTest] = useState<TestState>({ state: 'idle', message: '' })
  const [showKey, setShowKey] = useState(false)
  const [copied, setCopied] = useState(false)
  const [qr, setQr] = useState(false)
  const [advancedEnabled, setAdvancedEnabled] = useState(false)

  const url = backend.value.base_url
  const key = backend.value.api_key
  const trimmedKey = key.trim()

  // A new key or address makes the last test result meaningless.
  const testTarget = `${stripAddress(url).toLowerCase()}\n${trimmedKey}`
  const [testedTarget, setTestedTarget] = useState(testTarget)
  if (testTarget !== testedTarget) {
    setTestedTarget(testTarget)
    setTest({ state: 'idle', message: '' })
  }

  useEffect(() => {
    invoke<unknown>('is_advanced_settings_enabled').then(
      (on) => setAdvancedEnabled(on === true),
      () => setAdvancedEnabled(false),
    )
  }, [])

  useEffect(() => {
    if (!copied) return
    const timer = setTimeout(() => setCopied(false), COPIED_MS)
    return () => clearTimeout(timer)
  }, [copied])

  const runTest = async () => {
    setTest({ state: 'checking', message: '' })
    try {
      backend.flush()
      await backend.idle()
      await invoke('backend_health_check')
      await invoke('backend_list_profiles')
      setTest({ state: 'ok', message: t('settings.connectionOk') })
    } catch (e) {
      const report = classifyError(e, t)
      const message = report.message ? [report.message, report.hint].filter(Boolean).join(' ') : ''
      setTest({ state: 'error', message: message || t('settings.connectionError') })
    }
  }

  const resetBackend = async () => {
    if (!(await confirmAction(t('settings.backendResetConfirmTitle'), t('settings.backendResetConfirmBody')))) return
    backend.edit({ base_url: backend.defaultUrl ?? '', api_key: '', device_label: null })
    backend.flush()
  }

  const copyKey = () => {
    invoke('clipboard_copy', { text: trimmedKey }).then(
      () => setCopied(true),
      (e) => console.warn('Failed to copy the API key', errorText(e, '')),
    )
  }

  const saveError = backend.error
    ? (() => {
        const report = classifyError(backend.error, t)
        return report.raw.trim() !== '' ? report.message : 'Failed to save backend settings'
      })()
    : null
  const backendError = saveError ?? backend.loadError

  const selected = matchInstance(instances.list, url)
  const pill =
    test.state === 'ok'
      ? { variant: 'success' as const, key: 'settings.connectionOk' as const }
      : test.state === 'error'
        ? { variant: 'error' as const, key: 'settings.connectionError' as const }
        : test.state === 'checking'
          ? { variant: 'default' as const, key: 'settings.testing' as const }
          : { variant: 'default' as const, key: 'settings.connectionIdle' as const }

  return (
    <div data-testid="settings-page" className="space-y-4">
      <PageTitle
        title={t('settings.title')}
        subtitle={t('settings.subtitle')}
        aside={
          <>
            <span
              data-testid="backend-save-state"
              className="font-mono text-[11px] uppercase tracking-wider text-slate"
            >
              {backend.saving
                ? t('settings.backendSaving')
                : backend.lastSaved
                  ? t('settings.backendLastSaved', { time: savedTime(backend.lastSaved, language) })
                  : ''}
            </span>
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

      <Panel className="p-5">
        <SectionTitle
          title={t('settings.connectionTitle')}
          subtitle={t('settings.connectionSubtitle')}
          aside={
            <Chip data-testid="connection-pill" variant={pill.variant}>
              {t(pill.key)}
            </Chip>
          }
        />
        <div className="grid gap-4 md:grid-cols-2">
          <Field label={t('settings.backendInstance')}>
            <Select
              data-testid="instance-select"
              value={selected}
              aria-busy={instances.busy || undefined}
              disabled={!backend.loaded}
              onChange={(e) => {
                const instance = instances.list.find((i) => i.id === e.target.value)
                if (instance) backend.edit({ base_url: instance.address })
              }}
            >
              <option value="">{t('settings.backendCustom')}</option>
              {instances.list.map((i) => (
                <option key={i.id} value={i.id}>
                  {instanceLabel(i, instances.versions[i.id])}
                </option>
              ))}
            </Select>
          </Field>
          <Field label={t('settings.serverAddress')}>
            <TextInput
              data-testid="server-address"
              value={url}
              placeholder={backend.defaultUrl ?? ''}
              disabled={!backend.loaded}
              onChange={(e) => backend.edit({ base_url: e.target.value })}
            />
          </Field>
        </div>
        <div className="mt-4 flex flex-wrap items-center gap-3">
          <Button data-testid="test-backend" busy={test.state === 'checking'} onClick={() => void runTest()}>
            {test.state === 'checking' ? t('settings.testing') : t('settings.testBackend')}
          </Button>
          <span
            data-testid="test-result"
            className={`text-sm ${test.state === 'ok' ? 'text-[#007a7a]' : test.state === 'error' ? 'text-red-700' : 'text-slate'}`}
          >
            {test.message || t('settings.testBackendHint')}
          </span>
        </div>
      </Panel>

      <Panel className="p-5">
        <Field label={t('settings.apiKey')}>
          <div className="flex gap-2">
            <TextInput
              data-testid="api-key"
              type={showKey ? 'text' : 'password'}
              value={key}
              autoComplete="off"
              placeholder={t('settings.apiKeyPlaceholder')}
              disabled={!backend.loaded}
              onChange={(e) => backend.edit({ api_key: e.target.value })}
            />
            <Button
              variant="secondary"
              onClick={() => setShowKey((s) => !s)}
              title={t(showKey ? 'settings.apiKeyHide' : 'settings.apiKeyShow')}
            >
              {showKey ? (
                <EyeOff aria-hidden="true" className="h-4 w-4" />
              ) : (
                <Eye aria-hidden="true" className="h-4 w-4" />
              )}
              {t(showKey ? 'settings.apiKeyHide' : 'settings.apiKeyShow')}
            </Button>
            <Button data-testid="api-key-copy" variant="secondary" disabled={trimmedKey === ''} onClick={copyKey}>
              <Copy aria-hidden="true" className="h-4 w-4" />
              {copied ? t('settings.apiKeyCopied') : t('settings.apiKeyCopy')}
            </Button>
          </div>
        </Field>
        <div className="mt-3 flex items-center justify-between gap-3 text-sm">
          <span className="text-slate">
            {trimmedKey === '' ? t('settings.apiKeyQrEmpty') : t('settings.apiKeyQrReady')}
          </span>
          <Button
            data-testid="api-key-qr-toggle"
            variant="ghost"
            disabled={trimmedKey === ''}
            onClick={() => setQr((q) => !q)}
          >
            <QrCode aria-hidden="true" className="h-4 w-4" />
            {qr ? t('settings.apiKeyQrHide') : t('settings.apiKeyQrShow')}
          </Button>
        </div>
        {qr && trimmedKey !== '' && <ApiKeyQr apiKey={trimmedKey} t={t} onClose={() => setQr(false)} />}
        {caps?.api_key_storage_mode === 'keychain' && (
          <p data-testid="api-key-keychain" className="mt-3 text-xs text-slate">
            {t('settings.apiKeyStorageKeychain')}
          </p>
        )}
      </Panel>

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

function MicrophoneField() {
  const t = useT()
  const [devices, setDevices] = useState<string[]>([])
  const [chosen, setChosen] = useState<string | null>(null)
  const [error, setError] = useState<string | null>(null)
  // The list is read as soon as the field appears.
  const [busy, setBusy] = useState(true)

  const read = () =>
    Promise.all([invoke<unknown>('list_audio_input_devices'), invoke<unknown>('get_audio_input_device')])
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
    invoke('set_audio_input_device', { device }).then(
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
