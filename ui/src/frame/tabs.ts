import type { MessageKey } from '../i18n'

/** The main window's tabs, in order; the id is what `tray_navigate` carries. */
export const TABS = ['settings', 'triggers', 'instructions', 'history', 'transcribe', 'about'] as const
export type TabId = (typeof TABS)[number]

export function isTabId(value: unknown): value is TabId {
  return typeof value === 'string' && (TABS as readonly string[]).includes(value)
}

export function tabLabelKey(tab: TabId): MessageKey {
  return `nav.${tab}`
}
