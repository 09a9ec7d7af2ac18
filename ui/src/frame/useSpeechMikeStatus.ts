import { useEffect, useState } from 'react'
import { invoke, listen } from '../bridge'

/** Whether the SpeechMike is connected; null until the first answer. */
export function useSpeechMikeStatus(): boolean | null {
  const [connected, setConnected] = useState<boolean | null>(null)
  useEffect(() => {
    const unlisten = listen<unknown>('speechmike_status', (payload) => {
      if (typeof payload === 'boolean') setConnected(payload)
    })
    invoke<unknown>('get_speechmike_status').then(
      (answer) => {
        if (typeof answer === 'boolean') setConnected(answer)
      },
      () => {},
    )
    return unlisten
  }, [])
  return connected
}
