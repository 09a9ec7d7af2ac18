// A stand-in for the object the desktop shell injects: scripted command
// answers, recorded calls, and events fired from the test. Self-contained
// so that browser tests can inject its source into a page.

export interface FakeBridgeConfig {
  label?: string
  /** Command or operation name -> answer; {error} rejects with that text. */
  answers?: Record<string, unknown>
}

export interface FakeBridgeHandle {
  calls: { cmd: string; args: unknown }[]
  fire(event: string, payload: unknown): void
  listenerCount(event: string): number
  /** Changes the answer of a command from now on. */
  answer(cmd: string, value: unknown): void
}

export function installFakeBridge(target: Window, config: FakeBridgeConfig): FakeBridgeHandle {
  const calls: { cmd: string; args: unknown }[] = []
  const listeners = new Map<string, Set<(payload: unknown) => void>>()
  const fire = (event: string, payload: unknown) => {
    for (const fn of Array.from(listeners.get(event) ?? [])) fn(payload)
  }
  const answers: Record<string, unknown> = { ...(config.answers ?? {}) }
  const bridge = {
    label: config.label ?? 'main',
    invoke(cmd: string, args: unknown): Promise<unknown> {
      calls.push({ cmd, args })
      if (cmd === 'plugin:event|emit') {
        const a = args as { event: string; payload: unknown }
        setTimeout(() => fire(a.event, a.payload), 0)
        return Promise.resolve(null)
      }
      if (!(cmd in answers)) return Promise.reject(`Command ${cmd} not found`)
      const answer = answers[cmd] as { error?: string } | unknown
      if (answer && typeof answer === 'object' && 'error' in (answer as object)) {
        return Promise.reject((answer as { error: string }).error)
      }
      return Promise.resolve(answer)
    },
    listen(event: string, fn: (payload: unknown) => void) {
      let set = listeners.get(event)
      if (!set) listeners.set(event, (set = new Set()))
      set.add(fn)
      return () => {
        set!.delete(fn)
      }
    },
  }
  Object.defineProperty(target, '__QUILLOVOX__', { value: bridge, configurable: true })
  const handle: FakeBridgeHandle = {
    calls,
    fire,
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
    answer: (cmd, value) => {
      answers[cmd] = value
    },
  }
  ;(target as unknown as { __fake__: FakeBridgeHandle }).__fake__ = handle
  return handle
}
