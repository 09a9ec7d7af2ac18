// The keys the interface keeps in the web view's local storage. Both windows
// share one origin, so both see the same values. Reads tolerate absence and
// unreadable content; writes ignore failure (storage may be full or off).

export const STORAGE_KEYS = {
  localeOverride: 'quillovox_locale_override_v1',
  backendInstances: 'quillovox.backendInstances.v1',
  feedbackRateLimit: 'quillovox_feedback_rate_limit_v1',
  releaseNotesDismissedVersion: 'quillovox_release_notes_dismissed_version_v1',
  releaseNotesLastCheck: 'quillovox_release_notes_last_check_v1',
  /** Followed by a colon and 8 hex digits naming the settings file. */
  setupAssistant: 'quillovox_setup_assistant_v1',
  remoteDictationListenerEnabled: 'quillovox.remoteDictation.listenerEnabled',
} as const

export function readText(key: string): string | null {
  try {
    return window.localStorage.getItem(key)
  } catch {
    return null
  }
}

export function writeText(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value)
  } catch {
    // best effort
  }
}

export function removeKey(key: string): void {
  try {
    window.localStorage.removeItem(key)
  } catch {
    // best effort
  }
}

/** The stored JSON value, or undefined when absent or unreadable. */
export function readJson<T = unknown>(key: string): T | undefined {
  const text = readText(key)
  if (text === null) return undefined
  try {
    return JSON.parse(text) as T
  } catch {
    return undefined
  }
}

export function writeJson(key: string, value: unknown): void {
  let text: string
  try {
    text = JSON.stringify(value)
  } catch {
    return
  }
  writeText(key, text)
}
