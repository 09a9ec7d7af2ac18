// How the interface reaches the core and the shell: commands, events, the
// window label, and the shell's window, dialog, process and version
// operations. No other module touches the shell's injected object.
import type { MessageOptions, OpenOptions, SaveOptions } from './dialog'
import { invokeNative, native, type Unlisten } from './native'

export type { Unlisten } from './native'
export { NOT_IN_SHELL } from './native'

/** Shell event carrying the paths of files dropped on this window. */
export const FILE_DROP_EVENT = 'quillovox://file-drop'

export function isInShell(): boolean {
  if (native()) return true
  if (typeof window === 'undefined') return false
  return /quillovox/i.test(window.navigator.userAgent) || window.location.protocol === 'quillovox:'
}

/** Calls a command of the core. */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return invokeNative<T>(cmd, args)
}

/** Subscribes to an event; outside the shell nothing is registered. */
export function listen<T = unknown>(event: string, handler: (payload: T) => void): Unlisten {
  const bridge = native()
  if (!bridge) return () => {}
  return bridge.listen(event, (payload) => handler(payload as T))
}

/** Sends an event to the listeners of every window. */
export function emit(event: string, payload?: unknown): Promise<void> {
  return invokeNative('plugin:event|emit', { event, payload: payload ?? null })
}

/** Sends an event to the listeners of one window. */
export function emitTo(label: string, event: string, payload?: unknown): Promise<void> {
  return invokeNative('plugin:event|emit_to', { target: label, event, payload: payload ?? null })
}

/** The label of this window, `main` when it cannot be read. */
export function windowLabel(): string {
  const label = native()?.label
  return typeof label === 'string' && label !== '' ? label : 'main'
}

/** Dropped files, as local paths (the shell reads them, the page cannot). */
export function onFileDrop(handler: (paths: string[]) => void): Unlisten {
  return listen<unknown>(FILE_DROP_EVENT, (payload) => {
    if (Array.isArray(payload)) handler(payload.filter((p): p is string => typeof p === 'string'))
  })
}

export interface WindowHandle {
  readonly label: string
  show(): Promise<void>
  setFocus(): Promise<void>
  startDragging(): Promise<void>
  close(): Promise<void>
  isVisible(): Promise<boolean>
}

export function windowHandle(label: string): WindowHandle {
  const op =
    <T>(name: string) =>
    () =>
      invokeNative<T>(`plugin:window|${name}`, { label })
  return {
    label,
    show: op('show'),
    setFocus: op('set_focus'),
    startDragging: op('start_dragging'),
    close: op('close'),
    isVisible: op('is_visible'),
  }
}

export function currentWindow(): WindowHandle {
  return windowHandle(windowLabel())
}

export async function allWindows(): Promise<WindowHandle[]> {
  const labels = await invokeNative<string[]>('plugin:window|get_all_windows')
  return labels.map(windowHandle)
}

// The only code loaded on demand: one module per family of operations.
const loadAppVersion = () => import('./app-version')
const loadProcessExit = () => import('./process-exit')
const loadDialog = () => import('./dialog')

export async function getVersion(): Promise<string> {
  return (await loadAppVersion()).appVersion()
}

export async function exitApp(code = 0): Promise<void> {
  return (await loadProcessExit()).exit(code)
}

export async function relaunchApp(): Promise<void> {
  return (await loadProcessExit()).relaunch()
}

export type { DialogFilter, MessageOptions, OpenOptions, SaveOptions } from './dialog'

export async function openFileDialog(options: OpenOptions = {}) {
  return (await loadDialog()).open(options)
}

export async function saveFileDialog(options: SaveOptions = {}) {
  return (await loadDialog()).save(options)
}

export async function confirmDialog(message: string, options: MessageOptions = {}) {
  return (await loadDialog()).confirm(message, options)
}

export async function askDialog(message: string, options: MessageOptions = {}) {
  return (await loadDialog()).ask(message, options)
}

export async function messageDialog(message: string, options: MessageOptions = {}) {
  return (await loadDialog()).message(message, options)
}
