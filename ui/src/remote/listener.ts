// Remote dictation: a WebSocket to the service while the user has switched
// it on. The service announces a dictation (we capture the destination's
// context), then sends its text (we claim it, paste it through the core and
// acknowledge). Neither the address (it carries the key) nor a dictated text
// is ever written to the console.
import { isInShell } from '../bridge'
import {
  cacheForegroundWindow,
  captureContextSnapshot,
  clipboardCopy,
  getBackendConfig,
  injectText,
} from '../bridge/commands'
import { toBackendConfig } from '../pages/backend-config'
import { readText, STORAGE_KEYS, writeText } from '../storage'
import { remoteDictationUrl } from './address'

export type ListenerState = 'off' | 'listening' | 'connected' | 'receiving' | 'inserting' | 'error'

export interface ListenerView {
  enabled: boolean
  state: ListenerState
  message: string
  keptText: string | null
  lastError: string | null
}

export const RECONNECT_AFTER_CLOSE_MS = 3_000
export const RECONNECT_AFTER_FAILURE_MS = 5_000

export const TEXTS = {
  waiting: 'En attente de dictée mobile.',
  missingConfig: 'Configurez le backend et la clé API avant d’écouter le mobile.',
  ready: 'Prêt à recevoir une dictée mobile.',
  interrupted: 'Connexion remote dictation interrompue.',
  impossible: 'Connexion remote dictation impossible.',
  ignored: 'Message distant ignoré.',
  capturing: 'Capture du contexte de destination.',
  contextReady: 'Contexte prêt pour la dictée mobile.',
  received: 'Texte reçu depuis le mobile.',
  unavailable: 'Connexion remote dictation indisponible.',
  inserted: 'Dictée mobile insérée.',
  insertFailed: 'Insertion impossible.',
  kept: 'Insertion impossible. Le texte est conservé.',
} as const

type DictationId = string | number

/** A non-empty text or a number; anything else counts as missing. */
function dictationId(value: unknown): DictationId | undefined {
  if (typeof value === 'string' && value !== '') return value
  if (typeof value === 'number' && Number.isFinite(value)) return value
  return undefined
}

const idKey = (id: DictationId) => `${typeof id}:${id}`

function messageOf(e: unknown): string {
  if (typeof e === 'string') return e
  if (e instanceof Error) return e.message
  return ''
}

export function listenerEnabledStored(): boolean {
  return readText(STORAGE_KEYS.remoteDictationListenerEnabled) === '1'
}

export class RemoteDictationListener {
  private view: ListenerView
  private readonly subscribers = new Set<() => void>()
  private socket: WebSocket | null = null
  private reconnect: ReturnType<typeof setTimeout> | undefined
  private attempt = 0
  private stopped = false
  private readonly handled = new Set<string>()
  private lastFinal: Record<string, unknown> | null = null

  constructor() {
    const enabled = listenerEnabledStored()
    this.view = {
      enabled,
      state: enabled ? 'listening' : 'off',
      message: enabled ? TEXTS.waiting : '',
      keptText: null,
      lastError: null,
    }
  }

  snapshot = (): ListenerView => this.view

  subscribe = (notify: () => void): (() => void) => {
    this.subscribers.add(notify)
    return () => this.subscribers.delete(notify)
  }

  private set(patch: Partial<ListenerView>) {
    this.view = { ...this.view, ...patch }
    for (const notify of Array.from(this.subscribers)) notify()
  }

  /** Starts listening when the stored switch says so. */
  start(): void {
    this.stopped = false
    if (this.view.enabled) void this.connect()
  }

  /** The window is going away: close without touching the switch. */
  stop(): void {
    this.stopped = true
    this.disconnect()
  }

  setEnabled(on: boolean): void {
    writeText(STORAGE_KEYS.remoteDictationListenerEnabled, on ? '1' : '0')
    if (on) {
      this.set({ enabled: true, state: 'listening', message: TEXTS.waiting })
      void this.connect()
    } else {
      this.disconnect()
      this.set({ enabled: false, state: 'off', message: '' })
    }
  }

  private disconnect() {
    this.attempt++
    clearTimeout(this.reconnect)
    this.reconnect = undefined
    const socket = this.socket
    this.socket = null
    socket?.close()
  }

  private live(attempt: number) {
    return attempt === this.attempt && this.view.enabled && !this.stopped
  }

  private schedule(ms: number) {
    clearTimeout(this.reconnect)
    this.reconnect = setTimeout(() => void this.connect(), ms)
  }

