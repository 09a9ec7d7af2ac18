import { invokeNative } from './native'

export function appVersion(): Promise<string> {
  return invokeNative<string>('plugin:app|version')
}
