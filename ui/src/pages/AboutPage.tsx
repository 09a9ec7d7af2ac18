import { useCallback, useEffect, useRef, useState } from 'react'
import { ExternalLink } from 'lucide-react'
import { invoke } from '../bridge'
import { useLanguage, useT, type MessageKey } from '../i18n'
import { SITE } from '../site'
import { Button } from '../ui/Button'
import { Chip, type ChipVariant } from '../ui/Chip'
import { Panel } from '../ui/Panel'
import { updates, useUpdates, type UpdateStatus } from '../updates/controller'
import { formatBytesPrecise, installedChannel, keyExpiryText, type Channel } from '../updates/model'
import { PageTitle, SectionTitle } from './fields'

const COPIED_MS = 2500

interface Loaded<T> {
  loading: boolean
  value: T | null
  error: string | null
}

const errorText = (e: unknown, fallback: string) => {
  const text = typeof e === 'string' ? e : e instanceof Error ? e.message : ''
  return text.trim() !== '' ? text : fallback
}

function useRead<T>(cmd: string, fallback: string): Loaded<T> & { reload: () => void } {
  const [state, setState] = useState<Loaded<T>>({
    loading: true,
    value: null,
    error: null,
  })
  const seq = useRef(0)
  // The state starts as loading, so the first read needs no update of its own.
  const request = useCallback(() => {
    const mine = ++seq.current
    invoke<T>(cmd).then(
      (value) => mine === seq.current && setState({ loading: false, value, error: null }),
      (e) =>
        mine === seq.current &&
        setState({
          loading: false,
          value: null,
          error: errorText(e, fallback),
        }),
    )
  }, [cmd, fallback])
  const reload = useCallback(() => {
    setState((s) => ({ ...s, loading: true, error: null }))
    request()
  }, [request])
  useEffect(() => {
    request()
    // Bumped when the page goes, so answers still on their way are dropped.
    const reads = seq
    return () => {
      reads.current++
    }
  }, [request])
  return { ...state, reload }
}

const STATUS: Record<UpdateStatus, [MessageKey, ChipVariant]> = {
  idle: ['about.updateStatusIdle', 'info'],
  checking: ['about.updateStatusChecking', 'info'],
  'up-to-date': ['about.upToDate', 'success'],
  available: ['about.updateStatusAvailable', 'warning'],
  downloading: ['about.updateStatusDownloading', 'info'],
  installing: ['about.updateStatusInstalling', 'info'],
  error: ['about.updateStatusError', 'error'],
}

const text = (v: unknown) => (typeof v === 'string' && v !== '' ? v : null)

