// The recording state as both windows show it (the `state` of
// `recording_state`); any unknown value reads as idle.
export type RecordingStatus = 'idle' | 'recording' | 'processing' | 'error'

export function toRecordingStatus(state: unknown): RecordingStatus {
  return state === 'recording' || state === 'processing' || state === 'error' ? state : 'idle'
}
