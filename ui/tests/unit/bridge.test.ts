import { afterEach, describe, expect, it, vi } from 'vitest'
import {
  askDialog,
  confirmDialog,
  emit,
  emitTo,
  exitApp,
  getVersion,
  invoke,
  listen,
  NOT_IN_SHELL,
  onFileDrop,
  openFileDialog,
  relaunchApp,
  windowHandle,
  windowLabel,
} from '../../src/bridge'
import { confirmAction } from '../../src/confirm'
import { installFakeBridge } from '../fake-bridge'

afterEach(() => {
  delete (window as { __QUILLOVOX__?: unknown }).__QUILLOVOX__
})

describe('inside the shell', () => {
  it('passes commands through and rejects with the error text exactly', async () => {
    const fake = installFakeBridge(window, {
      answers: {
        get_runtime_storage_paths: { store_path: '/p/quillovox-store.json' },
        set_backend_config: {
          error: 'invalid args `config` for command `set_backend_config`: missing field `base_url`',
        },
      },
    })
    await expect(invoke('get_runtime_storage_paths')).resolves.toEqual({ store_path: '/p/quillovox-store.json' })
    await expect(invoke('set_backend_config', { config: {} })).rejects.toBe(
      'invalid args `config` for command `set_backend_config`: missing field `base_url`',
    )
    expect(fake.calls).toEqual([
      { cmd: 'get_runtime_storage_paths', args: {} },
      { cmd: 'set_backend_config', args: { config: {} } },
    ])
  })

  it('listens until unsubscribed and emits through the native side', async () => {
    const fake = installFakeBridge(window, {})
    const seen: unknown[] = []
    const stop = listen('request_transcription', (p) => seen.push(p))
    await emit('request_transcription', { path: '/a.wav' })
    await new Promise((r) => setTimeout(r, 5))
    stop()
    fake.fire('request_transcription', { path: '/b.wav' })
    expect(seen).toEqual([{ path: '/a.wav' }])
    expect(fake.calls[0]).toEqual({
      cmd: 'plugin:event|emit',
      args: { event: 'request_transcription', payload: { path: '/a.wav' } },
    })
    fake.calls.length = 0
    await emitTo('main', 'x').catch(() => {})
    expect(fake.calls[0]).toEqual({ cmd: 'plugin:event|emit_to', args: { target: 'main', event: 'x', payload: null } })
  })

  it('reads the window label, with main as the fallback', () => {
    installFakeBridge(window, { label: 'badge' })
    expect(windowLabel()).toBe('badge')
    installFakeBridge(window, { label: '' })
    expect(windowLabel()).toBe('main')
  })

  it('hands dropped paths over and ignores malformed drop payloads', () => {
    const fake = installFakeBridge(window, {})
    const drops: string[][] = []
    onFileDrop((paths) => drops.push(paths))
    fake.fire('quillovox://file-drop', ['/x/a b.wav', 3, '/x/c.mp3'])
    fake.fire('quillovox://file-drop', { paths: ['/y'] })
    expect(drops).toEqual([['/x/a b.wav', '/x/c.mp3']])
  })

  it('maps the on-demand operations to shell operations', async () => {
    const fake = installFakeBridge(window, {
      answers: {
        'plugin:app|version': '0.2.52',
        'plugin:process|exit': null,
        'plugin:process|restart': null,
        'plugin:dialog|open': '/home/u/a.wav',
        'plugin:dialog|confirm': true,
        'plugin:dialog|ask': false,
        'plugin:window|start_dragging': null,
      },
    })
    expect(await getVersion()).toBe('0.2.52')
    await exitApp(0)
    await relaunchApp()
    expect(await openFileDialog({ filters: [{ name: 'Audio', extensions: ['wav'] }] })).toBe('/home/u/a.wav')
    expect(await confirmDialog('Delete?', { title: 'History', kind: 'warning' })).toBe(true)
    expect(await askDialog('Sure?')).toBe(false)
    await windowHandle('badge').startDragging()
    expect(fake.calls.map((c) => [c.cmd, c.args])).toEqual([
      ['plugin:app|version', {}],
      ['plugin:process|exit', { code: 0 }],
      ['plugin:process|restart', {}],
      ['plugin:dialog|open', { options: { filters: [{ name: 'Audio', extensions: ['wav'] }] } }],
      ['plugin:dialog|confirm', { message: 'Delete?', title: 'History', kind: 'warning' }],
      ['plugin:dialog|ask', { message: 'Sure?' }],
      ['plugin:window|start_dragging', { label: 'badge' }],
    ])
  })
})

describe('confirmations', () => {
  it("use the shell's dialog as a warning, and count a failed dialog as a refusal", async () => {
    const fake = installFakeBridge(window, { answers: { 'plugin:dialog|confirm': true } })
    expect(await confirmAction('Purge now', 'This will delete 3 entries.')).toBe(true)
    expect(fake.calls).toEqual([
      {
        cmd: 'plugin:dialog|confirm',
        args: { message: 'This will delete 3 entries.', title: 'Purge now', kind: 'warning' },
      },
    ])
    fake.answer('plugin:dialog|confirm', false)
    expect(await confirmAction('Purge now', '…')).toBe(false)
    fake.answer('plugin:dialog|confirm', { error: 'dialog refused' })
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    expect(await confirmAction('Purge now', '…')).toBe(false)
    warn.mockRestore()
  })
})

describe('outside the shell', () => {
  it('fails calls at once and registers no listener', async () => {
    await expect(invoke('get_recording_state')).rejects.toThrow(NOT_IN_SHELL)
    await expect(getVersion()).rejects.toThrow(NOT_IN_SHELL)
    const stop = listen('recording_state', () => {
      throw new Error('never')
    })
    expect(typeof stop).toBe('function')
    stop()
    expect(windowLabel()).toBe('main')
  })
})
