// The service connection and the API key of the settings page: the instance
// or address with its connection test, and the key with its copy and QR code.
import { useEffect, useState } from 'react'
import { Copy, Eye, EyeOff, QrCode } from 'lucide-react'
import { backendHealthCheck, backendListProfiles, clipboardCopy } from '../../bridge/commands'
import { classifyError } from '../../errors'
import { useT } from '../../i18n'
import { Button } from '../../ui/Button'
import { Chip } from '../../ui/Chip'
import { Panel } from '../../ui/Panel'
import type { PlatformCapabilities } from '../capabilities'
import { Field, SectionTitle, Select, TextInput, errorText } from '../fields'
import { ApiKeyQr } from './ApiKeyQr'
import { instanceLabel, matchInstance, stripAddress, type useInstances } from './instances'
import type { useBackendSection } from './useBackendSection'

type TestState = { state: 'idle' | 'checking' | 'ok' | 'error'; message: string }
type BackendSection = ReturnType<typeof useBackendSection>

export const COPIED_MS = 1_500

/** Saves what is pending, then asks the service's health and profiles; a new key or address clears the result. */
function useConnectionTest(backend: BackendSection) {
  const t = useT()
  const [test, setTest] = useState<TestState>({ state: 'idle', message: '' })
  const testTarget = `${stripAddress(backend.value.base_url).toLowerCase()}\n${backend.value.api_key.trim()}`
  const [testedTarget, setTestedTarget] = useState(testTarget)
  if (testTarget !== testedTarget) {
    setTestedTarget(testTarget)
    setTest({ state: 'idle', message: '' })
  }

  const runTest = async () => {
    setTest({ state: 'checking', message: '' })
    try {
      backend.flush()
      await backend.idle()
      await backendHealthCheck()
      await backendListProfiles()
      setTest({ state: 'ok', message: t('settings.connectionOk') })
    } catch (e) {
      const report = classifyError(e, t)
      const message = report.message ? [report.message, report.hint].filter(Boolean).join(' ') : ''
      setTest({ state: 'error', message: message || t('settings.connectionError') })
    }
  }
  return { test, runTest }
}

export function ConnectionPanel({
  backend,
  instances,
}: {
  backend: BackendSection
  instances: ReturnType<typeof useInstances>
}) {
  const t = useT()
  const { test, runTest } = useConnectionTest(backend)
  const url = backend.value.base_url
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
  )
}

export function ApiKeyPanel({ backend, caps }: { backend: BackendSection; caps: PlatformCapabilities | null }) {
  const t = useT()
  const [showKey, setShowKey] = useState(false)
  const [copied, setCopied] = useState(false)
  const [qr, setQr] = useState(false)
  const key = backend.value.api_key
  const trimmedKey = key.trim()

  useEffect(() => {
    if (!copied) return
    const timer = setTimeout(() => setCopied(false), COPIED_MS)
    return () => clearTimeout(timer)
  }, [copied])

  const copyKey = () => {
    clipboardCopy(trimmedKey).then(
      () => setCopied(true),
      (e) => console.warn('Failed to copy the API key', errorText(e, '')),
    )
  }

  return (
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
  )
}
