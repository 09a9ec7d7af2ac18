// A stand-in for the object the desktop shell injects: scripted command
// answers, recorded calls, and events fired from the test. Self-contained
// so that browser tests can inject its source into a page.

export interface FakeBridgeConfig {
  label?: string
  /**
   * Command or operation name -> answer; {error} rejects with that text,
   * {$echo: name} answers the argument of that name.
   */
  answers?: Record<string, unknown>
}

export interface FakeBridgeHandle {
  calls: { cmd: string; args: unknown }[]
  fire(event: string, payload: unknown): void
  listenerCount(event: string): number
  /** Changes the answer of a command from now on. */
  answer(cmd: string, value: unknown): void
  /** Answers the next calls of a command with these, in order, before its usual answer. */
  queue(cmd: string, values: unknown[]): void
  /** Holds every later call of a command until released (or stops holding). */
  hold(cmd: string, on?: boolean): void
  heldCount(cmd: string): number
  /** Lets the oldest held call of a command go, with its usual answer or the given one. */
  release(cmd: string, value?: unknown): void
}

export function installFakeBridge(target: Window, config: FakeBridgeConfig): FakeBridgeHandle {
  const calls: { cmd: string; args: unknown }[] = []
  const listeners = new Map<string, Set<(payload: unknown) => void>>()
  const fire = (event: string, payload: unknown) => {
    for (const fn of Array.from(listeners.get(event) ?? [])) fn(payload)
  }
  const answers: Record<string, unknown> = { ...(config.answers ?? {}) }
  const queued = new Map<string, unknown[]>()
  const holding = new Set<string>()
  const held = new Map<string, { settle: (value: unknown) => void; value: unknown }[]>()
  const settle = (cmd: string, value: unknown, args: unknown): Promise<unknown> => {
    if (value === undefined && !(cmd in answers)) return Promise.reject(`Command ${cmd} not found`)
    if (value && typeof value === 'object' && '$echo' in (value as object)) {
      return Promise.resolve((args as Record<string, unknown>)[(value as { $echo: string }).$echo])
    }
    if (value && typeof value === 'object' && 'error' in (value as object)) {
      return Promise.reject((value as { error: string }).error)
    }
    return Promise.resolve(value)
  }
  const bridge = {
    label: config.label ?? 'main',
    invoke(cmd: string, args: unknown): Promise<unknown> {
      calls.push({ cmd, args })
      if (cmd === 'plugin:event|emit') {
        const a = args as { event: string; payload: unknown }
        setTimeout(() => fire(a.event, a.payload), 0)
        return Promise.resolve(null)
      }
      const next = queued.get(cmd)
      const value = next && next.length > 0 ? next.shift() : answers[cmd]
      if (holding.has(cmd)) {
        return new Promise((resolve) => {
          let list = held.get(cmd)
          if (!list) held.set(cmd, (list = []))
          list.push({ settle: resolve, value })
        }).then((v) => settle(cmd, v, args))
      }
      return settle(cmd, value, args)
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
    queue: (cmd, values) => {
      queued.set(cmd, [...(queued.get(cmd) ?? []), ...values])
    },
    hold: (cmd, on = true) => {
      if (on) holding.add(cmd)
      else holding.delete(cmd)
    },
    heldCount: (cmd) => held.get(cmd)?.length ?? 0,
    release: (cmd, value) => {
      const call = held.get(cmd)?.shift()
      if (call) call.settle(value === undefined ? call.value : value)
    },
  }
  ;(target as unknown as { __fake__: FakeBridgeHandle }).__fake__ = handle
  return handle
}
