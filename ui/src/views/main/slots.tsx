// Places the frame keeps for the screens and dialogs built on top of it.
import type { TabId } from '../../frame/tabs'
import { AboutPage } from '../../pages/AboutPage'
import { HistoryPage } from '../../pages/history/HistoryPage'
import { InstructionsPage } from '../../pages/instructions/InstructionsPage'
import { SettingsPage } from '../../pages/settings/SettingsPage'
import { TranscribePage } from '../../pages/TranscribePage'
import { TriggersPage } from '../../pages/TriggersPage'

export { RemoteDictationPanel } from '../../remote/RemoteDictationPanel'
export { SetupAssistant } from '../../pages/setup/SetupAssistant'

export { UpdateBanner, ReleaseNotesDialog } from '../../updates/UpdateViews'
export { BugReportDialog } from '../../bugreport/BugReportDialog'

export interface TabPageProps {
  tab: TabId
  /** The file handed to the transcription page. */
  file: string | null
  speechmike: boolean | null
  onOpenAssistant: () => void
  onOpenTranscribe: (path: string) => void
  onOpenBugReport: (ids: number[]) => void
}

/** The current tab's page; the transcription page gets the file handed over. */
export function TabPage({ tab, file, speechmike, onOpenAssistant, onOpenTranscribe, onOpenBugReport }: TabPageProps) {
  switch (tab) {
    case 'settings':
      return <SettingsPage />
    case 'triggers':
      return <TriggersPage speechmike={speechmike} onOpenAssistant={onOpenAssistant} />
    case 'transcribe':
      return <TranscribePage initialFile={file} />
    case 'history':
      return <HistoryPage onOpenTranscribe={onOpenTranscribe} onOpenBugReport={onOpenBugReport} />
    case 'instructions':
      return <InstructionsPage />
    case 'about':
      return <AboutPage onOpenBugReport={() => onOpenBugReport([])} />
    default:
      return <div data-testid="tab-page" data-tab={tab} />
  }
}
