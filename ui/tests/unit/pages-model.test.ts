// The pure parts of the pages: conversions, normalisers and texts.
import { describe, expect, it } from 'vitest'
import { translate } from '../../src/i18n'
import { toBackendConfig, wireConfig } from '../../src/pages/backend-config'
import { chooseVersion, instanceLabel, matchInstance, normalizeInstances } from '../../src/pages/settings/instances'
import {
  normalizeAdvanced,
  normalizeRecording,
  normalizeSync,
  parseMaxMinutes,
  purgeText,
  toDelay,
  toSyncRetention,
} from '../../src/pages/settings/model'
import { completionKey, fnv1a32, settingsIdentity } from '../../src/pages/setup/completion'
import { cleanStale, fromStored, offeredDoubleTapKeys, SPEECHMIKE_BUTTONS, toWire } from '../../src/pages/trigger-maps'
import { preselect, resultText } from '../../src/pages/TranscribePage'
import { remoteDictationUrl } from '../../src/remote/address'

const en = (key: string, values?: Record<string, string | number>) => translate(key, values, 'en')

describe('setup assistant storage key', () => {
  it.each([
    ['default', '933b5bde'],
    ['abc', '1a47e90b'],
    ['é', '6c0b6c44'], // over UTF-16 units; the UTF-8 bytes would give 1e9de8c1
    ['', '811c9dc5'],
  ])('FNV-1a of %j is %s', (text, hash) => expect(fnv1a32(text)).toBe(hash))

  it('names the settings file by store path, else key target, else "default"', () => {
    expect(settingsIdentity({ store_path: ' /p/store.json ', api_key_target: 'T' })).toBe('/p/store.json')
    expect(settingsIdentity({ store_path: '  ', api_key_target: ' T ' })).toBe('T')
    expect(settingsIdentity(null)).toBe('default')
    expect(completionKey('default')).toBe('quillovox_setup_assistant_v1:933b5bde')
    expect(completionKey(null)).toBe('quillovox_setup_assistant_v1')
  })
})

describe('settings records', () => {
  it.each([
    ['1,5', 90],
    ['12', 600],
    ['0.1', 30],
    ['2,5,1', null],
    ['abc', null],
    ['', null],
  ])('maximum length %j saves %j seconds', (typed, seconds) => expect(parseMaxMinutes(typed)).toBe(seconds))

  it.each([
    [12.6, 13],
    ['', 0],
    ['-5', 0],
    [Infinity, 0],
    ['abc', 0],
    ['40', 40],
  ])('delay %j becomes %j whole ms', (input, ms) => expect(toDelay(input)).toBe(ms))

  it.each([
    ['0', 1],
    ['45', 30],
    ['7.6', 8],
    ['', null],
    ['x', null],
  ])('custom cloud retention %j becomes %j', (input, days) => expect(toSyncRetention(input)).toBe(days))

  it('normalises loaded records', () => {
    expect(normalizeRecording({ audio_format: 'MP3', max_recording_seconds: 12.4 })).toEqual({
      audio_format: 'ogg',
      max_recording_seconds: 30,
    })
    expect(normalizeRecording({ audio_format: 'mp3', max_recording_seconds: 'x' })).toEqual({
      audio_format: 'mp3',
      max_recording_seconds: 600,
    })
    expect(normalizeSync({ enabled: 1 })).toEqual({ enabled: true, retention_days: 7 })
    const stored = { paste_delay_ms: 10.4, insert_delay_ms: null, copy_delay_ms: -3, inject_method: '' }
    expect(normalizeAdvanced({ ...stored, paste_shortcut: 'wm_paste' }, false)).toEqual({
      paste_delay_ms: 10,
      insert_delay_ms: 250,
      copy_delay_ms: 0,
      paste_shortcut: 'ctrl_v',
      inject_method: 'auto',
    })
    for (const [shortcut, linux, mac] of [
      ['shift_insert', 'shift_insert', 'cmd_v'],
      ['cmd_v', 'ctrl_v', 'cmd_v'],
      ['wm_paste', 'ctrl_v', 'cmd_v'],
      [undefined, 'ctrl_v', 'cmd_v'],
    ]) {
      expect(normalizeAdvanced({ paste_shortcut: shortcut }, false).paste_shortcut).toBe(linux)
      expect(normalizeAdvanced({ paste_shortcut: shortcut }, true).paste_shortcut).toBe(mac)
    }
  })

  it('lists 20 purged files, then how many more', () => {
    const paths = Array.from({ length: 25 }, (_, i) => `/a/${i}.ogg`)
    const lines = purgeText({ transcription_count: 3, audio_count: null, audio_paths: paths }, en).split('\n')
    expect(lines[0]).toBe('This will delete 3 history entries and 25 audio files.')
    expect(lines.filter((l) => l.startsWith('- '))).toEqual(paths.slice(0, 20).map((p) => `- ${p}`))
    expect(lines).toContain(en('settings.purgeMore', { count: 5 }))
    expect(lines.at(-1)).toBe(en('settings.purgeConfirmNote'))
    const none = purgeText({ transcription_count: 0, audio_count: 2, audio_paths: [] }, en).split('\n')
    expect(none).toEqual([
      en('settings.purgeConfirmTitle', { count: 0, audioCount: 2 }),
      '',
      en('settings.purgeConfirmFiles'),
      en('settings.purgeNone'),
      '',
      en('settings.purgeConfirmNote'),
    ])
  })
})

