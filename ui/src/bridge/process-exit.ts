import { invokeNative } from './native'

export function exit(code: number): Promise<void> {
  return invokeNative('plugin:process|exit', { code })
}

export function relaunch(): Promise<void> {
  return invokeNative('plugin:process|restart')
}