  private async connect(): Promise<void> {
    if (!isInShell()) return
    this.disconnect()
    const attempt = this.attempt
    let url: string
    let key = ''
    try {
      const config = toBackendConfig(await getBackendConfig())
      if (!this.live(attempt)) return
      key = config.api_key.trim()
      if (key === '' || config.base_url.trim() === '') {
        // Waits for the user: no further attempt until switched on again.
        this.set({ state: 'error', message: TEXTS.missingConfig })
        return
      }
      url = remoteDictationUrl(config)
      this.set({ state: 'listening' })
      this.open(url, attempt)
    } catch (e) {
      if (!this.live(attempt)) return
      // A failure to open may quote the address, which holds the key.
      const text = messageOf(e)
      const safe = text !== '' && (key === '' || !text.includes(key)) && !/remote-dictations/.test(text)
      this.set({ state: 'error', message: safe ? text : TEXTS.impossible })
      this.schedule(RECONNECT_AFTER_FAILURE_MS)
    }
  }

  private open(url: string, attempt: number) {
    const socket = new WebSocket(url)
    this.socket = socket
    socket.onopen = () => {
      if (this.socket !== socket) return
      this.set({ state: 'connected', message: TEXTS.ready })
      this.trySend({ type: 'presence', status: 'listening', mode: 'current_focus' })
    }
    socket.onerror = () => {
      if (this.socket === socket) this.set({ state: 'error', message: TEXTS.interrupted })
    }
    socket.onclose = () => {
      if (this.socket !== socket) return
      this.socket = null
      if (!this.live(attempt)) return
      this.set({ state: 'listening' })
      this.schedule(RECONNECT_AFTER_CLOSE_MS)
    }
    socket.onmessage = (event) => {
      if (this.socket === socket) void this.receive(event.data)
    }
  }

  private send(message: Record<string, unknown>) {
    const socket = this.socket
    if (!socket || socket.readyState !== WebSocket.OPEN) throw new Error(TEXTS.unavailable)
    socket.send(JSON.stringify(message))
  }

  private trySend(message: Record<string, unknown>) {
    try {
      this.send(message)
    } catch {
      // the close handler reconnects
    }
  }

  private async receive(data: unknown) {
    let message: unknown
    try {
      message = JSON.parse(typeof data === 'string' ? data : '')
    } catch {
      this.set({ message: TEXTS.ignored })
      return
    }
    if (!message || typeof message !== 'object' || Array.isArray(message)) return
    const m = message as Record<string, unknown>
    if (m.type === 'prepare_context') await this.prepare(m)
    else if (m.type === 'final_text_ready') await this.insert(m)
  }

  private async prepare(m: Record<string, unknown>) {
    const id = dictationId(m.remote_dictation_id)
    if (id === undefined || !this.socket || this.socket.readyState !== WebSocket.OPEN) return
    const reply = (raw_context: unknown) => ({
      type: 'context_ready',
      remote_dictation_id: m.remote_dictation_id,
      ...(m.workflow_id !== undefined && m.workflow_id !== null ? { workflow_id: m.workflow_id } : {}),
      raw_context,
    })
    this.set({ state: 'receiving', message: TEXTS.capturing })
    let snapshot: unknown
    try {
      await cacheForegroundWindow()
      snapshot = await captureContextSnapshot()
    } catch (e) {
      this.trySend(reply({ available: false, error: messageOf(e) || 'context_capture_failed' }))
      this.set({ state: 'connected' })
      return
    }
    try {
      this.send(reply(snapshot))
      this.set({ state: 'connected', message: TEXTS.contextReady })
    } catch (e) {
      this.trySend(reply({ available: false, error: messageOf(e) || 'context_capture_failed' }))
      this.set({ state: 'connected' })
    }
  }

  private async insert(m: Record<string, unknown>) {
    const id = dictationId(m.remote_dictation_id)
    const text = typeof m.text === 'string' ? m.text.trim() : ''
    if (id === undefined || text === '' || this.handled.has(idKey(id))) return
    this.handled.add(idKey(id))
    this.lastFinal = m
    this.set({ state: 'receiving', message: TEXTS.received, keptText: text, lastError: null })
    const echoed = m.remote_dictation_id
    try {
      this.send({ type: 'claim', remote_dictation_id: echoed })
      this.set({ state: 'inserting' })
      await cacheForegroundWindow()
      await injectText(text)
      this.send({ type: 'ack', remote_dictation_id: echoed, status: 'inserted', error: null })
      this.set({ state: 'connected', message: TEXTS.inserted })
    } catch (e) {
      const error = messageOf(e) || TEXTS.insertFailed
      this.set({ state: 'error', lastError: error, message: TEXTS.kept })
      this.trySend({ type: 'ack', remote_dictation_id: echoed, status: 'failed', error })
    }
  }

  retry(): void {
    const last = this.lastFinal
    if (!last) return
    const id = dictationId(last.remote_dictation_id)
    if (id !== undefined) this.handled.delete(idKey(id))
    void this.insert(last)
  }

  copy(): Promise<unknown> {
    return clipboardCopy(this.view.keptText ?? '')
  }

  dismiss(): void {
    this.set(
      this.view.enabled
        ? { keptText: null, lastError: null, state: 'connected', message: TEXTS.ready }
        : { keptText: null, lastError: null, state: 'off', message: '' },
    )
  }
}
