// The history, instructions, updates and bug-report models.
import { describe, expect, it } from 'vitest'
import { attachmentName, formatBytesShort, snippet, toBase64 } from '../../src/bugreport/model'
import {
  deviceGroups,
  deviceNames,
  filterRows,
  formatDuration,
  mergeDevices,
  reportSubject,
  type HistoryRecord,
} from '../../src/pages/history/model'
import {
  activeAfterSave,
  cleanActiveIds,
  keptTimes,
  rateState,
  templateId,
  toggleActive,
} from '../../src/pages/instructions/model'
import {
  compareVersions,
  formatBytesPrecise,
  installedChannel,
  keyExpiryText,
  newNotes,
  sortNotes,
  type ReleaseNote,
} from '../../src/updates/model'

describe('history', () => {
  it.each([
    [59.6, '60s'],
    [61, '1m 1s'],
    [0.4, '0s'],
    [119.6, '1m 60s'],
    [3600, '60m 0s'],
    [null, '-'],
    [undefined, '-'],
  ])('duration %s reads %s', (seconds, text) => expect(formatDuration(seconds)).toBe(text))

  it.each([
    ['meeting', 'QuilloVox - Rapport réunion / discussion'],
    ['medical', 'QuilloVox - Rapport médical'],
    ['notarial', 'QuilloVox - Rapport notarial'],
    ['legal', 'QuilloVox - Rapport juridique'],
    ['other', 'QuilloVox - Rapport QuilloVox'],
    [null, 'QuilloVox - Rapport QuilloVox'],
  ])('subject of %s', (type, subject) => expect(reportSubject(type)).toBe(subject))

  it('keeps one active entry per device, labelled and newest first', () => {
    const devices = mergeDevices([
      { device_id: ' a ', device_label: '', last_seen_at: '2026-01-02' },
      { device_id: 'a', device_label: 'Laptop', last_seen_at: '2026-01-01' },
      {
        device_id: 'b',
        device_label: 'Old',
        status: 'inactive',
        last_seen_at: '2026-03-01',
      },
      { device_id: 'c', device_label: 'Desk', last_seen_at: '2026-02-01' },
      { device_id: 'c', device_label: 'Desk 2', last_seen_at: '2026-01-15' },
      { device_id: '  ', device_label: 'Nobody' },
    ])
    expect(devices.map((d) => [d.device_id, d.device_label, d.last_seen_at])).toEqual([
      ['c', 'Desk', '2026-02-01'],
      ['a', 'Laptop', '2026-01-01'],
    ])
    expect(mergeDevices({ not: 'a list' })).toEqual([])
  })

  const self = { id: 'me', label: 'Desk' }
  const devices = mergeDevices([
    { device_id: 'x', device_label: 'laptop' },
    { device_id: 'y', device_label: 'LAPTOP' },
    { device_id: 'z', device_label: 'desk' },
    { device_id: 'w', device_label: 'Écran' },
  ])
  const names = deviceNames(devices, self)

  it('groups labels differing in case, with this device marked local, sorted ignoring accents', () => {
    const groups = deviceGroups(devices, self)
    expect(groups.map((g) => [g.key, [...g.ids].sort(), g.local])).toEqual([
      ['desk', ['me', 'z'], true],
      ['écran', ['w'], false],
      ['laptop', ['x', 'y'], false],
    ])
  })

  const rows: HistoryRecord[] = [
    { id: 1 },
    { id: 2, sync_id: 's2', sync_source_device_id: 'me' },
    { id: 3, sync_id: 's3', sync_source_device_id: 'x' },
    { id: 4, sync_id: 's4', sync_source_device_id: 'y' },
    { id: 5, sync_id: 's5' },
    { id: 6, sync_id: 's6', sync_source_device_id: 'gone' },
  ]
  const laptop = deviceGroups(devices, self).find((g) => g.key === 'laptop')!
  const desk = deviceGroups(devices, self).find((g) => g.key === 'desk')!
  it.each([
    ['all', null, self, [1, 2, 3, 4, 5, 6]],
    ['this', null, self, [1, 2]],
    ['this without a device id', null, { id: '', label: 'Desk' }, [1]],
    ['other', null, self, [3, 4, 6]],
    ['laptop group', laptop, self, [3, 4]],
    ['desk group', desk, self, [1, 2]],
  ] as const)('filter %s', (scope, group, me, ids) => {
    const s = scope.startsWith('this') ? 'this' : scope === 'other' ? 'other' : 'all'
    expect(filterRows(rows, { scope: s, group }, me, deviceNames(devices, me)).map((r) => r.id)).toEqual(ids)
  })

  it('matches a row to a group by its device name when the id is not in it', () => {
    const named = deviceGroups([{ device_id: 'x', device_label: 'Laptop' }], self).find((g) => g.key === 'laptop')!
    const byName = new Map([['q', 'LAPTOP']])
    expect(
      filterRows([{ id: 7, sync_id: 's', sync_source_device_id: 'q' }], { scope: 'all', group: named }, self, byName),
    ).toHaveLength(1)
    expect(names.get('me')).toBe('Desk')
  })
})

