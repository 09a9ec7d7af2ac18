import { useEffect, useState } from 'react'
import { listen } from '../bridge'
import { getRecordingState } from '../bridge/commands'

interface RecordingEvent {
  state?: unknown
  timestamp_ms?: number
}

function stateOf(value: unknown): string | null {
  const state = value && typeof value === 'object' ? (value as RecordingEvent).state : undefined
  return typeof state === 'string' ? state : null
}

/** The `state` of the last `recording_state`, asked once at start. */
export function useRecordingState(): string {
  const [state, setState] = useState('idle')
  useEffect(() => {
    const unlisten = listen<unknown>('recording_state', (payload) => {
      const next = stateOf(payload)
      if (next !== null) setState(next)
    })
    getRecordingState().then(
      (answer) => {
        const next = stateOf(answer)
        if (next !== null) setState(next)
      },
      () => {},
    )
    return unlisten
  }, [])
  return state
}
