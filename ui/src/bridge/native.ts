// The one place that reads the object the shell injects before the page
// starts. Tests replace the whole shell by defining this one object.

export type Unlisten = () => void

export interface NativeBridge {
  /** Label of the window this page runs in. */
  readonly label: string
  /** Resolves with the answer, rejects with the error text as the core wrote it. */
  invoke(cmd: string, args: unknown): Promise<unknown>
  listen(event: string, handler: (payload: unknown) => void): Unlisten
}

declare global {
  interface Window {
    __QUILLOVOX__?: NativeBridge
  }
}

export function native(): NativeBridge | undefined {
  if (typeof window === 'undefined') return undefined
  return window.__QUILLOVOX__
}

export const NOT_IN_SHELL = 'not running inside the Quillovox shell'

export function invokeNative<T>(cmd: string, args: unknown = {}): Promise<T> {
  const bridge = native()
  if (!bridge) return Promise.reject(new Error(NOT_IN_SHELL))
  return bridge.invoke(cmd, args) as Promise<T>
}
