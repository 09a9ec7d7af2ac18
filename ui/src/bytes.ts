// Byte counts in steps of 1024, for the size texts of the pages.

const UNITS = ['B', 'KB', 'MB', 'GB']

/** The count scaled to the largest unit it reaches (negative counts as 0). */
export function scaleBytes(bytes: number): { value: number; unit: string } {
  let value = Math.max(0, bytes)
  let unit = 0
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024
    unit += 1
  }
  return { value, unit: UNITS[unit] }
}
