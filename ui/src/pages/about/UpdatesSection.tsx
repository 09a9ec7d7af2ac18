import { updates, useUpdates, type UpdateStatus } from '../../updates/controller'
import { formatBytesPrecise } from '../../updates/model'
import type { MessageKey, Translate } from '../../i18n'
import { Button } from '../../ui/Button'
import { Chip, type ChipVariant } from '../../ui/Chip'
import { Panel } from '../../ui/Panel'
import { SectionTitle } from '../fields'

const STATUS: Record<UpdateStatus, [MessageKey, ChipVariant]> = {
  idle: ['about.updateStatusIdle', 'info'],
  checking: ['about.updateStatusChecking', 'info'],
  'up-to-date': ['about.upToDate', 'success'],
  available: ['about.updateStatusAvailable', 'warning'],
  downloading: ['about.updateStatusDownloading', 'info'],
  installing: ['about.updateStatusInstalling', 'info'],
  error: ['about.updateStatusError', 'error'],
}

/** The update channel, the download's progress, the update's status and the release notes. */
export function UpdatesSection({ t }: { t: Translate }) {
  const u = useUpdates()
  const available = updates.available()
  const [statusKey, statusVariant] = STATUS[u.status]
  const busyUpdate = u.status === 'downloading' || u.status === 'installing'
  const store = u.packaged === true
  const notesBad = u.appNotes.status === 'ready' && (u.appNotes.error !== null || u.appNotes.notes.length === 0)
  return (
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
  )
}
