// Places the frame keeps for the screens and dialogs built on top of it.
import type { TabId } from '../../frame/tabs'

export function UpdateBanner() {
  return null
}

export function RemoteDictationPanel() {
  return null
}

/** The current tab's page; the transcription page gets the file handed over. */
export function TabPage({ tab, file }: { tab: TabId; file: string | null }) {
  return <div data-testid="tab-page" data-tab={tab} data-file={tab === 'transcribe' ? (file ?? '') : undefined} />
}

export function ReleaseNotesDialog() {
  return null
}

export const SetupAssistant: (props: { onClose: () => void }) => null = () => null

export const BugReportDialog: (props: { selectedIds: number[]; onClose: () => void }) => null = () => null
