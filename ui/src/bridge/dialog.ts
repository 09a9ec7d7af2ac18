import { invokeNative } from './native'

export interface DialogFilter {
  name: string
  extensions: string[]
}

export interface OpenOptions {
  title?: string
  multiple?: boolean
  directory?: boolean
  defaultPath?: string
  filters?: DialogFilter[]
}

export interface SaveOptions {
  title?: string
  defaultPath?: string
  filters?: DialogFilter[]
}

export interface MessageOptions {
  title?: string
  kind?: 'info' | 'warning' | 'error'
}

/** A path, a list of paths (multiple), or null when cancelled. */
export function open(options: OpenOptions): Promise<string | string[] | null> {
  return invokeNative('plugin:dialog|open', { options })
}

export function save(options: SaveOptions): Promise<string | null> {
  return invokeNative('plugin:dialog|save', { options })
}

/** True for OK. */
export function confirm(message: string, options: MessageOptions): Promise<boolean> {
  return invokeNative('plugin:dialog|confirm', { message, ...options })
}

/** True for Yes. */
export function ask(message: string, options: MessageOptions): Promise<boolean> {
  return invokeNative('plugin:dialog|ask', { message, ...options })
}

export function message(text: string, options: MessageOptions): Promise<void> {
  return invokeNative('plugin:dialog|message', { message: text, ...options })
}
