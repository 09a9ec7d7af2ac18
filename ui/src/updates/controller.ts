// The one update controller of the main window: the update status machine,
// the channel, the release notes of the application and of the service, and
// whether the banner or the release-notes dialog shows. The banner, the
// dialog and the About page all read this one store.
import { useSyncExternalStore } from 'react'
import { currentWindow, getVersion, listen } from '../bridge'
import {
  getUpdateSettings,
  isPackagedApp,
  setUpdateSettings,
  updaterCheckChannel,
  updaterInstallChannel,
} from '../bridge/commands'
import { currentLanguage } from '../i18n'
import { RELEASE_HOST } from '../site'
import { readText, STORAGE_KEYS, writeText } from '../storage'
import { isGreater, newNotes, normalizeChannel, readIndex, sortNotes, type Channel, type ReleaseNote } from './model'

export const CHECK_INTERVAL_MS = 7_200_000

export type UpdateStatus = 'idle' | 'checking' | 'up-to-date' | 'available' | 'downloading' | 'installing' | 'error'
export type DialogMode = 'updates' | 'history' | 'backend-history' | null

export interface UpdateInfo {
  version?: string
  channel?: string
  [field: string]: unknown
}

export interface NotesList {
  status: 'idle' | 'loading' | 'ready'
  error: 'unavailable' | null
  notes: ReleaseNote[]
  language: string | null
}

export interface UpdateState {
  current: string
  packaged: boolean | null
  status: UpdateStatus
  info: UpdateInfo | null
  error: string | null
  received: number
  total: number | null
  channel: Channel
  channelLoaded: boolean
  channelBusy: boolean
  channelError: string | null
  appNotes: NotesList
  backendNotes: NotesList
  dialog: DialogMode
  dismissed: string | null
  /** A check ran since start. */
  checked: boolean
  autoOpened: boolean
}

const EMPTY_NOTES: NotesList = {
  status: 'idle',
  error: null,
  notes: [],
  language: null,
}

function initial(): UpdateState {
  return {
    current: 'dev',
    packaged: null,
    status: 'idle',
    info: null,
    error: null,
    received: 0,
    total: null,
    channel: 'stable',
    channelLoaded: false,
    channelBusy: false,
    channelError: null,
    appNotes: EMPTY_NOTES,
    backendNotes: EMPTY_NOTES,
    dialog: null,
    dismissed: readText(STORAGE_KEYS.releaseNotesDismissedVersion),
    checked: false,
    autoOpened: false,
  }
}

const errorText = (e: unknown, fallback: string) => {
  const text = typeof e === 'string' ? e : e instanceof Error ? e.message : ''
  return text.trim() !== '' ? text : fallback
}

async function fetchNotes(path: string, language: string): Promise<ReleaseNote[] | null> {
  const base = `${RELEASE_HOST}${path}`
  const t = Date.now()
  try {
    const res = await fetch(`${base}/index.${language}.json?t=${t}`, {
      cache: 'no-store',
    })
    if (!res.ok) return null
    const index = readIndex(await res.json())
    if (index === null) return null
    const notes = await Promise.all(
      index.map(async (entry) => {
        try {
          const body = await fetch(`${base}/${entry.path}?t=${t}`, {
            cache: 'no-store',
          })
          return body.ok ? { ...entry, body: await body.text(), locale: language } : null
        } catch {
          return null
        }
      }),
    )
    return sortNotes(notes.filter((n): n is ReleaseNote => n !== null))
  } catch {
    return null
  }
}

export class UpdateController {
  state: UpdateState = initial()
  private subscribers = new Set<() => void>()
  private stops: (() => void)[] = []
  private generation = 0
  private firstFound: string | null | undefined = undefined

  subscribe = (fn: () => void) => {
    this.subscribers.add(fn)
    return () => void this.subscribers.delete(fn)
  }
  snapshot = () => this.state

  private set(patch: Partial<UpdateState>) {
    this.state = { ...this.state, ...patch }
    this.evaluate()
    for (const fn of Array.from(this.subscribers)) fn()
  }

  /** Starts with the main window; stop() undoes everything. */
  start() {
    const live = ++this.generation
    this.state = initial()
    getVersion().then(
      (v) => live === this.generation && this.set({ current: v }),
      () => {},
    )
    const packaged = isPackagedApp().then(
      (p) => p === true,
      () => false,
    )
    const settings = getUpdateSettings<{ channel?: unknown } | null>().then(
      (s) => ({ channel: normalizeChannel(s?.channel), error: null }),
      (e) => ({
        channel: 'stable' as Channel,
        error: errorText(e, 'Failed to load update settings'),
      }),
    )
    Promise.all([packaged, settings]).then(([p, s]) => {
      if (live !== this.generation) return
      this.set({
        packaged: p,
        channel: s.channel,
        channelLoaded: true,
        channelError: s.error,
      })
      void this.check()
    })
    const onFocus = () => void this.check()
    const onVisible = () => {
      if (document.visibilityState === 'visible') void this.check()
    }
    window.addEventListener('focus', onFocus)
    document.addEventListener('visibilitychange', onVisible)
    const timer = setInterval(() => void this.check(), CHECK_INTERVAL_MS)
    this.stops = [
      () => window.removeEventListener('focus', onFocus),
      () => document.removeEventListener('visibilitychange', onVisible),
      () => clearInterval(timer),
    ]
  }

  stop() {
    this.generation++
    this.stops.forEach((s) => s())
    this.stops = []
  }

  /** The update offered, when its version is known. */
  available(): UpdateInfo | null {
    return this.state.status === 'available' ? this.offered() : null
  }

  /** The update offered, still while it downloads or installs. */
  offered(): UpdateInfo | null {
    const { status, info } = this.state
    const current = status === 'available' || status === 'downloading' || status === 'installing'
    return current && info && typeof info.version === 'string' ? info : null
  }

