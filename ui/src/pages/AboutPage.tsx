import { useEffect, useRef, useState } from 'react'
import { ExternalLink } from 'lucide-react'
import { clipboardCopy } from '../bridge/commands'
import { useLanguage, useT } from '../i18n'
import { SITE } from '../site'
import { Button } from '../ui/Button'
import { Chip } from '../ui/Chip'
import { Panel } from '../ui/Panel'
import { updates, useUpdates } from '../updates/controller'
import { installedChannel, type Channel } from '../updates/model'
import { UpdatesSection } from './about/UpdatesSection'
import { useServiceInfo } from './about/useServiceInfo'
import { PageTitle, SectionTitle } from './fields'

const COPIED_MS = 2500

export function AboutPage({ onOpenBugReport }: { onOpenBugReport: () => void }) {
  const t = useT()
  const language = useLanguage()
  const u = useUpdates()
  const {
    clientName,
    keyExpiry,
    clientError,
    serviceVersion,
    buildIdentity,
    serviceStatus,
    versionError,
    reloadVersion,
  } = useServiceInfo(t, language)
  const [copied, setCopied] = useState<'done' | 'error' | null>(null)
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined)
  useEffect(() => () => clearTimeout(timer.current), [])

  const offered = updates.offered()
  const current = u.current
  const installed = installedChannel(current, u.info, u.channel)
  const latestChannel: Channel =
    offered?.channel === 'beta' ? 'beta' : offered?.channel === 'stable' ? 'stable' : u.channel
  const latest = offered?.version ?? (current || '-')
  const shown = (version: string, channel: Channel) =>
    channel === 'beta' && version !== '-' ? `${version}-beta` : version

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
      await clipboardCopy(lines.join('\n'))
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
            {versionError && (
              <Button variant="secondary" data-testid="about-service-retry" onClick={reloadVersion}>
                {t('about.retry')}
              </Button>
            )}
          </Panel>
        </div>
      </section>

      <UpdatesSection t={t} />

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
          {clientError && <p className="text-sm text-red-700">{clientError}</p>}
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
