import { useEffect } from 'react'
import { windowLabel } from './bridge'
import { useLanguage } from './i18n'
import { useRecordingState } from './frame/useRecordingState'
import { OnDemand, onDemand } from './frame/onDemand'
import { SettingsPage } from './frame/parts'

// Each window fetches only the view it shows.
const BadgeView = onDemand(() => import('./views/BadgeView').then((m) => m.BadgeView))
const MainView = onDemand(() => import('./views/MainView').then((m) => m.MainView))

/**
 * Fetches what the window shows first, together: the first render then has
 * it all, and paints the window whole instead of after a fallback's reveal.
 * The main window opens on the settings page.
 */
export function preloadWindow(label: string): Promise<void> {
  const first = label === 'badge' ? [BadgeView.preload()] : [MainView.preload(), SettingsPage.preload()]
  return Promise.all(first).then(() => undefined)
}

/** One interface for both windows: the badge view or the main view by window label. */
export function App() {
  const label = windowLabel()
  const language = useLanguage()
  const recording = useRecordingState()

  useEffect(() => {
    document.documentElement.lang = language
  }, [language])

  return (
    <OnDemand>{label === 'badge' ? <BadgeView recording={recording} /> : <MainView recording={recording} />}</OnDemand>
  )
}