  newNotes(): ReleaseNote[] {
    const info = this.available()
    return info ? newNotes(this.state.appNotes.notes, this.state.current, info.version!) : []
  }

  private relevant(): boolean {
    const info = this.available()
    if (!info) return false
    const { dismissed } = this.state
    if (dismissed !== null && !isGreater(info.version, dismissed)) return false
    return this.newNotes().length > 0
  }

  banner(): boolean {
    return this.relevant() && this.state.checked && this.state.dialog !== 'updates'
  }

  // Runs after every change: closes what no longer applies, opens the dialog
  // by itself once per start for the update found by the first check.
  private evaluate() {
    const s = this.state
    if (!this.relevant()) {
      if (s.dialog === 'updates') this.state = { ...s, dialog: null }
      return
    }
    if (s.checked && !s.autoOpened && this.available()!.version === this.firstFound) {
      this.state = { ...s, dialog: 'updates', autoOpened: true }
      this.focusWindow()
    }
  }

  private focusWindow() {
    const w = currentWindow()
    w.show()
      .then(() => w.setFocus())
      .catch((e) => console.warn('Failed to focus the main window', e))
  }

  /** A check on the configured channel, downgrades allowed; skipped within 2 h of the last unless forced. */
  async check(force = false, channel: Channel = this.state.channel): Promise<void> {
    if (this.state.packaged !== false) return
    // A focus or the timer while a check runs adds nothing.
    if (!force && this.state.status === 'checking') return
    if (!force && this.state.checked) {
      const last = Number(readText(STORAGE_KEYS.releaseNotesLastCheck))
      if (Number.isFinite(last) && Date.now() - last < CHECK_INTERVAL_MS) return
    }
    const live = this.generation
    const mine = ++this.checkSeq
    this.set({ status: 'checking', error: null })
    let patch: Partial<UpdateState>
    try {
      const info = await updaterCheckChannel<UpdateInfo | null>(channel)
      patch = info ? { status: 'available', info } : { status: 'up-to-date', info: null }
    } catch (e) {
      patch = {
        status: 'error',
        error: errorText(e, 'Failed to check updates'),
      }
    }
    if (live !== this.generation || mine !== this.checkSeq) return
    writeText(STORAGE_KEYS.releaseNotesLastCheck, String(Date.now()))
    if (!this.state.checked) this.firstFound = (patch.info?.version as string | undefined) ?? null
    this.set({ ...patch, checked: true })
    if (patch.status === 'available') void this.loadNotes('app')
  }
  private checkSeq = 0

  async install(): Promise<void> {
    if (!this.state.info) return
    this.set({ status: 'downloading', received: 0, total: null, error: null })
    const unlisten = listen<{
      event?: string
      data?: { contentLength?: unknown; chunkLength?: unknown }
    }>('updater_download_event', (p) => {
      if (p?.event === 'Started') {
        const total = p.data?.contentLength
        this.set({
          received: 0,
          total: typeof total === 'number' ? total : null,
        })
      } else if (p?.event === 'Progress') {
        const n = p.data?.chunkLength
        this.set({
          received: this.state.received + (typeof n === 'number' ? n : 0),
        })
      } else if (p?.event === 'Finished') {
        this.set({ status: 'installing' })
      }
    })
    try {
      await updaterInstallChannel()
      this.set({ status: 'installing' })
    } catch (e) {
      console.error('Updater failed', e)
      this.set({
        status: 'error',
        error: errorText(e, 'Failed to install update'),
      })
    } finally {
      unlisten()
    }
  }

  async setChannel(channel: Channel): Promise<void> {
    this.set({ channelBusy: true, channelError: null })
    let saved: Channel
    try {
      const answer = await setUpdateSettings<{ channel?: unknown } | null>({ channel })
      saved = normalizeChannel(answer?.channel ?? channel)
      this.set({ channel: saved, channelBusy: false })
    } catch (e) {
      this.set({
        channelBusy: false,
        channelError: errorText(e, 'Failed to save update settings'),
      })
      return
    }
    await this.check(true, saved)
  }

  openDialog(mode: Exclude<DialogMode, null>) {
    this.set({ dialog: mode })
    this.focusWindow()
    if (mode === 'history') void this.loadNotes('app', true)
  }

  closeDialog() {
    this.set({ dialog: null })
  }

  dismiss() {
    const version = this.available()?.version
    if (version) writeText(STORAGE_KEYS.releaseNotesDismissedVersion, version)
    this.set({ dismissed: version ?? this.state.dismissed, dialog: null })
  }

  /** Loads one list unless one is running or, unforced, it is loaded for the current language. */
  async loadNotes(kind: 'app' | 'backend', force = false): Promise<void> {
    const key = kind === 'app' ? 'appNotes' : 'backendNotes'
    const list = this.state[key]
    const language = kind === 'app' ? currentLanguage() : 'fr'
    if (list.status === 'loading') return
    if (!force && list.status === 'ready' && list.language === language) return
    const live = this.generation
    this.set({ [key]: { ...list, status: 'loading' } })
    const path = kind === 'app' ? '/quillovox/release-notes' : '/quillovox/backend-release-notes'
    let notes = await fetchNotes(path, language)
    if (notes === null && kind === 'app' && language !== 'fr') notes = await fetchNotes(path, 'fr')
    if (live !== this.generation) return
    this.set({
      [key]: {
        status: 'ready',
        error: notes === null ? 'unavailable' : null,
        notes: notes ?? [],
        language,
      },
    })
  }
}

export const updates = new UpdateController()

export function useUpdates(): UpdateState {
  return useSyncExternalStore(updates.subscribe, updates.snapshot, updates.snapshot)
}
