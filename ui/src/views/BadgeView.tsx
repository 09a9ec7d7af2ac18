import { useEffect, useState } from 'react'
import { allWindows, currentWindow, emit, exitApp, onFileDrop } from '../bridge'

const TEXT: Record<string, string> = {
  idle: 'READY',
  recording: 'RECORDING',
  processing: 'PROCESSING',
  error: 'ERROR',
}

export function BadgeView({ recording }: { recording: string }) {
  const [dragging, setDragging] = useState(false)

  useEffect(() => {
    const over = (e: DragEvent) => {
      e.preventDefault()
      setDragging(true)
    }
    const clear = (e: DragEvent) => {
      e.preventDefault()
      setDragging(false)
    }
    window.addEventListener('dragover', over)
    window.addEventListener('dragleave', clear)
    window.addEventListener('drop', clear)
    const unlisten = onFileDrop(async (paths) => {
      setDragging(false)
      if (paths.length === 0) return
      try {
        await emit('request_transcription', { path: paths[0] })
        const main = (await allWindows()).find((w) => w.label === 'main')
        if (main) {
          await main.show()
          await main.setFocus()
        }
      } catch (e) {
        console.error('Failed to handle drop navigation', e)
      }
    })
    return () => {
      window.removeEventListener('dragover', over)
      window.removeEventListener('dragleave', clear)
      window.removeEventListener('drop', clear)
      unlisten()
    }
  }, [])

  const startDrag = (e: React.PointerEvent) => {
    if (e.button !== 0) return
    currentWindow()
      .startDragging()
      .catch(() => {})
  }

  const quit = (e: React.PointerEvent) => {
    e.stopPropagation()
    exitApp(0).catch(() =>
      currentWindow()
        .close()
        .catch(() => {}),
    )
  }

  const live = recording === 'recording'
  return (
    <div className="flex h-full w-full items-center justify-center p-2">
      <div
        data-testid="badge-pill"
        onPointerDown={startDrag}
        className={`flex h-full w-full cursor-move select-none items-center gap-3 rounded-full border px-4 shadow-lg backdrop-blur transition ${
          live ? 'border-red-700 bg-gradient-to-r from-[#dc2626] to-[#b91c1c] text-white' : 'border-white/40 bg-white/90 text-ink'
        } ${dragging ? 'scale-105' : ''}`}
      >
        <span className={`h-2.5 w-2.5 rounded-full ${live ? 'bg-white' : 'bg-teal'}`} />
        <div className="leading-tight">
          <p className="text-[10px] font-bold uppercase tracking-widest opacity-60">{live ? 'REC' : 'STATUS'}</p>
          <p data-testid="badge-text" className="font-mono text-xs font-bold tracking-wider">
            {dragging ? 'DROP TO TRANSCRIBE' : (TEXT[recording] ?? TEXT.idle)}
          </p>
        </div>
        {!live && (
          <button
            type="button"
            data-testid="badge-quit"
            title="Quit"
            onPointerDown={quit}
            className="ml-auto border-l border-black/10 pl-3 font-mono text-xs opacity-60 hover:opacity-100"
          >
            <svg viewBox="0 0 24 24" width="14" height="14" fill="none" stroke="currentColor" strokeWidth="2.5" strokeLinecap="round" aria-hidden="true">
              <path d="M12 3v9" />
              <path d="M6.3 7.5a8 8 0 1 0 11.4 0" />
            </svg>
          </button>
        )}
      </div>
    </div>
  )
}
