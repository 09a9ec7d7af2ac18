// The addresses the native build sets: the release host (updates, release
// notes, the list of service instances) and the product website's pages.
declare const __QV_RELEASE_HOST__: string
declare const __QV_SUPPORT_URL__: string
declare const __QV_PRIVACY_URL__: string
declare const __QV_LEGAL_URL__: string

/** The release host of this build. */
export const RELEASE_HOST = typeof __QV_RELEASE_HOST__ === 'string' ? __QV_RELEASE_HOST__ : ''

const value = (v: unknown) => (typeof v === 'string' ? v : '')

export const SITE = {
  support: value(typeof __QV_SUPPORT_URL__ === 'undefined' ? '' : __QV_SUPPORT_URL__),
  privacy: value(typeof __QV_PRIVACY_URL__ === 'undefined' ? '' : __QV_PRIVACY_URL__),
  legal: value(typeof __QV_LEGAL_URL__ === 'undefined' ? '' : __QV_LEGAL_URL__),
}

/** Follows an address as a link press would; the shell hands web and e-mail addresses to the system. */
export function followAddress(url: string): void {
  const link = document.createElement('a')
  link.href = url
  link.rel = 'noopener noreferrer'
  link.style.display = 'none'
  document.body.appendChild(link)
  link.click()
  link.remove()
}
