import { useEffect, useState } from 'react'
import { listen } from '../bridge'
import { getSpeechmikeStatus } from '../bridge/commands'

/** Whether the SpeechMike is connected; null until the first answer. */
export function useSpeechMikeStatus(): boolean | null {
  const [connected, setConnected] = useState<boolean | null>(null)
  useEffect(() => {
    const unlisten = listen<unknown>('speechmike_status', (payload) => {
      if (typeof payload === 'boolean') setConnected(payload)
    })
    getSpeechmikeStatus().then(
      (answer) => {
        if (typeof answer === 'boolean') setConnected(answer)
      },
      () => {},
    )
    return unlisten
  }, [])
  return connected
}
