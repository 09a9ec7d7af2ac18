// The service connection as the settings page and the setup assistant load
// and save it. Every save sends all eight fields as last loaded, changing only
// the ones the caller names: the core stores an absent profile id as null, so
// an address or key edit must carry the three profile ids along.
import { getBackendConfig, getDefaultBackendUrl, setBackendConfig } from '../bridge/commands'

export interface BackendConfig {
  base_url: string
  api_key: string
  device_id: string | null
  device_platform: string | null
  device_label: string | null
  voice_profile_id: number | null
  dual_profile_id: number | null
  text_action_profile_id: number | null
}

export const EMPTY_BACKEND_CONFIG: BackendConfig = {
  base_url: '',
  api_key: '',
  device_id: null,
  device_platform: null,
  device_label: null,
  voice_profile_id: null,
  dual_profile_id: null,
  text_action_profile_id: null,
}

const text = (v: unknown): string | null => (typeof v === 'string' ? v : null)
const id = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null)

export function toBackendConfig(answer: unknown): BackendConfig {
  const a = (answer && typeof answer === 'object' ? answer : {}) as Record<string, unknown>
  return {
    base_url: text(a.base_url) ?? '',
    api_key: text(a.api_key) ?? '',
    device_id: text(a.device_id),
    device_platform: text(a.device_platform),
    device_label: text(a.device_label),
    voice_profile_id: id(a.voice_profile_id),
    dual_profile_id: id(a.dual_profile_id),
    text_action_profile_id: id(a.text_action_profile_id),
  }
}

/** The default service address, trimmed; null when the core gives none. */
export async function loadDefaultBackendUrl(): Promise<string | null> {
  try {
    const url = await getDefaultBackendUrl()
    return typeof url === 'string' && url.trim() !== '' ? url.trim() : null
  } catch {
    return null
  }
}

export async function loadBackendConfig(): Promise<BackendConfig> {
  return toBackendConfig(await getBackendConfig())
}

/** What goes to `set_backend_config`: the address trimmed (the default when empty), the label trimmed or null. */
export function wireConfig(config: BackendConfig, defaultUrl: string | null): BackendConfig {
  const label = config.device_label?.trim() ?? ''
  return {
    ...config,
    base_url: config.base_url.trim() || defaultUrl || '',
    api_key: config.api_key,
    device_id: config.device_id || null,
    device_platform: config.device_platform || null,
    device_label: label === '' ? null : label,
  }
}

/** Saves, then reads back what the core stored. */
export async function saveBackendConfig(config: BackendConfig, defaultUrl: string | null): Promise<BackendConfig> {
  await setBackendConfig(wireConfig(config, defaultUrl))
  return loadBackendConfig()
}
