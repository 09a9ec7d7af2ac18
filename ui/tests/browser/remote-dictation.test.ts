// Remote dictation in Chromium: the listener against a loopback WebSocket
// peer standing in for the service, the core behind the fake bridge.
import type { AddressInfo } from 'node:net'
import { join } from 'node:path'
import type { Page } from 'playwright-core'
import { WebSocketServer, type WebSocket } from 'ws'
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest'
import { answer, called, freeze, open, setupBrowser, shots, text } from './harness'
import { ANSWERS, CONFIG, KEY } from './pages-fixture'

setupBrowser()

const SNAPSHOT = { available: true, app: 'zenity', window_title: 'Entry' }
const DICTATED = 'Texte dicté très secret'

interface Peer {
  socket: WebSocket
  url: string
  received: Record<string, unknown>[]
}

let server: WebSocketServer
let base = ''
let peers: Peer[] = []

beforeAll(async () => {
  // A free, non-default port: the page's policy admits any ws: host and port.
  server = new WebSocketServer({ host: '127.0.0.1', port: 0 })
  await new Promise<void>((ok, fail) => {
    server.once('listening', () => ok())
    server.once('error', fail)
  })
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}/`
  server.on('connection', (socket, request) => {
    const peer: Peer = { socket, url: request.url ?? '', received: [] }
    socket.on('message', (data) => peer.received.push(JSON.parse(String(data))))
    peers.push(peer)
  })
})

afterAll(async () => {
  for (const client of server?.clients ?? []) client.terminate()
  await new Promise((ok) => server?.close(ok))
})

beforeEach(() => {
  peers = []
})

const latest = () => peers[peers.length - 1]
const send = (message: unknown) => latest().socket.send(typeof message === 'string' ? message : JSON.stringify(message))
const received = () => latest()?.received ?? []

async function listening(options: { answers?: Record<string, unknown>; language?: string; clock?: boolean } = {}) {
  const opened = await open('main', ANSWERS, {
    clock: options.clock,
    language: options.language,
    answers: {
      ...ANSWERS,
      get_backend_config: { ...CONFIG, base_url: base },
      cache_foreground_window: null,
      debug_capture_context_snapshot: SNAPSHOT,
      inject_text: null,
      ...options.answers,
    },
    storage: { 'quillovox.remoteDictation.listenerEnabled': '1' },
  })
  return opened
}

const state = (page: Page) => page.getByTestId('remote-dictation').getAttribute('data-state')

describe('remote dictation', () => {
  it('answers the context, claims, pastes and acknowledges, once per dictation', async () => {
    const { page, problems, console: lines } = await listening()
    await expect.poll(() => peers.length).toBe(1)
    expect(latest().url).toBe(
      `/remote-dictations/listen?api_key=${KEY}&device_id=dev-1&device_platform=desktop-linux&device_label=Desk`,
    )
    await expect.poll(received).toEqual([{ type: 'presence', status: 'listening', mode: 'current_focus' }])
    await expect.poll(() => text(page, 'remote-dictation-message')).toBe('Prêt à recevoir une dictée mobile.')
    expect(await text(page, 'remote-dictation-state')).toBe('Écoute active')

    send({ type: 'prepare_context', remote_dictation_id: 'r1', workflow_id: 'w1' })
    await expect.poll(() => received().length).toBe(2)
    expect(received()[1]).toEqual({
      type: 'context_ready',
      remote_dictation_id: 'r1',
      workflow_id: 'w1',
      raw_context: SNAPSHOT,
    })
    await expect.poll(() => text(page, 'remote-dictation-message')).toBe('Contexte prêt pour la dictée mobile.')
    // Without a workflow id the answer has none; a failed capture is sent as unavailable.
    await answer(page, 'debug_capture_context_snapshot', { error: 'no display' })
    send({ type: 'prepare_context', remote_dictation_id: 5 })
    await expect.poll(() => received().length).toBe(3)
    expect(received()[2]).toEqual({
      type: 'context_ready',
      remote_dictation_id: 5,
      raw_context: { available: false, error: 'no display' },
    })

    send({ type: 'final_text_ready', remote_dictation_id: 'r1', text: `  ${DICTATED}  ` })
    send({ type: 'final_text_ready', remote_dictation_id: 'r1', text: DICTATED })
    send({ type: 'final_text_ready', remote_dictation_id: 'r2', text: 42 })
    send({ type: 'final_text_ready', remote_dictation_id: '', text: 'x' })
    send({ type: 'final_text_ready', remote_dictation_id: { id: 1 }, text: 'x' })
    send({ type: 'something_else', remote_dictation_id: 'r3' })
    await expect.poll(() => text(page, 'remote-dictation-message')).toBe('Dictée mobile insérée.')
    await page.waitForTimeout(300)
    expect(received().slice(3)).toEqual([
      { type: 'claim', remote_dictation_id: 'r1' },
      { type: 'ack', remote_dictation_id: 'r1', status: 'inserted', error: null },
    ])
    expect((await called(page, 'inject_text')).map((c) => c.args)).toEqual([{ text: DICTATED }])
    expect((await called(page, 'cache_foreground_window')).length).toBe(3)

    send('not json {')
    await expect.poll(() => text(page, 'remote-dictation-message')).toBe('Message distant ignoré.')
    expect(await state(page)).toBe('connected')
    expect(lines.filter((l) => l.includes(KEY) || l.includes(DICTATED))).toEqual([])
    expect(problems).toEqual([])
    await page.close()
  })

  it('keeps a text it could not paste, for retry, copy or dismissal', async () => {
    for (const language of ['fr', 'en']) {
      peers = []
      const {
        page,
        problems,
        console: lines,
      } = await listening({
        language,
        clock: true,
        answers: { inject_text: { error: 'Accessibility permission missing' }, clipboard_copy: null },
      })
      await expect.poll(() => received().length).toBe(1)
      await freeze(page)
      send({ type: 'final_text_ready', remote_dictation_id: 7, text: DICTATED })
      await expect.poll(() => received().length).toBe(3)
      expect(received().slice(1)).toEqual([
        { type: 'claim', remote_dictation_id: 7 },
        { type: 'ack', remote_dictation_id: 7, status: 'failed', error: 'Accessibility permission missing' },
      ])
      await page.getByTestId('remote-dictation-kept').waitFor()
      expect(await text(page, 'remote-dictation-kept-text')).toBe(DICTATED)
      expect(await text(page, 'remote-dictation-message')).toBe('Insertion impossible. Le texte est conservé.')
      expect(await page.getByTestId('remote-dictation-dot').getAttribute('class')).toContain('bg-red-500')
      await page
        .getByTestId('remote-dictation')
        .screenshot({ path: join(shots, `remote-dictation-${language}-kept.png`) })
      await page.screenshot({ path: join(shots, `remote-dictation-${language}-kept-980x720.png`) })

      await page.getByRole('button', { name: 'Copier le texte' }).click()
      await expect
        .poll(async () => (await called(page, 'clipboard_copy')).map((c) => c.args))
        .toEqual([{ text: DICTATED }])

      // The socket drops before the retry: the claim fails, the text stays.
      latest().socket.close()
      await expect.poll(() => state(page)).toBe('listening')
      await page.getByRole('button', { name: 'Réessayer l’insertion' }).click()
      await expect.poll(() => state(page)).toBe('error')
      expect(await page.getByTestId('remote-dictation-kept').textContent()).toContain(
        'Connexion remote dictation indisponible.',
      )
      expect((await called(page, 'inject_text')).length).toBe(1)

      // Reconnected, the retry pastes it.
      await page.clock.runFor(3_000)
      await expect.poll(() => peers.length).toBe(2)
      await expect.poll(() => state(page)).toBe('connected')
      await answer(page, 'inject_text', null)
      await page.getByRole('button', { name: 'Réessayer l’insertion' }).click()
      await expect
        .poll(() => received())
        .toEqual([
          { type: 'presence', status: 'listening', mode: 'current_focus' },
          { type: 'claim', remote_dictation_id: 7 },
          { type: 'ack', remote_dictation_id: 7, status: 'inserted', error: null },
        ])
      expect(await page.getByTestId('remote-dictation-kept').count()).toBe(0)

      // A second failure, dismissed.
      await answer(page, 'inject_text', { error: '' })
      send({ type: 'final_text_ready', remote_dictation_id: 8, text: 'autre' })
      await page.getByTestId('remote-dictation-kept').waitFor()
      expect(received().at(-1)).toEqual({
        type: 'ack',
        remote_dictation_id: 8,
        status: 'failed',
        error: 'Insertion impossible.',
      })
      await page.getByRole('button', { name: 'Ignorer' }).click()
      expect(await page.getByTestId('remote-dictation-kept').count()).toBe(0)
      expect(await text(page, 'remote-dictation-message')).toBe('Prêt à recevoir une dictée mobile.')
      expect(lines.filter((l) => l.includes(KEY) || l.includes(DICTATED))).toEqual([])
      expect(problems).toEqual([])
      await page.close()
    }
  })

  it('reconnects 3 s after a close and 5 s after a failed attempt; waits for a missing key', async () => {
    const { page, problems, console: lines } = await listening({ clock: true })
    await expect.poll(() => peers.length).toBe(1)
    await freeze(page)
    latest().socket.close()
    await expect.poll(() => text(page, 'remote-dictation-state')).toBe('Connexion en cours')
    await page.clock.runFor(2_999)
    expect(peers.length).toBe(1)
    await page.clock.runFor(1)
    await expect.poll(() => peers.length).toBe(2)

    // The clock runs only once the page has seen each close; a close still
    // on its way would start its wait after the time was run.
    await answer(page, 'get_backend_config', { error: 'lock' })
    latest().socket.close()
    await expect.poll(() => text(page, 'remote-dictation-state')).toBe('Connexion en cours')
    await page.clock.runFor(3_000)
    await expect.poll(() => text(page, 'remote-dictation-message')).toBe('lock')
    expect(await state(page)).toBe('error')
    const reads = (await called(page, 'get_backend_config')).length
    await answer(page, 'get_backend_config', { ...CONFIG, base_url: base })
    await page.clock.runFor(4_999)
    expect((await called(page, 'get_backend_config')).length).toBe(reads)
    await page.clock.runFor(1)
    await expect.poll(() => peers.length).toBe(3)
    await expect.poll(() => state(page)).toBe('connected')

    // Without a key it waits for the user.
    await answer(page, 'get_backend_config', { ...CONFIG, base_url: base, api_key: ' ' })
    latest().socket.close()
    await expect.poll(() => text(page, 'remote-dictation-state')).toBe('Connexion en cours')
    await page.clock.runFor(3_000)
    await expect
      .poll(() => text(page, 'remote-dictation-message'))
      .toBe('Configurez le backend et la clé API avant d’écouter le mobile.')
    await page.clock.runFor(60_000)
    expect(peers.length).toBe(3)

    // Switching off stores it and closes; on again connects at once.
    await page.getByRole('button', { name: 'Arrêter l’écoute' }).click()
    expect(await text(page, 'remote-dictation-state')).toBe('Éteint')
    expect(await page.evaluate(() => localStorage.getItem('quillovox.remoteDictation.listenerEnabled'))).toBe('0')
    await answer(page, 'get_backend_config', { ...CONFIG, base_url: base })
    await page.getByRole('button', { name: 'Écouter le mobile' }).click()
    await expect.poll(() => peers.length).toBe(4)
    expect(lines.filter((l) => l.includes(KEY))).toEqual([])
    expect(problems).toEqual([])
    await page.close()
  })
})
