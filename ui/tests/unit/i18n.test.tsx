import { act, cleanup, render, screen } from '@testing-library/react'
import { afterEach, describe, expect, it, vi } from 'vitest'
import {
  currentLanguage,
  setLanguage,
  storedLanguage,
  subscribeLanguage,
  translate,
  useT,
  type Language,
} from '../../src/i18n'
import { chooseLanguage, normalizeLanguage } from '../../src/i18n/language'

const KEY = 'quillovox_locale_override_v1'

afterEach(() => {
  cleanup()
  localStorage.clear()
})

describe('language choice', () => {
  it.each([
    ['nl-BE', 'nl'],
    [' EN ', 'en'],
    ['de_AT', 'de'],
    ['fr', 'fr'],
    ['FR-ca', 'fr'],
    ['pt-BR', null],
    ['english', null],
    ['', null],
    [undefined, null],
  ])('normalises %j to %j', (tag, code) => {
    expect(normalizeLanguage(tag)).toBe(code)
  })

  it.each([
    ['a stored choice first', 'EN', { languages: ['de-DE'] }, 'en'],
    ['a stored value that is no language is ignored', 'klingon', { languages: ['de-DE'] }, 'de'],
    ['the first system tag with a region', null, { languages: ['nl-NL', 'fr-FR'] }, 'nl'],
    ['the first supported system tag', null, { languages: ['pt-BR', 'de'] }, 'de'],
    ['then the single language', null, { languages: ['es-ES'], language: 'en-GB' }, 'en'],
    ['then the legacy property', null, { languages: [], language: 'es', userLanguage: 'nl' }, 'nl'],
    ["then the formatter's locale", null, { languages: ['es-ES', 'es'], formatterLocale: 'de-CH' }, 'de'],
    ['else French', null, { languages: ['es-ES', 'es'], language: 'es', formatterLocale: 'es-ES' }, 'fr'],
    ['nothing known at all', null, {}, 'fr'],
  ] as const)('%s', (_, stored, system, expected) => {
    expect(chooseLanguage(stored, system)).toBe(expected)
  })
})

describe('lookup', () => {
  it('falls back to French, then to the key, and fills placeholders', () => {
    expect(translate('settings.retentionDays', { days: 30 }, 'fr')).toBe('30 jours')
    expect(translate('settings.retentionDays', { days: 7 }, 'de')).toBe('7 Tage')
    expect(translate('status.idle', undefined, 'es' as Language)).toBe('Prêt')
    expect(translate('nowhere.toBeFound', { count: 2 }, 'en')).toBe('nowhere.toBeFound')
    expect(translate('settings.purgeConfirmTitle', { count: 3, audioCount: 0 }, 'en')).toBe(
      'This will delete 3 history entries and 0 audio files.',
    )
    // Values are inserted as they are, even with replacement patterns.
    expect(translate('triggers.profileFallback', { id: '$& $1' }, 'en')).toBe('Profile $& $1')
  })

  it('renders placeholder values as text, never as markup', () => {
    function Row() {
      const t = useT()
      return <p data-testid="row">{t('history.selectRow', { id: '<img src=x onerror="alert(1)">' })}</p>
    }
    render(<Row />)
    expect(screen.getByTestId('row').textContent).toBe('Select row <img src=x onerror="alert(1)">') // jsdom: en-US
    expect(screen.getByTestId('row').querySelector('img')).toBeNull()
  })
})

describe('current language', () => {
  it('stores the choice, removes it for the system language, and tells subscribers', () => {
    const seen: string[] = []
    const stop = subscribeLanguage(() => seen.push(currentLanguage()))
    setLanguage('de')
    expect(localStorage.getItem(KEY)).toBe('de')
    expect(storedLanguage()).toBe('de')
    setLanguage(null)
    expect(localStorage.getItem(KEY)).toBeNull()
    expect(storedLanguage()).toBeNull()
    stop()
    setLanguage('nl')
    // jsdom's system language is en-US.
    expect(seen).toEqual(['de', 'en'])
  })

  it("follows another window's choice through the storage event, and re-renders", () => {
    function Caption() {
      return <p data-testid="caption">{useT()('badge.ready')}</p>
    }
    render(<Caption />)
    const other = (key: string, value: string) => {
      localStorage.setItem(key, value)
      window.dispatchEvent(new StorageEvent('storage', { key }))
    }
    act(() => other(KEY, 'nl'))
    expect(screen.getByTestId('caption').textContent).toBe('GEREED')
    const notify = vi.fn()
    const stop = subscribeLanguage(notify)
    act(() => other('quillovox.remoteDictation.listenerEnabled', '1'))
    expect(notify).not.toHaveBeenCalled()
    act(() => other(KEY, 'EN'))
    expect(screen.getByTestId('caption').textContent).toBe('READY')
    stop()
  })
})
