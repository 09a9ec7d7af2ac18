import { AlertTriangle, ClipboardList } from 'lucide-react'
import { Button } from '../../ui/Button'
import type { Translate } from '../../i18n'
import type { SetupStatus } from '../../frame/useSetupStatus'

export function SetupNotice({
  t,
  setup,
  onGoSettings,
}: {
  t: Translate
  setup: SetupStatus
  onGoSettings: () => void
}) {
  return (
    <section
      data-testid="setup-notice"
      className="flex items-start gap-4 rounded-2xl border border-amber-200 bg-amber-50/80 p-5 backdrop-blur"
    >
      <AlertTriangle aria-hidden="true" className="mt-0.5 h-5 w-5 shrink-0 text-amber-600" />
      <div className="min-w-0 flex-1">
        <h2 className="font-title text-lg font-semibold">{t('onboarding.title')}</h2>
        <p className="text-sm text-slate">{t('onboarding.subtitle')}</p>
        <ul className="mt-2 list-inside list-disc text-sm text-amber-900">
          {setup.missingUrl && <li>{t('onboarding.missingUrl')}</li>}
          {setup.missingKey && <li>{t('onboarding.missingKey')}</li>}
        </ul>
      </div>
      <Button onClick={onGoSettings}>{t('onboarding.goSettings')}</Button>
    </section>
  )
}

export function InjectionNotice({ text }: { text: string }) {
  return (
    <section
      data-testid="injection-notice"
      role="status"
      className="flex items-start gap-4 rounded-2xl border border-red-200 bg-red-50/80 p-4 backdrop-blur"
    >
      <ClipboardList aria-hidden="true" className="mt-0.5 h-5 w-5 shrink-0 text-red-600" />
      <div className="min-w-0">
        <p className="font-mono text-[11px] uppercase tracking-[0.2em] text-red-800">Injection</p>
        <p data-testid="injection-text" className="text-sm">
          {text}
        </p>
      </div>
    </section>
  )
}
