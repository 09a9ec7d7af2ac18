import { useEffect, useState } from 'react'
import { invoke, listen, windowLabel } from './bridge'
import { BadgeView } from './views/BadgeView'
import { MainView } from './views/MainView'

export interface RecordingState {
  state: string
  timestamp_ms?: number
}

export function App() {
  const label = windowLabel()
  const [recording, setRecording] = useState('idle')

  useEffect(() => {
    const unlisten = listen<RecordingState>('recording_state', (payload) => {
      if (payload && typeof payload.state === 'string') setRecording(payload.state)
    })
    invoke<RecordingState>('get_recording_state')
      .then((r) => {
        if (r && typeof r.state === 'string') setRecording(r.state)
      })
      .catch(() => {})
    return unlisten
  }, [])

  return label === 'badge' ? <BadgeView recording={recording} /> : <MainView recording={recording} />
}
