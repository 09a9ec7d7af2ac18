import { act, cleanup, render, screen, waitFor } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { App } from '../../src/App'
import { installFakeBridge } from '../fake-bridge'

beforeEach(() => {
  window.scrollTo = () => {}
})

afterEach(() => {
  cleanup()
  delete (window as { __QUILLOVOX__?: unknown }).__QUILLOVOX__
})

const answers = {
  get_runtime_storage_paths: { store_path: '/p/config/quillovox-store.json' },
  get_recording_state: { state: 'idle', timestamp_ms: 1 },
  'plugin:app|version': '0.2.52',
  'plugin:window|set_focus': null,
  'plugin:window|show': null,
  'plugin:window|get_all_windows': ['main', 'badge'],
}

describe('main view', () => {
  it('shows the answer of its first command, and the version', async () => {
    installFakeBridge(window, { answers })
    render(<App />)
    expect(await screen.findByTestId('storage-paths')).toHaveProperty(
      'textContent',
      expect.stringContaining('/p/config/quillovox-store.json'),
    )
    expect(await screen.findByText('v0.2.52')).toBeTruthy()
  })

  it('shows the error text of a failed command', async () => {
    installFakeBridge(window, { answers: { ...answers, get_runtime_storage_paths: { error: 'lock' } } })
    render(<App />)
    expect((await screen.findByTestId('storage-error')).textContent).toBe('lock')
  })

  it('follows the events it listens to', async () => {
    const fake = installFakeBridge(window, { answers })
    render(<App />)
    await screen.findByTestId('storage-paths')
    act(() => fake.fire('recording_state', { state: 'recording', timestamp_ms: 2 }))
    expect(screen.getByTestId('recording-state').textContent).toBe('recording')
    act(() => fake.fire('tray_navigate', 'history'))
    expect(screen.getByText('/ history')).toBeTruthy()
    act(() => fake.fire('tray_navigate', ''))
    expect(screen.getByText('/ history')).toBeTruthy()
    act(() => fake.fire('request_transcription', { path: '/rec/a.wav' }))
    expect(screen.getByTestId('dropped-file').textContent).toBe('/rec/a.wav')
    await waitFor(() => expect(fake.calls.some((c) => c.cmd === 'plugin:window|set_focus')).toBe(true))
  })
})

describe('badge view', () => {
  it('hands the first dropped file to the main window and brings it forward', async () => {
    const fake = installFakeBridge(window, { label: 'badge', answers })
    render(<App />)
    expect(screen.getByTestId('badge-text').textContent).toBe('READY')
    await waitFor(() => expect(fake.listenerCount('quillovox://file-drop')).toBe(1))
    const seen: unknown[] = []
    window.__QUILLOVOX__!.listen('request_transcription', (p) => seen.push(p))
    act(() => fake.fire('quillovox://file-drop', ['/a.wav', '/b.wav', '/c.wav']))
    await waitFor(() =>
      expect(fake.calls.map((c) => c.cmd)).toEqual(
        expect.arrayContaining(['plugin:event|emit', 'plugin:window|show', 'plugin:window|set_focus']),
      ),
    )
    await waitFor(() => expect(seen).toEqual([{ path: '/a.wav' }]))
    const focus = fake.calls.find((c) => c.cmd === 'plugin:window|set_focus')
    expect(focus?.args).toEqual({ label: 'main' })
  })

  it('hides the quit button while recording', async () => {
    const fake = installFakeBridge(window, { label: 'badge', answers })
    render(<App />)
    expect(screen.queryByTestId('badge-quit')).toBeTruthy()
    act(() => fake.fire('recording_state', { state: 'recording' }))
    expect(screen.queryByTestId('badge-quit')).toBeNull()
    expect(screen.getByTestId('badge-text').textContent).toBe('RECORDING')
  })
})
