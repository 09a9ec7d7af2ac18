import { useCallback, useEffect, useRef, useState } from 'react'
import { listen } from '../../bridge'
import { useAutosave } from '../autosave'
import {
  EMPTY_BACKEND_CONFIG,
  loadBackendConfig,
  loadDefaultBackendUrl,
  saveBackendConfig,
  type BackendConfig,
} from '../backend-config'
import { errorText } from '../fields'

export const BACKEND_SAVE_DELAY_MS = 600

const unsaved = (local: BackendConfig, stored: BackendConfig) =>
  local.base_url.trim() !== stored.base_url.trim() ||
  local.api_key !== stored.api_key ||
  local.device_label !== stored.device_label

/**
 * The service connection of the settings page: loaded when the page appears
 * and on every `backend_config_updated`, saved 600 ms after the last change
 * while it differs from what was loaded or saved. Nothing is saved before a
 * load has answered: the empty key of the placeholder record would make the
 * core delete the stored one.
 */
export function useBackendSection() {
  const [defaultUrl, setDefaultUrl] = useState<string | null>(null)
  const defaultRef = useRef<string | null>(null)
  const [loaded, setLoaded] = useState(false)
  const loadedRef = useRef(false)
  const [loadError, setLoadError] = useState<string | null>(null)
  const [lastLabel, setLastLabel] = useState<string | null>(null)
  const config = useAutosave<BackendConfig>(EMPTY_BACKEND_CONFIG, {
    delayMs: BACKEND_SAVE_DELAY_MS,
    save: (value) => saveBackendConfig(value, defaultRef.current),
    unsaved: (local, stored) => loadedRef.current && unsaved(local, stored),
  })
  const { load } = config

  const reload = useCallback(() => {
    loadBackendConfig().then(
      (stored) => {
        load(stored)
        if (stored.device_label) setLastLabel(stored.device_label)
        loadedRef.current = true
        setLoaded(true)
        setLoadError(null)
      },
      (e) => setLoadError(errorText(e, 'Failed to load backend settings')),
    )
  }, [load])

  useEffect(() => {
    void loadDefaultBackendUrl().then((url) => {
      defaultRef.current = url
      setDefaultUrl(url)
    })
    reload()
    return listen('backend_config_updated', reload)
  }, [reload])

  // The last label shown stays the device's name while the field is cleared.
  const label = config.value.device_label
  const [labelBefore, setLabelBefore] = useState(label)
  if (label !== labelBefore) {
    setLabelBefore(label)
    if (label) setLastLabel(label)
  }

  return { ...config, defaultUrl, loaded, loadError, reload, deviceName: config.value.device_label || lastLabel || '' }
}