export function AboutPage({ onOpenBugReport }: { onOpenBugReport: () => void }) {
  const t = useT()
  const language = useLanguage()
  const u = useUpdates()
  const client = useRead<{ client_name?: unknown; key_expiry?: unknown }>(
    'backend_get_client_info',
    'Failed to load client info',
  )
  const version = useRead<Record<string, unknown>>('backend_get_version', 'Failed to load backend version')
  const [copied, setCopied] = useState<'done' | 'error' | null>(null)
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined)
  useEffect(() => () => clearTimeout(timer.current), [])

  const unavailable = t('about.unavailable')
  const clientName = client.loading ? t('about.loading') : (text(client.value?.client_name) ?? '-')
  const keyExpiry = client.loading
    ? t('about.loading')
    : keyExpiryText(client.value?.key_expiry ?? null, unavailable, language)
  const v = version.value ?? {}
  const serviceVersion = version.loading ? t('about.loading') : (text(v.version) ?? text(v.git_ref) ?? unavailable)
  const buildIdentity = version.loading
    ? t('about.loading')
    : (text(v.build_run_id) ?? text(v.git_sha) ?? text(v.image_ref) ?? unavailable)
  const serviceStatus: [MessageKey, ChipVariant] = version.loading
    ? ['about.backendStatusChecking', 'info']
    : version.error
      ? ['about.backendStatusOffline', 'error']
      : ['about.backendStatusOnline', 'success']

  const available = updates.available()
  const offered = updates.offered()
  const current = u.current
  const installed = installedChannel(current, u.info, u.channel)
  const latestChannel: Channel =
    offered?.channel === 'beta' ? 'beta' : offered?.channel === 'stable' ? 'stable' : u.channel
  const latest = offered?.version ?? (current || '-')
  const shown = (version: string, channel: Channel) =>
    channel === 'beta' && version !== '-' ? `${version}-beta` : version
  const [statusKey, statusVariant] = STATUS[u.status]
  const busyUpdate = u.status === 'downloading' || u.status === 'installing'
  const store = u.packaged === true
  const notesBad = u.appNotes.status === 'ready' && (u.appNotes.error !== null || u.appNotes.notes.length === 0)

  const copyDiagnostics = async () => {
    const lines = [
      `App version: ${current || '-'}`,
      `Installed channel: ${installed}`,
      `Configured channel: ${u.channel}`,
      `Latest version: ${latest}`,
      `Backend version: ${serviceVersion}`,
      `Backend status: ${t(serviceStatus[0])}`,
      `Build identity: ${buildIdentity}`,
      `Client: ${clientName}`,
      `API key expiry: ${keyExpiry}`,
      `Timestamp (UTC): ${new Date().toISOString()}`,
    ]
    try {
      await invoke('clipboard_copy', { text: lines.join('\n') })
      setCopied('done')
    } catch {
      setCopied('error')
    }
    clearTimeout(timer.current)
    timer.current = setTimeout(() => setCopied(null), COPIED_MS)
  }

  const channelChip = (c: Channel) => (
    <Chip variant={c === 'beta' ? 'warning' : 'info'}>
      {t(c === 'beta' ? 'about.updateChannelBeta' : 'about.updateChannelStable')}
    </Chip>
  )

  return (
    <div data-testid="about-page" className="space-y-6">
      <PageTitle title={t('about.title')} subtitle={t('about.summaryIntro')} />
      <section className="space-y-3">
        <SectionTitle title={t('about.sectionOverview')} />
        <div className="grid gap-3 md:grid-cols-3">
          <Panel className="space-y-1 p-4">
            <p className="text-xs uppercase text-slate">{t('about.installedVersion')}</p>
            <p data-testid="about-installed" className="font-title text-xl font-semibold">
              {shown(current || '-', installed)}
            </p>
            {channelChip(installed)}
            <p className="text-xs text-slate">{t('about.installedVersionHint')}</p>
          </Panel>
          <Panel
            data-testid="about-latest-card"
            data-highlighted={offered !== null}
            className={`space-y-1 p-4 ${offered ? 'ring-2 ring-teal/40' : ''}`}
          >
            <p className="text-xs uppercase text-slate">{t('about.latestVersion')}</p>
            <p data-testid="about-latest" className="font-title text-xl font-semibold">
              {shown(latest, latestChannel)}
            </p>
            {channelChip(latestChannel)}
            <p className="text-xs text-slate">
              {t(offered ? 'about.latestVersionHintAvailable' : 'about.latestVersionHintIdle')}
            </p>
          </Panel>
          <Panel className="space-y-1 p-4">
            <p className="text-xs uppercase text-slate">{t('about.backendVersion')}</p>
            <p data-testid="about-service-version" className="font-title text-xl font-semibold">
              {serviceVersion}
            </p>
            <Chip variant={serviceStatus[1]} data-testid="about-service-status">
              {t(serviceStatus[0])}
            </Chip>
            {version.error && (
              <Button variant="secondary" data-testid="about-service-retry" onClick={version.reload}>
                {t('about.retry')}
              </Button>
            )}
          </Panel>
        </div>
      </section>

      <section className="space-y-3">
        <SectionTitle title={t('about.sectionUpdates')} />
        <Panel className="grid gap-4 p-5 md:grid-cols-[2fr_1fr]">
          {store ? (
            <div>
              <p className="font-medium">{t('about.storeUpdates')}</p>
              <p className="text-sm text-slate">{t('about.storeUpdatesHint')}</p>
            </div>
          ) : (
            <div className="space-y-3">
              <p className="text-xs uppercase text-slate">{t('about.updateChannel')}</p>
              <div className="flex gap-2">
                {(['stable', 'beta'] as const).map((c) => (
                  <Button
                    key={c}
                    variant={u.channel === c ? 'primary' : 'secondary'}
                    data-testid={`about-channel-${c}`}
                    aria-pressed={u.channel === c}
                    disabled={!u.channelLoaded || u.channelBusy || busyUpdate}
                    onClick={() => void updates.setChannel(c)}
                  >
                    {t(c === 'beta' ? 'about.updateChannelBeta' : 'about.updateChannelStable')}
                  </Button>
                ))}
              </div>
              <p className="text-xs text-slate">
                {t(u.channel === 'beta' ? 'about.updateChannelHintBeta' : 'about.updateChannelHintStable')}
              </p>
              {u.status === 'downloading' && (
                <div className="space-y-1">
                  <div
                    role="progressbar"
                    aria-label={t('about.downloadProgressAria')}
                    data-testid="about-progress"
                    className="h-2 overflow-hidden rounded-full bg-black/10"
                  >
                    <div
                      data-testid="about-progress-bar"
                      className="h-full bg-teal"
                      style={{
                        width: `${Math.min(100, (u.received / (u.total || 1)) * 100)}%`,
                      }}
                    />
                  </div>
                  <p data-testid="about-progress-text" className="text-xs text-slate">
                    {formatBytesPrecise(u.received)} / {formatBytesPrecise(u.total ?? 0)}
                  </p>
                </div>
              )}
              {[u.channelError, u.error].map(
                (e, i) =>
                  e && (
                    <div
                      key={i}
                      data-testid="about-update-error"
                      className="flex items-center gap-2 text-sm text-red-700"
                    >
                      {e}
                      <Button variant="secondary" onClick={() => void updates.check(true)}>
                        {t('about.retry')}
                      </Button>
                    </div>
                  ),
              )}
            </div>
          )}
          <div className="space-y-2">
            <p className="text-xs uppercase text-slate">{t('about.updateStatus')}</p>
            <Chip variant={statusVariant} data-testid="about-update-status">
              {t(statusKey)}
            </Chip>
            <div className="flex flex-col gap-2">
              {available ? (
                <Button data-testid="about-install" onClick={() => void updates.install()}>
                  {t('about.installUpdate')}
                </Button>
              ) : (
                !store &&
                !busyUpdate && (
                  <Button
                    variant="secondary"
                    data-testid="about-check"
                    disabled={u.status === 'checking'}
                    onClick={() => void updates.check(true)}
                  >
                    {t('about.checkNow')}
                  </Button>
                )
              )}
              <Button
                variant="secondary"
                data-testid="about-release-notes"
                disabled={u.appNotes.status === 'loading'}
                onClick={() => updates.openDialog('history')}
              >
                {t('updates.about.openHistory')}
              </Button>
              {notesBad && (
                <p className="text-xs text-slate">
                  {t('updates.about.unavailable')}{' '}
                  <button type="button" className="underline" onClick={() => void updates.loadNotes('app', true)}>
                    {t('about.retryReleaseNotes')}
                  </button>
                </p>
              )}
            </div>
          </div>
        </Panel>
      </section>

      <section className="space-y-3">
        <SectionTitle title={t('about.sectionAccess')} />
        <Panel className="grid gap-3 p-5 md:grid-cols-2">
          <div>
            <p className="text-xs uppercase text-slate">{t('about.clientLabel')}</p>
            <p data-testid="about-client">{clientName}</p>
          </div>
          <div>
            <p className="text-xs uppercase text-slate">{t('about.keyExpiryLabel')}</p>
            <p data-testid="about-key-expiry">{keyExpiry}</p>
          </div>
          {client.error && <p className="text-sm text-red-700">{client.error}</p>}
        </Panel>
      </section>

      <section className="space-y-3">
        <SectionTitle title={t('about.supportAndLegal')} />
        <Panel className="space-y-4 p-5">
          <div>
            <p className="font-medium">{t('about.supportTitle')}</p>
            <p className="text-sm text-slate">{t('about.supportDescription')}</p>
          </div>
          <div className="flex flex-wrap gap-2">
            <Button data-testid="about-bug-report" onClick={onOpenBugReport}>
              {t('bugReport.cta')}
            </Button>
            {(
              [
                ['support', 'about.openSupport'],
                ['privacy', 'about.openPrivacy'],
                ['legal', 'about.openLegal'],
              ] as const
            ).map(([site, key]) => (
              <a
                key={site}
                data-testid={`about-link-${site}`}
                href={SITE[site]}
                target="_blank"
                rel="noopener noreferrer"
                className="inline-flex items-center gap-2 rounded-xl border border-black/15 bg-white px-4 py-2 text-sm font-medium hover:bg-black/[0.03]"
              >
                {t(key)}
                <ExternalLink aria-hidden="true" className="h-3.5 w-3.5" />
              </a>
            ))}
          </div>
          <div className="space-y-2 border-t border-black/5 pt-4">
            <p className="font-medium">{t('about.technicalDetails')}</p>
            <p className="text-sm text-slate">{t('about.technicalDetailsHint')}</p>
            <Button variant="secondary" data-testid="about-copy-diagnostics" onClick={() => void copyDiagnostics()}>
              {copied === 'done'
                ? t('about.copyDiagnosticsDone')
                : copied === 'error'
                  ? t('about.copyDiagnosticsError')
                  : t('about.copyDiagnostics')}
            </Button>
            <details data-testid="about-details">
              <summary className="cursor-pointer text-sm">{t('about.showTechnicalDetails')}</summary>
              <dl className="mt-2 grid grid-cols-[auto_1fr] gap-x-4 gap-y-1 text-sm">
                <dt className="text-slate">{t('about.backendVersion')}</dt>
                <dd>{serviceVersion}</dd>
                <dt className="text-slate">{t('about.runtimeIdentity')}</dt>
                <dd>{buildIdentity}</dd>
                <dt className="text-slate">{t('about.installedVersion')}</dt>
                <dd>{shown(current || '-', installed)}</dd>
                <dt className="text-slate">{t('about.latestVersion')}</dt>
                <dd>{shown(latest, latestChannel)}</dd>
                <dt className="text-slate">{t('about.clientLabel')}</dt>
                <dd>{clientName}</dd>
                <dt className="text-slate">{t('about.keyExpiryLabel')}</dt>
                <dd>{keyExpiry}</dd>
              </dl>
            </details>
          </div>
        </Panel>
      </section>
    </div>
  )
}
