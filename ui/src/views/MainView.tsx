import { useEffect, useState } from 'react'
import { currentWindow, getVersion, invoke, listen, onFileDrop, openFileDialog } from '../bridge'

type Answer = { ok: unknown } | { error: string } | null

function errorText(e: unknown): string {
  if (typeof e === 'string') return e
  if (e instanceof Error) return e.message
  return JSON.stringify(e)
}

export function MainView({ recording }: { recording: string }) {
  const [paths, setPaths] = useState<Answer>(null)
  const [version, setVersion] = useState<string | null>(null)
  const [page, setPage] = useState('settings')
  const [file, setFile] = useState<string | null>(null)

  useEffect(() => {
    document.documentElement.lang = 'en'
    invoke('get_runtime_storage_paths')
      .then((ok) => setPaths({ ok }))
      .catch((e) => setPaths({ error: errorText(e) }))
    getVersion()
      .then(setVersion)
      .catch(() => setVersion(null))
    const takeFile = (path: string) => {
      setFile(path)
      setPage('transcribe')
    }
    const unlisten = [
      listen<string>('tray_navigate', (p) => {
        if (typeof p === 'string' && p !== '') {
          setPage(p)
          window.scrollTo({ top: 0, behavior: 'smooth' })
        }
      }),
      listen<{ path?: unknown }>('request_transcription', (p) => {
        if (p && typeof p.path === 'string') {
          takeFile(p.path)
          currentWindow()
            .setFocus()
            .catch((e) => console.error('focus failed', e))
        }
      }),
      onFileDrop((dropped) => {
        if (dropped.length > 0) takeFile(dropped[0])
      }),
    ]
    return () => unlisten.forEach((u) => u())
  }, [])

  const chooseFile = () => {
    openFileDialog({
      multiple: false,
      filters: [{ name: 'Audio', extensions: ['wav', 'mp3', 'm4a', 'flac', 'ogg', 'aac', 'wma'] }],
    })
      .then((chosen) => {
        if (typeof chosen === 'string') {
          setFile(chosen)
          setPage('transcribe')
        }
      })
      .catch((e) => console.error('Failed to open dialog', e))
  }

  return (
    <div className="min-h-screen bg-fog text-ink">
      <header className="flex items-center justify-between border-b border-black/10 px-8 py-5">
        <div>
          <p className="font-mono text-xs uppercase tracking-widest text-slate">Workspace</p>
          <h1 className="font-title text-2xl font-semibold">
            Quillovox <span className="font-editorial font-normal text-slate">/ {page}</span>
          </h1>
        </div>
        <div className="flex items-center gap-3">
          <span
            data-testid="recording-state"
            className="rounded-full bg-black/5 px-3 py-1 font-mono text-xs uppercase tracking-wide"
          >
            {recording}
          </span>
          <span data-testid="app-version" className="font-mono text-xs text-slate">
            {version ? `v${version}` : ''}
          </span>
        </div>
      </header>
      <main className="mx-auto max-w-3xl space-y-6 px-8 py-8">
        <section className="rounded-2xl border border-black/10 bg-white/80 p-6 shadow-sm backdrop-blur">
          <h2 className="font-title text-lg font-semibold">Storage</h2>
          {paths === null && <p className="text-slate">Loading…</p>}
          {paths !== null && 'ok' in paths && (
            <pre data-testid="storage-paths" className="mt-3 overflow-auto font-mono text-xs">
              {JSON.stringify(paths.ok, null, 2)}
            </pre>
          )}
          {paths !== null && 'error' in paths && (
            <p data-testid="storage-error" className="mt-3 text-red-700">
              {paths.error}
            </p>
          )}
        </section>
        <section className="rounded-2xl border border-black/10 bg-white/80 p-6">
          <div className="flex items-center justify-between">
            <h2 className="font-title text-lg font-semibold">File</h2>
            <button
              type="button"
              data-testid="choose-file"
              onClick={chooseFile}
              className="rounded-lg bg-ink px-4 py-2 text-sm text-fog"
            >
              Choose a file
            </button>
          </div>
          <p data-testid="dropped-file" className="mt-2 break-all font-mono text-sm">
            {file ?? '-'}
          </p>
        </section>
      </main>
    </div>
  )
}
