// Places the frame keeps for the screens and dialogs built on top of it. Each
// page and dialog is fetched when it first shows.
import type { ComponentProps } from 'react'
import { updates, useUpdates } from '../../updates/controller'
import type { TabId } from '../../frame/tabs'
import { OnDemand, useOnceTrue } from '../../frame/onDemand'
import {
  AboutPage,
  BugReportDialogView,
  HistoryPage,
  InstructionsPage,
  ReleaseNotesDialogView,
  SettingsPage,
  SetupAssistantView,
  TranscribePage,
  TriggersPage,
} from '../../frame/parts'

export { RemoteDictationPanel } from '../../remote/RemoteDictationPanel'
export { UpdateBanner } from '../../updates/UpdateBanner'

export interface TabPageProps {
  tab: TabId
  /** The file handed to the transcription page. */
  file: string | null
  speechmike: boolean | null
  onOpenAssistant: () => void
  onOpenTranscribe: (path: string) => void
  onOpenBugReport: (ids: number[]) => void
}

function Page({ tab, file, speechmike, onOpenAssistant, onOpenTranscribe, onOpenBugReport }: TabPageProps) {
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

/** The current tab's page; the transcription page gets the file handed over. */
export function TabPage(props: TabPageProps) {
  return (
    <OnDemand>
      <Page {...props} />
    </OnDemand>
  )
}

export function SetupAssistant(props: ComponentProps<typeof SetupAssistantView>) {
  return (
    <OnDemand onClose={props.onDismiss}>
      <SetupAssistantView {...props} />
    </OnDemand>
  )
}

export function BugReportDialog(props: ComponentProps<typeof BugReportDialogView>) {
  return (
    <OnDemand onClose={props.onClose}>
      <BugReportDialogView {...props} />
    </OnDemand>
  )
}

const closeReleaseNotes = () => updates.closeDialog()

/** The release-notes dialog, fetched the first time it opens and kept from then on. */
export function ReleaseNotesDialog() {
  const open = useUpdates().dialog !== null
  const opened = useOnceTrue(open)
  return opened ? (
    <OnDemand open={open} onClose={closeReleaseNotes}>
      <ReleaseNotesDialogView />
    </OnDemand>
  ) : null
}
