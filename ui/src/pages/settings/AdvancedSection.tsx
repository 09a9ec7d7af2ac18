import { useState } from 'react'
import { openAccessibilitySettings, openMicrophoneSettings, requestMicrophonePermission } from '../../bridge/commands'
import { confirmAction } from '../../confirm'
import { useT, type MessageKey } from '../../i18n'
import { Button } from '../../ui/Button'
import { Panel } from '../../ui/Panel'
import type { PlatformCapabilities } from '../capabilities'
import { ErrorText, Field, SectionTitle, Select, TextInput } from '../fields'
import { advancedDefaults, normalizeAdvanced, toDelay, type AdvancedSettings } from './model'
import { useSettingsRecord } from './useSettingsRecord'
import { SaveState } from '../SaveState'

const DELAYS: { field: 'paste_delay_ms' | 'insert_delay_ms' | 'copy_delay_ms'; label: MessageKey; help: MessageKey }[] =
  [
    { field: 'paste_delay_ms', label: 'settings.advancedPasteDelay', help: 'settings.advancedPasteDelayHelp' },
    { field: 'insert_delay_ms', label: 'settings.advancedInsertDelay', help: 'settings.advancedInsertDelayHelp' },
    { field: 'copy_delay_ms', label: 'settings.advancedCopyDelay', help: 'settings.advancedCopyDelayHelp' },
  ]

export function AdvancedSection({
  caps,
  macos,
  onPermissionsChanged,
}: {
  caps: PlatformCapabilities | null
  macos: boolean
  onPermissionsChanged: () => void
}) {
  const t = useT()
  const advanced = useSettingsRecord<AdvancedSettings>('advanced', advancedDefaults(macos), (v) =>
    normalizeAdvanced(v, macos),
  )
  // What the user typed, until the field is left: "" stays "" while editing.
  const [typed, setTyped] = useState<Partial<Record<string, string>>>({})
  const a = advanced.value

  const reset = async () => {
    if (!(await confirmAction(t('settings.advancedResetConfirmTitle'), t('settings.advancedResetConfirmBody')))) return
    advanced.edit(advancedDefaults(macos))
    advanced.flush()
  }

  const missing = (required?: boolean, granted?: boolean) => required === true && granted !== true
  const accessibility = missing(caps?.requires_accessibility_permission, caps?.accessibility_permission_granted)
  const inputMonitoring = missing(caps?.requires_input_monitoring_permission, caps?.input_monitoring_permission_granted)
  const microphone = missing(caps?.requires_microphone_permission, caps?.microphone_permission_granted)

  const requestMicrophone = async () => {
    try {
      if ((await requestMicrophonePermission()) !== true) await openMicrophoneSettings()
    } catch (e) {
      console.warn('Microphone permission request failed', e)
    }
    onPermissionsChanged()
  }

  return (
    <Panel data-testid="advanced-section" className="p-5">
      <SectionTitle
        title={t('settings.advancedTitle')}
        subtitle={t('settings.advancedSubtitle')}
        aside={
          <>
            <SaveState lastSaved={advanced.lastSaved} savedKey="settings.advancedLastSaved" />
            <Button variant="secondary" onClick={() => void reset()}>
              {t('settings.advancedReset')}
            </Button>
          </>
        }
      />
      {macos && (accessibility || inputMonitoring || microphone) && (
        <div
          data-testid="macos-permissions"
          className="mb-4 space-y-2 rounded-xl border border-amber-200 bg-amber-50 p-4 text-sm"
        >
          <p className="font-semibold">{t('settings.macosPermissionsTitle')}</p>
          {accessibility && (
            <div className="flex items-center justify-between gap-3">
              <span>{t('settings.macosAccessibilityMissing')}</span>
              <Button
                variant="secondary"
                onClick={() =>
                  openAccessibilitySettings()
                    .catch((e) => console.warn('Failed to open the Accessibility settings', e))
                    .finally(onPermissionsChanged)
                }
              >
                {t('settings.macosOpenAccessibility')}
              </Button>
            </div>
          )}
          {inputMonitoring && <p>{t('settings.macosInputMonitoringHint')}</p>}
          {microphone && (
            <div className="flex items-center justify-between gap-3">
              <span>{t('settings.macosMicrophoneMissing')}</span>
              <Button variant="secondary" onClick={() => void requestMicrophone()}>
                {t('settings.macosRequestMicrophone')}
              </Button>
            </div>
          )}
        </div>
      )}
      <div className="grid gap-4 md:grid-cols-3">
        {DELAYS.map(({ field, label, help }) => (
          <Field key={field} label={t(label)} hint={t(help)}>
            <TextInput
              data-testid={`advanced-${field}`}
              type="number"
              min={0}
              step={10}
              title={t(help)}
              value={typed[field] ?? String(a[field])}
              onChange={(e) => {
                setTyped((s) => ({ ...s, [field]: e.target.value }))
                advanced.edit({ [field]: toDelay(e.target.value) })
              }}
              onBlur={() => setTyped((s) => ({ ...s, [field]: undefined }))}
            />
          </Field>
        ))}
        <Field
          label={t('settings.advancedPasteShortcut')}
          hint={t(macos ? 'settings.advancedPasteShortcutHelpMac' : 'settings.advancedPasteShortcutHelp')}
        >
          <Select
            data-testid="advanced-paste-shortcut"
            value={a.paste_shortcut}
            onChange={(e) => advanced.edit({ paste_shortcut: e.target.value })}
          >
            {macos ? (
              <option value="cmd_v">{t('settings.advancedShortcutCmdV')}</option>
            ) : (
              <>
                <option value="ctrl_v">{t('settings.advancedShortcutCtrlV')}</option>
                <option value="shift_insert">{t('settings.advancedShortcutShiftInsert')}</option>
              </>
            )}
          </Select>
        </Field>
        <Field
          label={t('settings.advancedInjectMethod')}
          hint={t(macos ? 'settings.advancedInjectMethodHelpMac' : 'settings.advancedInjectMethodHelp')}
        >
          <Select
            data-testid="advanced-inject-method"
            value={a.inject_method === 'clipboard' ? 'clipboard' : 'auto'}
            onChange={(e) => advanced.edit({ inject_method: e.target.value })}
          >
            <option value="auto">{t('settings.advancedInjectMethodAuto')}</option>
            <option value="clipboard">{t('settings.advancedInjectMethodClipboard')}</option>
          </Select>
        </Field>
      </div>
      <p className="mt-4 text-xs text-slate">
        {advanced.saving
          ? t('settings.advancedSaving')
          : t(macos ? 'settings.advancedHintMac' : 'settings.advancedHint')}
      </p>
      <ErrorText testId="advanced-error">{advanced.errorMessage}</ErrorText>
    </Panel>
  )
}
