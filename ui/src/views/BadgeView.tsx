import { useEffect, useState, type PointerEvent, type ReactNode } from 'react'
import { Activity, CloudUpload, LoaderCircle, Mic, MicOff, Power } from 'lucide-react'
import { allWindows, currentWindow, emit, exitApp, onFileDrop } from '../bridge'
import { badgeStartDrag, listAudioInputDevices } from '../bridge/commands'
import { useT, type MessageKey } from '../i18n'
import { toRecordingStatus } from '../frame/status'
import { useSpeechMikeStatus } from '../frame/useSpeechMikeStatus'

export const MICROPHONE_CHECK_MS = 8_000

/** Whether an input device is listed; null when the list cannot be read. */
function useMicrophonePresent(): boolean | null {
  const [present, setPresent] = useState<boolean | null>(null)
  useEffect(() => {
    let live = true
    // Overlapping checks are fine: the last answer to arrive wins.
    const check = () => {
      listAudioInputDevices().then(
        (devices) => live && setPresent(Array.isArray(devices) && devices.length > 0),
        () => live && setPresent(null),
      )
    }
    check()
    const timer = setInterval(check, MICROPHONE_CHECK_MS)
    return () => {
      live = false
      clearInterval(timer)
    }
  }, [])
  return present
}

/** Files dragged over the window, and dropped ones handed to the main window. */
function useFileDrop(): boolean {
  const [dragging, setDragging] = useState(false)
  useEffect(() => {
    const over = (e: DragEvent) => {
      e.preventDefault()
      setDragging(true)
    }
    const leave = (e: DragEvent) => {
      // Moving between the pill's own parts is no leaving.
      if (e.relatedTarget instanceof Node && document.documentElement.contains(e.relatedTarget)) return
      setDragging(false)
    }
    const drop = (e: DragEvent) => {
      e.preventDefault()
      setDragging(false)
    }
    window.addEventListener('dragover', over)
    window.addEventListener('dragleave', leave)
    window.addEventListener('drop', drop)
    // The shell reads the paths (the page cannot) and sends them here.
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
      window.removeEventListener('dragleave', leave)
      window.removeEventListener('drop', drop)
      unlisten()
    }
  }, [])
  return dragging
}

type Face = 'drop' | 'noDevice' | 'error' | 'recording' | 'processing' | 'ready'

const TEXT: Record<Face, MessageKey> = {
  drop: 'badge.dropToTranscribe',
  noDevice: 'badge.noDevice',
  error: 'badge.error',
  recording: 'badge.recording',
  processing: 'badge.processing',
  ready: 'badge.ready',
}

const LOOK: Record<Face, string> = {
  drop: 'scale-105 min-w-[180px] border-white/50 bg-teal/90 text-white',
  noDevice: 'border-amber-300/70 bg-amber-50/90 text-amber-900',
  error: 'border-[#ef4444]/30 bg-[#450a0a]/70 text-[#fecaca]',
  recording: 'animate-badge-pulse border-white/20 bg-linear-to-r from-[#dc2626] to-[#b91c1c] text-white',
  processing: 'border-white/10 bg-ink/85 text-fog',
  ready: 'border-white/40 bg-white/90 text-ink hover:-translate-y-0.5 hover:bg-white hover:shadow-xl',
}

export function BadgeView({ recording }: { recording: string }) {
  const t = useT()
  const status = toRecordingStatus(recording)
  const speechmike = useSpeechMikeStatus()
  const microphone = useMicrophonePresent()
  const dragging = useFileDrop()
  const [hovered, setHovered] = useState(false)

  const face: Face = dragging
    ? 'drop'
    : microphone === false
      ? 'noDevice'
      : status === 'error' || status === 'recording' || status === 'processing'
        ? status
        : 'ready'
  const caption = face === 'drop' ? null : status === 'recording' ? t('badge.rec') : t('badge.status')

  const icons: Record<Face, ReactNode> = {
    drop: <CloudUpload className="h-5 w-5 animate-bounce" />,
    noDevice: <MicOff className="h-4 w-4" />,
    error: <Activity className="h-4 w-4" />,
    recording: (
      <span className="relative flex h-3 w-3">
        <span className="absolute inline-flex h-full w-full animate-ping rounded-full bg-white/70" />
        <span className="relative inline-flex h-3 w-3 rounded-full bg-white" />
      </span>
    ),
    processing: <LoaderCircle className="h-4 w-4 animate-spin text-teal" />,
    ready: (
      <Mic
        data-tone={microphone === true || speechmike === true ? 'teal' : 'grey'}
        className={`h-4 w-4 ${microphone === true || speechmike === true ? 'text-teal' : 'text-slate/50'}`}
      />
    ),
  }

  const startDrag = (e: PointerEvent) => {
    if (e.button !== 0) return
    badgeStartDrag().catch(() =>
      currentWindow()
        .startDragging()
        .catch(() => {}),
    )
  }

  const quit = (e: PointerEvent) => {
    e.stopPropagation()
    exitApp(0).catch(() =>
      currentWindow()
        .close()
        .catch(() => {}),
    )
  }

  return (
    <div
      className="flex h-full w-full items-center justify-center p-2"
      onPointerEnter={() => setHovered(true)}
      onPointerMove={() => setHovered(true)}
      onPointerLeave={() => setHovered(false)}
    >
      <div
        data-testid="badge-pill"
        data-face={face}
        onPointerDown={startDrag}
        className={`flex h-full w-full cursor-move select-none items-center gap-2 rounded-full border px-3.5 shadow-[0_6px_18px_rgba(16,17,19,0.18)] backdrop-blur-md transition duration-200 ${LOOK[face]}`}
      >
        <span aria-hidden="true" className="flex w-5 shrink-0 items-center justify-center">
          {icons[face]}
        </span>
        <div className="min-w-0 flex-1 leading-tight">
          {caption !== null && (
            <p
              data-testid="badge-caption"
              className="text-[10px] font-bold uppercase leading-none tracking-[0.2em] opacity-60"
            >
              {caption}
            </p>
          )}
          <p data-testid="badge-text" className="mt-0.5 font-mono text-xs font-bold tracking-wider break-words">
            {t(TEXT[face])}
          </p>
        </div>
        {hovered && status !== 'recording' && (
          <button
            type="button"
            data-testid="badge-quit"
            title={t('badge.quit')}
            aria-label={t('badge.quit')}
            onPointerDown={quit}
            className="flex h-7 shrink-0 cursor-pointer items-center border-l border-current/20 pl-2.5 opacity-60 transition hover:opacity-100"
          >
            <Power aria-hidden="true" className="h-3.5 w-3.5" />
          </button>
        )}
      </div>
    </div>
  )
}