describe('instructions', () => {
  it.each([
    [[3, 1, 3, 9], [1, 3], [3, 1], true],
    [[1, 3], [1, 3], [1, 3], false],
    [[], [1], [], false],
  ])('cleans %j against %j', (ids, listed, kept, changed) => {
    const templates = listed.map((id) => ({
      id,
      name: '',
      scope: 'all',
      content: '',
    }))
    expect(cleanActiveIds(ids, templates)).toEqual({ ids: kept, changed })
  })

  it.each([
    [[1, 2], 3, true, [1, 2, 3]],
    [[1, 2, 3], 4, true, [1, 2, 3]],
    [[1, 2], 2, true, [1, 2]],
    [[1, 2, 3], 2, false, [1, 3]],
  ])('toggle %j with %d %s', (ids, id, on, out) => expect(toggleActive(ids, id, on)).toEqual(out))

  it.each([
    [[1, 2, 3], 9, [2, 3, 9]],
    [[1, 9, 2], 9, [1, 2, 9]],
    [[1, 1, NaN, '4', 2], 9, [1, 2, 9]],
    [[1, 2, 3, 4], null, [2, 3, 4]],
  ])('after saving into %j the new %s', (ids, id, out) => expect(activeAfterSave(ids, id)).toEqual(out))

  it.each([
    [{ id: 12 }, 12],
    [{ id: ' 12 ' }, 12],
    [{ id: 'x' }, null],
    [{ id: Infinity }, null],
    [null, null],
  ])('template id of %j', (answer, id) => expect(templateId(answer)).toBe(id))

  const now = 1_000_000
  it('keeps the last minute of finite, past generation times', () => {
    expect(keptTimes([now - 60_000, now - 59_999, now, now + 1, NaN, '5', null], now)).toEqual([now - 59_999, now])
    expect(keptTimes({ a: 1 }, now)).toEqual([])
    expect(keptTimes('garbage', now)).toEqual([])
  })

  it.each([
    [[], { remaining: 10, waitMs: 0 }],
    [[now - 1000], { remaining: 9, waitMs: 0 }],
    [Array.from({ length: 10 }, (_, i) => now - 30_000 + i), { remaining: 0, waitMs: 30_000 }],
  ])('rate state of %j', (times, state) => expect(rateState(times, now)).toEqual(state))
})

describe('updates', () => {
  it.each([
    ['0.2.55', '0.2.52', 1],
    ['v0.2', '0.2.0', 0],
    ['0.3.0-beta.2', '0.3.0', 0],
    ['1.0.0', '0.9.9', 1],
    ['dev', '0.1.0', null],
  ])('compare %s with %s', (a, b, out) => expect(compareVersions(a, b)).toBe(out))

  it.each([
    ['0.3.0-beta.1', null, 'stable', 'beta'],
    ['0.3.0-BETA', null, 'stable', 'beta'],
    ['0.3.1', { version: '0.3.0', channel: 'stable' }, 'stable', 'beta'],
    ['0.3.0', { version: '0.3.0', channel: 'stable' }, 'beta', 'beta'],
    ['0.3.0', { version: '0.3.1', channel: 'stable' }, 'stable', 'stable'],
    ['0.3.1', { version: '0.3.0', channel: 'beta' }, 'stable', 'stable'],
  ] as const)('installed channel of %s with %j on %s', (current, update, configured, out) =>
    expect(installedChannel(current, update, configured)).toBe(out),
  )

  const note = (version: string): ReleaseNote => ({
    version,
    path: `${version}.md`,
    body: '',
    locale: 'fr',
  })
  it('sorts newest first and picks the notes between the running and the offered version', () => {
    const notes = sortNotes(['0.2.53', 'x', '0.2.55', '0.2.50', '0.2.54', '0.2.56'].map(note))
    expect(notes.map((n) => n.version)).toEqual(['0.2.56', '0.2.55', '0.2.54', '0.2.53', '0.2.50', 'x'])
    expect(newNotes(notes, '0.2.52', '0.2.55').map((n) => n.version)).toEqual(['0.2.55', '0.2.54', '0.2.53'])
    // A lower version offered (back from beta) has nothing new.
    expect(newNotes(notes, '0.2.56-beta', '0.2.55')).toEqual([])
  })

  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1536, '1.5 KB'],
    [1024 * 1024 * 1.234, '1.23 MB'],
    [1024 ** 4, '1024 GB'],
  ])('precise size of %d', (n, text) => expect(formatBytesPrecise(n)).toBe(text))

  it('reads a key expiry as UTC, shows an unparseable one as received', () => {
    const shown = keyExpiryText('2026-05-01 10:00:00', 'n/a', 'en-GB')
    expect(shown).toBe(new Date(Date.UTC(2026, 4, 1, 10)).toLocaleString('en-GB'))
    expect(keyExpiryText('2026-05-01T10:00:00Z', 'n/a', 'en-GB')).toBe(shown)
    expect(keyExpiryText('soon', 'n/a')).toBe('soon')
    expect(keyExpiryText(null, 'n/a')).toBe('n/a')
  })
})

describe('bug report', () => {
  it.each([
    [0, '0 B'],
    [999, '999 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [10 * 1024, '10 KB'],
    [15.6 * 1024 * 1024, '16 MB'],
    [2.25 * 1024 ** 3, '2.3 GB'],
  ])('short size of %d', (n, text) => expect(formatBytesShort(n)).toBe(text))

  it.each([
    ['  a \n\t b  ', 'a b'],
    ['x'.repeat(140), 'x'.repeat(140)],
    ['x'.repeat(141), `${'x'.repeat(137)}...`],
    [null, ''],
  ])('snippet of %j', (text, out) => expect(snippet(text)).toBe(out))

  it('names unnamed images by position and encodes large images in slices', () => {
    expect(attachmentName('  shot.png ', 5, 1)).toBe('shot.png')
    expect(attachmentName('   ', 5, 2)).toBe('screenshot-5-2.png')
    const bytes = new Uint8Array(100_000).map((_, i) => i % 251)
    expect(toBase64(bytes)).toBe(Buffer.from(bytes).toString('base64'))
  })
})
