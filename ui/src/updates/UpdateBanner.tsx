import { useEffect } from 'react'
import { Download, Sparkles } from 'lucide-react'
import { useT } from '../i18n'
import { Button } from '../ui/Button'
import { updates, useUpdates } from './controller'

/** Starts the controller with the main window and shows the banner when an update is worth it. */
export function UpdateBanner() {
  const t = useT()
  useEffect(() => {
    updates.start()
    return () => updates.stop()
  }, [])
  const state = useUpdates()
  if (!updates.banner()) return null
  return (
    <div
      data-testid="update-banner"
      className="mx-8 my-2 flex items-center gap-4 rounded-2xl border border-teal/30 bg-teal/10 px-5 py-3"
    >
      <Sparkles aria-hidden="true" className="h-5 w-5 text-teal" />
      <div className="flex-1">
        <p className="font-semibold">{t('updates.banner.title')}</p>
        <p className="text-sm text-slate">
          {t('updates.banner.subtitle', {
            version: state.info?.version ?? '-',
          })}
        </p>
      </div>
      <Button variant="secondary" data-testid="update-banner-cta" onClick={() => updates.openDialog('updates')}>
        {t('updates.banner.cta')}
      </Button>
      <Button data-testid="update-banner-install" onClick={() => void updates.install()}>
        <Download aria-hidden="true" className="h-4 w-4" />
        {t('updates.banner.install')}
      </Button>
    </div>
  )
}
