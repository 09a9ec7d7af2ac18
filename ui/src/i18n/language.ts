// Which interface language to use: the stored choice, else the system's.

export const LANGUAGES = ['fr', 'nl', 'de', 'en'] as const
export type Language = (typeof LANGUAGES)[number]
export const DEFAULT_LANGUAGE: Language = 'fr'

function isLanguage(code: string): code is Language {
  return (LANGUAGES as readonly string[]).includes(code)
}

/** "nl-BE", " EN ", "de_AT" → the supported code, else null. */
export function normalizeLanguage(tag: unknown): Language | null {
  if (typeof tag !== 'string') return null
  const code = tag.trim().toLowerCase()
  if (isLanguage(code)) return code
  const base = code.split(/[-_]/, 1)[0]
  return isLanguage(base) ? base : null
}

/** What the system says about the user's languages. */
export interface SystemLocales {
  /** The browser's preferred languages, in order. */
  languages?: readonly unknown[] | null
  /** Its single language. */
  language?: unknown
  /** The legacy user-language property. */
  userLanguage?: unknown
  /** The locale the date and time formatter resolves. */
  formatterLocale?: unknown
}

export function chooseLanguage(stored: unknown, system: SystemLocales): Language {
  const chosen = normalizeLanguage(stored)
  if (chosen) return chosen
  for (const tag of [...(system.languages ?? []), system.language, system.userLanguage]) {
    const code = normalizeLanguage(tag)
    if (code) return code
  }
  return normalizeLanguage(system.formatterLocale) ?? DEFAULT_LANGUAGE
}

export function systemLocales(): SystemLocales {
  const nav = typeof navigator === 'undefined' ? undefined : navigator
  let formatterLocale: string | undefined
  try {
    formatterLocale = new Intl.DateTimeFormat().resolvedOptions().locale
  } catch {
    formatterLocale = undefined
  }
  return {
    languages: nav?.languages,
    language: nav?.language,
    userLanguage: (nav as { userLanguage?: unknown } | undefined)?.userLanguage,
    formatterLocale,
  }
}
