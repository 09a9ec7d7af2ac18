// The pages and dialogs of the main window, each fetched when it first shows
// (or ahead, for the page the window opens on).
import { onDemand } from './onDemand'

export const AboutPage = onDemand(() => import('../pages/AboutPage').then((m) => m.AboutPage))
export const HistoryPage = onDemand(() => import('../pages/history/HistoryPage').then((m) => m.HistoryPage))
export const InstructionsPage = onDemand(() =>
  import('../pages/instructions/InstructionsPage').then((m) => m.InstructionsPage),
)
export const SettingsPage = onDemand(() => import('../pages/settings/SettingsPage').then((m) => m.SettingsPage))
export const TranscribePage = onDemand(() => import('../pages/TranscribePage').then((m) => m.TranscribePage))
export const TriggersPage = onDemand(() => import('../pages/TriggersPage').then((m) => m.TriggersPage))
export const SetupAssistantView = onDemand(() => import('../pages/setup/SetupAssistant').then((m) => m.SetupAssistant))
export const BugReportDialogView = onDemand(() => import('../bugreport/BugReportDialog').then((m) => m.BugReportDialog))
export const ReleaseNotesDialogView = onDemand(() => import('../updates/UpdateViews').then((m) => m.ReleaseNotesDialog))
