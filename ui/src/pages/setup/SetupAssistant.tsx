import { useT } from '../../i18n'
import { Button } from '../../ui/Button'
import { Chip } from '../../ui/Chip'
import { DialogHeader } from '../../ui/DialogHeader'
import { Modal } from '../../ui/Modal'
import { Panel } from '../../ui/Panel'
import { Field, TextInput } from '../fields'
import { ProfileSelect } from '../TriggersPage'
import { SPEECHMIKE_BUTTONS } from '../trigger-maps'
import { useSetupSteps } from './useSetupSteps'

export { CHECK_DELAY_MS } from './useSetupSteps'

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
  const s = useSetupSteps(speechmike, onFinish)

  const busy = s.check.state === 'checking'
  const chipVariant = s.check.state === 'ok' ? 'success' : s.check.state === 'error' ? 'error' : 'info'

  return (
    <Modal open onClose={onDismiss} labelledBy="setup-assistant-title" className="max-w-3xl">
      <div data-testid="setup-assistant" data-step={s.step} className="space-y-5">
        <DialogHeader
          titleId="setup-assistant-title"
          pill={t('setupAssistant.pill')}
          pillVariant="info"
          title={t('setupAssistant.title')}
          subtitle={t('setupAssistant.subtitle')}
          closeLabel={t('setupAssistant.close')}
          onClose={onDismiss}
          closeVariant="ghost"
          large
          className="gap-4"
        />
        <div className="flex gap-2">
          <Chip variant={s.step === 'connection' ? 'success' : 'default'}>{t('setupAssistant.steps.connection')}</Chip>
          <Chip variant={s.step === 'mappings' ? 'success' : 'default'}>{t('setupAssistant.steps.mappings')}</Chip>
        </div>

        {s.step === 'connection' ? (
          <div className="space-y-3">
            <p className="text-sm text-slate">{t('setupAssistant.connection.help')}</p>
            <Field label={t('settings.apiKey')}>
              <TextInput
                data-testid="assistant-api-key"
                type="password"
                autoComplete="off"
                value={s.key}
                placeholder={t('settings.apiKeyPlaceholder')}
                disabled={busy}
                onChange={(e) => s.editKey(e.target.value)}
              />
            </Field>
            {(busy || s.check.message) && (
              <Chip data-testid="assistant-check" data-state={s.check.state} variant={chipVariant}>
                {busy ? t('settings.testing') : s.check.message}
              </Chip>
            )}
          </div>
        ) : (
          <MappingsStep speechmike={speechmike} s={s} />
        )}

        <div className="flex justify-between gap-3">
          {s.step === 'connection' ? (
            <Button variant="secondary" onClick={onDismiss}>
              {t('setupAssistant.later')}
            </Button>
          ) : (
            <Button variant="secondary" onClick={() => s.setStep('connection')}>
              {t('setupAssistant.back')}
            </Button>
          )}
          {s.step === 'connection' ? (
            <Button data-testid="assistant-next" disabled={!s.loaded || !s.ok} onClick={() => s.setStep('mappings')}>
              {t('setupAssistant.next')}
            </Button>
          ) : (
            <Button
              data-testid="assistant-finish"
              busy={s.finishing}
              disabled={!s.canFinish}
              onClick={() => void s.finish()}
            >
              {t('setupAssistant.finish')}
            </Button>
          )}
        </div>
      </div>
    </Modal>
  )
}

function MappingsStep({ speechmike, s }: { speechmike: boolean; s: ReturnType<typeof useSetupSteps> }) {
  const t = useT()
  return (
    <div className="space-y-4">
      <p className="text-sm text-slate">
        {t(speechmike ? 'setupAssistant.mappings.helpWithSpeechmike' : 'setupAssistant.mappings.helpKeyboardOnly')}
      </p>
      {s.profileError && <Chip variant="error">{s.profileError}</Chip>}
      {s.profiles !== null && s.profiles.length === 0 && <p className="text-sm">{t('setupAssistant.profile.empty')}</p>}
      {s.profiles !== null && s.profiles.length > 0 && !s.mapped && (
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
          {s.offered.map((k) => (
            <Field key={k} label={t('triggers.doubleTapLabel', { key: k.toUpperCase() })}>
              <ProfileSelect
                testId={`assistant-double-tap-${k}`}
                value={s.doubleTap[k] ?? ''}
                profiles={s.profiles ?? []}
                t={t}
                disabled={!s.mapsLoaded}
                onChange={(v) => s.setDoubleTap((m) => ({ ...m, [k]: v }))}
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
                  value={s.buttons[b] ?? ''}
                  profiles={s.profiles ?? []}
                  t={t}
                  disabled={!s.mapsLoaded}
                  onChange={(v) => s.setButtons((m) => ({ ...m, [b]: v }))}
                />
              </Field>
            ))}
          </div>
        </Panel>
      )}
      {s.finishError && <Chip variant="error">{s.finishError}</Chip>}
    </div>
  )
}
