import { useEffect, useState, useSyncExternalStore } from 'react'
import { Smartphone } from 'lucide-react'
import { Button } from '../ui/Button'
import { RemoteDictationListener, type ListenerState } from './listener'

const STATE_TEXT: Record<ListenerState, string> = {
  off: 'Éteint',
  listening: 'Connexion en cours',
  connected: 'Écoute active',
  receiving: 'Réception',
  inserting: 'Insertion',
  error: 'Erreur',
}

/** The remote-dictation switch and state; the listener lives as long as the main view. */
export function RemoteDictationPanel() {
  const [listener] = useState(() => new RemoteDictationListener())
  const view = useSyncExternalStore(listener.subscribe, listener.snapshot, listener.snapshot)

  useEffect(() => {
    listener.start()
    return () => listener.stop()
  }, [listener])

  const dot = view.state === 'error' ? 'bg-red-500' : view.enabled ? 'bg-teal' : 'bg-slate/40'
  return (
    <section
      data-testid="remote-dictation"
      data-state={view.state}
      className="rounded-2xl border border-black/10 bg-white/70 p-4 backdrop-blur"
    >
      <div className="flex flex-wrap items-center gap-3">
        <Smartphone aria-hidden="true" className="h-4 w-4 text-slate" />
        <span className="font-mono text-[11px] uppercase tracking-[0.2em] text-slate">Dictée mobile</span>
        <span aria-hidden="true" data-testid="remote-dictation-dot" className={`h-2 w-2 rounded-full ${dot}`} />
        <span data-testid="remote-dictation-state" className="text-sm font-medium">
          {view.enabled ? STATE_TEXT[view.state] : STATE_TEXT.off}
        </span>
        <span data-testid="remote-dictation-message" className="min-w-0 flex-1 truncate text-sm text-slate">
          {view.message}
        </span>
        <Button
          data-testid="remote-dictation-switch"
          variant={view.enabled ? 'secondary' : 'primary'}
          className="px-3 py-1.5 text-xs"
          onClick={() => listener.setEnabled(!view.enabled)}
        >
          {view.enabled ? 'Arrêter l’écoute' : 'Écouter le mobile'}
        </Button>
      </div>
      {view.keptText !== null && view.lastError !== null && (
        <div
          data-testid="remote-dictation-kept"
          className="mt-3 space-y-2 rounded-xl border border-red-200 bg-red-50 p-3"
        >
          <p className="text-sm font-semibold text-red-700">Texte reçu conservé</p>
          <p data-testid="remote-dictation-kept-text" className="whitespace-pre-wrap text-sm">
            {view.keptText}
          </p>
          <p className="text-xs text-red-700">{view.lastError}</p>
          <div className="flex flex-wrap gap-2">
            <Button variant="secondary" className="px-3 py-1.5 text-xs" onClick={() => listener.retry()}>
              Réessayer l’insertion
            </Button>
            <Button
              variant="secondary"
              className="px-3 py-1.5 text-xs"
              onClick={() => void listener.copy().catch(() => {})}
            >
              Copier le texte
            </Button>
            <Button variant="ghost" className="px-3 py-1.5 text-xs" onClick={() => listener.dismiss()}>
              Ignorer
            </Button>
          </div>
        </div>
      )}
    </section>
  )
}