describe('backend instances', () => {
  const list = normalizeInstances({
    updated_at: ' 2026-01-25T22:37:33Z ',
    instances: [
      { id: 'prod1', display_name: 'Production 1', address: 'https://API.example.com/', tags: [' eu ', ''] },
      { id: 'beta1', display_name: 'Beta 1', address: 'https://beta.example.com', tags: ['  '] },
      { id: '', display_name: 'No id', address: 'https://x' },
      { id: 'y', display_name: 'No address' },
    ],
  })!

  it('drops incomplete entries and empty tag lists', () => {
    expect(list).toEqual({
      updated_at: '2026-01-25T22:37:33Z',
      instances: [
        { id: 'prod1', display_name: 'Production 1', address: 'https://API.example.com/', tags: ['eu'] },
        { id: 'beta1', display_name: 'Beta 1', address: 'https://beta.example.com' },
      ],
    })
    expect(normalizeInstances({ instances: 'x' })).toBeNull()
  })

  it.each([
    ['https://api.example.com', 'prod1'],
    [' HTTPS://api.EXAMPLE.com/// ', 'prod1'],
    ['https://beta.example.com/', 'beta1'],
    ['https://beta.example.com/v1', ''],
  ])('address %j selects %j', (url, id) => expect(matchInstance(list.instances, url)).toBe(id))

  it.each([
    [{ version: '1.4.0', git_ref: 'main' }, '1.4.0'],
    [{ version: 'UNKNOWN', git_ref: 'main' }, 'main'],
    [{ version: 'UNKNOWN' }, null],
    [{ version: ' ', git_ref: 'Unknown' }, null],
    [null, null],
  ])('version of %j is %j', (answer, version) => expect(chooseVersion(answer)).toBe(version))

  it('labels an instance with its version and tags', () => {
    expect(instanceLabel(list.instances[0], '1.4.0')).toBe('Production 1 · 1.4.0 (eu)')
    expect(instanceLabel(list.instances[1], null)).toBe('Beta 1')
  })
})

