import { useCallback, useEffect, useState } from 'react'
import { currentWindow, listen } from '../bridge'
import { useT } from '../i18n'
import { toRecordingStatus } from '../frame/status'
import { isTabId, TABS, tabLabelKey, type TabId } from '../frame/tabs'
import { useInjectionNotice } from '../frame/useInjectionNotice'
import { useServiceCheck } from '../frame/useServiceCheck'
import { setupIncomplete, useSetupStatus } from '../frame/useSetupStatus'
import { useSpeechMikeStatus } from '../frame/useSpeechMikeStatus'
import { useSetupAssistant } from '../pages/setup/useSetupAssistant'
import { Header } from './main/Header'
import { InjectionNotice, SetupNotice } from './main/Notices'
import {
  BugReportDialog,
  ReleaseNotesDialog,
  RemoteDictationPanel,
  SetupAssistant,
  TabPage,
  UpdateBanner,
} from './main/slots'

function scrollToTop() {
  window.scrollTo({ top: 0, behavior: 'smooth' })
}

export function MainView({ recording }: { recording: string }) {
  const t = useT()
  const [tab, setTab] = useState<TabId>('settings')
  const [transcribeFile, setTranscribeFile] = useState<string | null>(null)
  const [bugReport, setBugReport] = useState<{ ids: number[] } | null>(null)
  const speechmike = useSpeechMikeStatus()
  const setup = useSetupStatus()
  const service = useServiceCheck(setup)
  const injection = useInjectionNotice()
  const assistant = useSetupAssistant(setup)

  // A page opens at its top, not at the place the previous one was scrolled to.
  const openTab = (id: TabId) => {
    if (id === tab) return
    setTab(id)
    window.scrollTo({ top: 0 })
  }

  const openTranscribe = useCallback((path: string) => {
    setTranscribeFile(path)
    setTab('transcribe')
    scrollToTop()
  }, [])

  useEffect(() => {
    const unlisten = [
      listen<unknown>('tray_navigate', (payload) => {
        if (isTabId(payload)) {
          setTab(payload)
          scrollToTop()
        }
      }),
      listen<unknown>('request_transcription', (payload) => {
        const path = payload && typeof payload === 'object' ? (payload as { path?: unknown }).path : undefined
        if (typeof path !== 'string') return
        openTranscribe(path)
        currentWindow()
          .setFocus()
          .catch((e) => console.warn('Failed to focus the main window', e))
      }),
    ]
    return () => unlisten.forEach((stop) => stop())
  }, [openTranscribe])

  return (
    <div className="min-h-screen text-ink">
      <Header
        t={t}
        tabLabel={t(tabLabelKey(tab))}
        recording={toRecordingStatus(recording)}
        speechmike={speechmike}
        service={service}
        onOpenAssistant={assistant.ask}
      />
      <UpdateBanner />
      <nav className="sticky top-0 z-10 border-y border-black/5 bg-fog px-8 py-2" aria-label="Quillovox">
        <div className="flex flex-wrap gap-1" role="tablist">
          {TABS.map((id) => (
            <button
              key={id}
              type="button"
              role="tab"
              aria-selected={id === tab}
              data-tab={id}
              onClick={() => openTab(id)}
              className={`rounded-xl px-4 py-2 text-sm font-medium transition ${
                id === tab ? 'bg-ink text-fog shadow-sm' : 'text-slate hover:bg-black/5'
              }`}
            >
              {t(tabLabelKey(id))}
            </button>
          ))}
        </div>
      </nav>
      <main className="space-y-4 px-8 py-6">
        {setupIncomplete(setup) && <SetupNotice t={t} setup={setup} onGoSettings={() => openTab('settings')} />}
        {injection !== null && <InjectionNotice text={injection} />}
        <RemoteDictationPanel />
        <TabPage
          key={tab}
          tab={tab}
          file={transcribeFile}
          speechmike={speechmike}
          onOpenAssistant={assistant.ask}
          onOpenTranscribe={openTranscribe}
          onOpenBugReport={(ids) => setBugReport({ ids })}
        />
      </main>
      <ReleaseNotesDialog />
      {assistant.open && (
        <SetupAssistant
          key={assistant.instance}
          speechmike={speechmike === true}
          onDismiss={assistant.dismiss}
          onFinish={assistant.finish}
        />
      )}
      {bugReport && <BugReportDialog selectedIds={bugReport.ids} onClose={() => setBugReport(null)} />}
    </div>
  )
}
