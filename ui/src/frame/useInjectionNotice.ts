import { useEffect, useState } from 'react'
import { listen } from '../bridge'

export const INJECTION_NOTICE_MS = 10_000
const DEFAULT_TEXT = "Transcription disponible dans l'historique et dans le presse-papiers."

/** The text of the last `injection_failed`, for 10 s after it arrived. */
export function useInjectionNotice(): string | null {
  const [text, setText] = useState<string | null>(null)
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined
    const unlisten = listen<unknown>('injection_failed', (payload) => {
      const message = payload && typeof payload === 'object' ? (payload as { message?: unknown }).message : undefined
      setText(typeof message === 'string' && message.trim() !== '' ? message : DEFAULT_TEXT)
      // A newer notice gets its own full 10 s, even with the same text.
      clearTimeout(timer)
      timer = setTimeout(() => setText(null), INJECTION_NOTICE_MS)
    })
    return () => {
      unlisten()
      clearTimeout(timer)
    }
  }, [])
  return text
}