describe('trigger maps', () => {
  it('keeps the listed keys, numbers only', () => {
    const map = fromStored({ F1: 3, F9: 4, REC: '3', STOP: null }, SPEECHMIKE_BUTTONS)
    expect(Object.keys(map)).toEqual([...SPEECHMIKE_BUTTONS])
    expect(map.F1).toBe('3')
    expect(map.REC).toBe('')
    expect('F9' in map).toBe(false)
    expect(toWire({ ctrl: '2', alt: '0', shift: 'x' }, ['ctrl', 'alt', 'shift'])).toEqual({
      ctrl: 2,
      alt: null,
      shift: null,
    })
  })

  it('clears mappings to profiles that are gone', () => {
    expect(cleanStale({ ctrl: '2', shift: '5', alt: '' }, new Set([2]))).toEqual({ ctrl: '2', shift: '', alt: '' })
    expect(cleanStale({ ctrl: '2' }, new Set([2]))).toBeNull()
  })

  it.each([
    [null, ['ctrl', 'shift']],
    [{ platform: 'linux', supported_double_tap_keys: ['ctrl', 'shift'] }, ['ctrl', 'shift']],
    [{ platform: 'macos' }, ['ctrl']],
    [{ platform: 'macos', supported_double_tap_keys: ['shift', 'fn', 'alt'] }, ['alt', 'shift']],
  ])('capabilities %j offer %j', (caps, keys) => expect(offeredDoubleTapKeys(caps)).toEqual(keys))
})

describe('backend configuration', () => {
  it('sends all eight fields, the address trimmed or the default, the label trimmed or null', () => {
    const loaded = toBackendConfig({
      base_url: 'http://a',
      api_key: 'k',
      device_id: 'd',
      device_platform: 'desktop-linux',
      device_label: '  ',
      voice_profile_id: 4,
      dual_profile_id: 5,
      text_action_profile_id: 6,
    })
    expect(wireConfig({ ...loaded, base_url: '  ' }, 'https://default')).toEqual({
      base_url: 'https://default',
      api_key: 'k',
      device_id: 'd',
      device_platform: 'desktop-linux',
      device_label: null,
      voice_profile_id: 4,
      dual_profile_id: 5,
      text_action_profile_id: 6,
    })
  })
})

describe('file transcription', () => {
  const profiles = [{ id: 7 }, { id: 9 }]
  it.each([
    [9, '9'],
    [3, '7'],
    [null, '7'],
    [undefined, undefined],
  ])('latest entry of profile %j preselects %j', (latest, id) => expect(preselect(profiles, latest)).toBe(id))

  it('shows the text, an empty answer as a message, anything else as JSON', () => {
    expect(resultText({ text: 'hello' }, en)).toBe('hello')
    expect(resultText({}, en)).toBe(JSON.stringify({ error: en('transcribe.resultEmpty') }, null, 2))
    expect(resultText({ text: 3 }, en)).toBe('{\n  "text": 3\n}')
    expect(resultText(null, en)).toBe('null')
  })
})

describe('remote dictation address', () => {
  const config = toBackendConfig({ api_key: 'k&1', device_id: 'd', device_platform: 'desktop-linux' })
  it.each([
    ['http://127.0.0.1:8080/', 'ws://127.0.0.1:8080/remote-dictations/listen'],
    ['https://svc.example.com:8443', 'wss://svc.example.com:8443/remote-dictations/listen'],
    [' svc.example.com ', 'wss://svc.example.com/remote-dictations/listen'],
    ['HTTP://Host:81/base//', 'ws://host:81/base/remote-dictations/listen'],
  ])('%j listens at %j', (base, address) => {
    const url = remoteDictationUrl({ ...config, base_url: base })
    expect(url.split('?')[0]).toBe(address)
    expect(url.split('?')[1]).toBe('api_key=k%261&device_id=d&device_platform=desktop-linux')
  })

  it('adds the device label when there is one', () => {
    const url = new URL(remoteDictationUrl({ ...config, base_url: 'http://h', device_label: 'Desk 1' }))
    expect([...url.searchParams.keys()]).toEqual(['api_key', 'device_id', 'device_platform', 'device_label'])
  })
})
