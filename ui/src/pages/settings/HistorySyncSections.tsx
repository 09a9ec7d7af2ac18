import { useState } from 'react'
import { historyPurgePreview, purgeHistory, syncPurgeAll } from '../../bridge/commands'
import { confirmAction } from '../../confirm'
import { useT } from '../../i18n'
import { Button } from '../../ui/Button'
import { Panel } from '../../ui/Panel'
import { Checkbox, ErrorText, Field, SectionTitle, Select, TextInput, errorText } from '../fields'
import {
  HISTORY_DEFAULTS,
  normalizeHistory,
  normalizeSync,
  purgeText,
  SYNC_DEFAULTS,
  toPurgePreview,
  toSyncRetention,
} from './model'
import { useSettingsRecord } from './useSettingsRecord'
import { SaveState } from '../SaveState'

const RETENTION_DAYS = [7, 30, 90, 180, 365]
const SYNC_PRESETS = [1, 7, 30]

export function HistorySection() {
  const t = useT()
  const history = useSettingsRecord('history', HISTORY_DEFAULTS, normalizeHistory)
  const [purging, setPurging] = useState(false)
  const [purgeError, setPurgeError] = useState<string | null>(null)
  const h = history.value

  const reset = async () => {
    if (!(await confirmAction(t('settings.historyResetConfirmTitle'), t('settings.historyResetConfirmBody')))) return
    history.edit(HISTORY_DEFAULTS)
    history.flush()
  }

  const purge = async () => {
    setPurging(true)
    setPurgeError(null)
    try {
      let preview
      try {
        preview = toPurgePreview(await historyPurgePreview())
      } catch (e) {
        // Without a preview the confirmation would announce nothing while the purge deletes everything.
        setPurgeError(errorText(e, 'Failed to load purge preview'))
        return
      }
      if (!(await confirmAction(t('settings.purgeNow'), purgeText(preview, t)))) return
      try {
        await purgeHistory()
      } catch (e) {
        setPurgeError(errorText(e, 'Failed to purge history'))
      }
    } finally {
      setPurging(false)
    }
  }

  return (
    <Panel data-testid="history-section" className="p-5">
      <SectionTitle
        title={t('settings.historyTitle')}
        subtitle={t('settings.historySubtitle')}
        aside={<SaveState lastSaved={history.lastSaved} savedKey="settings.historyLastSaved" />}
      />
      <div className="grid gap-4 md:grid-cols-2">
        <div className="space-y-3">
          <Checkbox
            data-testid="history-enabled"
            label={t('settings.historyEnabled')}
            checked={h.enabled}
            onChange={(e) => history.edit({ enabled: e.target.checked })}
          />
          <Checkbox
            data-testid="history-save-audio"
            label={t('settings.historySaveAudio')}
            checked={h.save_audio}
            disabled={!h.enabled}
            onChange={(e) => history.edit({ save_audio: e.target.checked })}
          />
        </div>
        <Field label={t('settings.historyRetention')} hint={t('settings.retentionHint')}>
          <Select
            data-testid="history-retention"
            value={h.retention_days === null ? '' : String(h.retention_days)}
            disabled={!h.enabled}
            onChange={(e) => history.edit({ retention_days: e.target.value === '' ? null : Number(e.target.value) })}
          >
            <option value="">{t('settings.retentionNone')}</option>
            {(h.retention_days === null || RETENTION_DAYS.includes(h.retention_days)
              ? RETENTION_DAYS
              : [...RETENTION_DAYS, h.retention_days]
            ).map((days) => (
              <option key={days} value={days}>
                {t('settings.retentionDays', { days })}
              </option>
            ))}
          </Select>
        </Field>
      </div>
      <div className="mt-4 flex flex-wrap items-center gap-3">
        <Button variant="secondary" onClick={() => void reset()}>
          {t('settings.historyReset')}
        </Button>
        <Button data-testid="purge-now" variant="danger" busy={purging} onClick={() => void purge()}>
          {t('settings.purgeNow')}
        </Button>
        <span className="text-xs text-slate">{t('settings.purgeAlwaysAudio')}</span>
      </div>
      <ErrorText testId="history-error">{purgeError ?? history.errorMessage}</ErrorText>
    </Panel>
  )
}

export function SyncSection() {
  const t = useT()
  const sync = useSettingsRecord('sync', SYNC_DEFAULTS, normalizeSync)
  const [custom, setCustom] = useState(false)
  const [customText, setCustomText] = useState<string | null>(null)
  const [purgeError, setPurgeError] = useState<string | null>(null)
  const s = sync.value
  const isCustom = custom || !SYNC_PRESETS.includes(s.retention_days)

  const toggle = async (on: boolean) => {
    if (sync.loading || sync.saving) return
    setPurgeError(null)
    if (on) {
      sync.edit({ enabled: true })
      return
    }
    if (!(await confirmAction(t('settings.syncDisableConfirmTitle'), t('settings.syncDisableConfirmBody')))) return
    if (await confirmAction(t('settings.syncDisablePurgeTitle'), t('settings.syncDisablePurgeBody'))) {
      try {
        await syncPurgeAll()
      } catch {
        setPurgeError(t('settings.syncDisablePurgeError'))
        return
      }
    }
    sync.edit({ enabled: false })
  }

  return (
    <Panel data-testid="sync-section" className="p-5">
      <SectionTitle
        title={t('settings.syncTitle')}
        subtitle={t('settings.syncSubtitle')}
        aside={<SaveState lastSaved={sync.lastSaved} savedKey="settings.syncLastSaved" />}
      />
      <div className="grid gap-4 md:grid-cols-2">
        <Checkbox
          data-testid="sync-enabled"
          label={t('settings.syncEnabled')}
          checked={s.enabled}
          onChange={(e) => void toggle(e.target.checked)}
        />
        <Field label={t('settings.syncRetention')} hint={t('settings.syncRetentionHint')}>
          <div className="flex gap-2">
            <Select
              data-testid="sync-retention"
              value={isCustom ? 'custom' : String(s.retention_days)}
              disabled={!s.enabled}
              onChange={(e) => {
                if (e.target.value === 'custom') {
                  setCustom(true)
                  return
                }
                setCustom(false)
                setCustomText(null)
                sync.edit({ retention_days: Number(e.target.value) })
              }}
            >
              {SYNC_PRESETS.map((days) => (
                <option key={days} value={days}>
                  {t('settings.syncRetentionDays', { days })}
                </option>
              ))}
              <option value="custom">{t('settings.syncRetentionCustom')}</option>
            </Select>
            {isCustom && (
              <TextInput
                data-testid="sync-retention-custom"
                type="number"
                min={1}
                max={30}
                step={1}
                className="w-24"
                disabled={!s.enabled}
                value={customText ?? String(s.retention_days)}
                onChange={(e) => {
                  setCustomText(e.target.value)
                  const days = toSyncRetention(e.target.value)
                  if (days !== null) sync.edit({ retention_days: days })
                }}
                onBlur={() => setCustomText(null)}
              />
            )}
          </div>
        </Field>
      </div>
      <div className="mt-4">
        <Button
          variant="secondary"
          onClick={() => {
            setCustom(false)
            sync.edit(SYNC_DEFAULTS)
            sync.flush()
          }}
        >
          {t('settings.syncReset')}
        </Button>
      </div>
      <ErrorText testId="sync-error">{purgeError ?? sync.errorMessage}</ErrorText>
    </Panel>
  )
}
