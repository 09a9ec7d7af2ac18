// Places the frame keeps for the screens and dialogs built on top of it.
import type { TabId } from '../../frame/tabs'
import { SettingsPage } from '../../pages/settings/SettingsPage'
import { TranscribePage } from '../../pages/TranscribePage'
import { TriggersPage } from '../../pages/TriggersPage'

export { RemoteDictationPanel } from '../../remote/RemoteDictationPanel'
export { SetupAssistant } from '../../pages/setup/SetupAssistant'

export function UpdateBanner() {
  return null
}

export interface TabPageProps {
  tab: TabId
  /** The file handed to the transcription page. */
  file: string | null
  speechmike: boolean | null
  onOpenAssistant: () => void
}

/** The current tab's page; the transcription page gets the file handed over. */
export function TabPage({ tab, file, speechmike, onOpenAssistant }: TabPageProps) {
  switch (tab) {
    case 'settings':
      return <SettingsPage />
    case 'triggers':
      return <TriggersPage speechmike={speechmike} onOpenAssistant={onOpenAssistant} />
    case 'transcribe':
      return <TranscribePage initialFile={file} />
    default:
      return <div data-testid="tab-page" data-tab={tab} />
  }
}

export function ReleaseNotesDialog() {
  return null
}

export const BugReportDialog: (props: { selectedIds: number[]; onClose: () => void }) => null = () => null
