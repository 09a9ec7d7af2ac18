// The current interface language, shared by every screen of this window and
// followed across windows through the storage event; and the lookup of texts.
import { useCallback, useSyncExternalStore } from 'react'
import { readText, removeKey, STORAGE_KEYS, writeText } from '../storage'
import { chooseLanguage, normalizeLanguage, systemLocales, type Language } from './language'
import { de } from './messages/de'
import { en } from './messages/en'
import { fr, type MessageKey, type Messages } from './messages/fr'
import { nl } from './messages/nl'

export { LANGUAGES, normalizeLanguage, type Language } from './language'
export type { MessageKey } from './messages/fr'

export const CATALOGUES: Record<Language, Messages> = { fr, nl, de, en }

const KEY = STORAGE_KEYS.localeOverride

/** The language chosen in the selector, or null to follow the system. */
export function storedLanguage(): Language | null {
  return normalizeLanguage(readText(KEY))
}

function detect(): Language {
  return chooseLanguage(readText(KEY), systemLocales())
}

let current: Language = detect()
const subscribers = new Set<() => void>()
let followingOtherWindows = false

function refresh() {
  current = detect()
  for (const notify of Array.from(subscribers)) notify()
}

export function currentLanguage(): Language {
  return current
}

/** Stores the choice (null: follow the system) and tells every screen. */
export function setLanguage(code: Language | null): void {
  if (code) writeText(KEY, code)
  else removeKey(KEY)
  refresh()
}

export function subscribeLanguage(notify: () => void): () => void {
  subscribers.add(notify)
  if (!followingOtherWindows && typeof window !== 'undefined') {
    // Another window changed the choice: this window follows at once.
    window.addEventListener('storage', (e) => {
      if (e.key === KEY) refresh()
    })
    followingOtherWindows = true
  }
  return () => {
    subscribers.delete(notify)
  }
}

export type Values = Record<string, string | number>

/**
 * The text of a key in a language, else in French, else the key itself, with
 * each `{name}` replaced by its value's text. Callers render the result as
 * text, so values never become markup.
 */
export function translate(key: string, values?: Values, language: Language = current): string {
  const table: Record<string, string> = CATALOGUES[language] ?? fr
  let text = table[key] ?? (fr as Record<string, string>)[key] ?? key
  if (values) {
    for (const [name, value] of Object.entries(values)) text = text.split(`{${name}}`).join(String(value))
  }
  return text
}

export type Translate = (key: MessageKey, values?: Values) => string

export function useLanguage(): Language {
  return useSyncExternalStore(subscribeLanguage, currentLanguage, currentLanguage)
}

/** The lookup bound to the current language; re-renders on a change. */
export function useT(): Translate {
  const language = useLanguage()
  return useCallback((key, values) => translate(key, values, language), [language])
}
