import { useEffect } from 'react'
import { windowLabel } from './bridge'
import { useLanguage } from './i18n'
import { useRecordingState } from './frame/useRecordingState'
import { BadgeView } from './views/BadgeView'
import { MainView } from './views/MainView'

/** One interface for both windows: the badge view or the main view by window label. */
export function App() {
  const label = windowLabel()
  const language = useLanguage()
  const recording = useRecordingState()

  useEffect(() => {
    document.documentElement.lang = language
  }, [language])

  return label === 'badge' ? <BadgeView recording={recording} /> : <MainView recording={recording} />
}
