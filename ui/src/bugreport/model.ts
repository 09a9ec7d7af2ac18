// The bug-report dialog's attachments and transcription cards.

import { scaleBytes } from '../bytes'

export const LISTED_ROWS = 50
export const BASE64_SLICE = 32_768

/** Sizes in steps of 1024, no decimal for bytes and from 10 up, else one. */
export function formatBytesShort(bytes: number): string {
  const { value, unit } = scaleBytes(bytes)
  const digits = unit === 'B' || value >= 10 ? 0 : 1
  return `${value.toFixed(digits)} ${unit}`
}

/** Runs of white space made single blanks; past 140 characters, the first 137 and "...". */
export function snippet(text: unknown): string {
  const flat = typeof text === 'string' ? text.replace(/\s+/g, ' ').trim() : ''
  return flat.length > 140 ? `${flat.slice(0, 137)}...` : flat
}

/** Standard base64, encoded in slices so no call gets a huge argument list. */
export function toBase64(bytes: Uint8Array): string {
  let binary = ''
  for (let i = 0; i < bytes.length; i += BASE64_SLICE) {
    binary += String.fromCharCode(...bytes.subarray(i, i + BASE64_SLICE))
  }
  return btoa(binary)
}

/** The image's own name when not blank, else "screenshot-<ms>-<position>.png". */
export function attachmentName(name: string | undefined, now: number, position: number): string {
  const own = (name ?? '').trim()
  return own !== '' ? own : `screenshot-${now}-${position}.png`
}
