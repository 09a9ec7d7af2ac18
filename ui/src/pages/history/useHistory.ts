// The history page's data: the rows its dates and search list, the sync
// devices, this device, the pull from the sync service, and deletion.
import { useCallback, useEffect, useRef, useState } from 'react'
import { listen } from '../../bridge'
import { getBackendConfig, syncListDevices, syncPull } from '../../bridge/commands'
import { classifyError } from '../../errors'
import { useT } from '../../i18n'
import { useLatest } from '../latest'
import { deleteRows, listHistory, mergeDevices, type HistoryRecord, type SyncDevice, type ThisDevice } from './model'

export const SEARCH_DELAY_MS = 220
export const PAGE_SIZE = 200

export interface ServerFilters {
  startDate: string
  endDate: string
  search: string
}

export function useHistory(filters: ServerFilters) {
  const t = useT()
  const tRef = useLatest(t)
  const [rows, setRows] = useState<HistoryRecord[]>([])
  const [loading, setLoading] = useState(false)
  // The page pulls from the sync service as soon as it appears.
  const [syncing, setSyncing] = useState(true)
  const [deleting, setDeleting] = useState(false)
  const [loadError, setLoadError] = useState<string | null>(null)
  const [syncError, setSyncError] = useState<string | null>(null)
  const [self, setSelf] = useState<ThisDevice>({ id: '', label: '' })
  const [devices, setDevices] = useState<SyncDevice[]>([])
  const filtersRef = useLatest(filters)
  const fetchSeq = useRef(0)
  const deviceSeq = useRef(0)

  // Only the latest request's answer counts: a slow earlier one never replaces newer rows.
  const fetchRows = useCallback(async () => {
    const mine = ++fetchSeq.current
    const f = filtersRef.current
    setLoading(true)
    try {
      const listed = await listHistory({ ...f, limit: PAGE_SIZE })
      if (mine !== fetchSeq.current) return
      setRows(listed)
      setLoadError(null)
    } catch (e) {
      if (mine === fetchSeq.current) setLoadError(classifyError(e, tRef.current).message)
    } finally {
      if (mine === fetchSeq.current) setLoading(false)
    }
  }, [filtersRef, tRef])

  const loadDevices = useCallback(async () => {
    const mine = ++deviceSeq.current
    let list: SyncDevice[]
    try {
      list = mergeDevices(await syncListDevices())
    } catch {
      list = []
    }
    if (mine === deviceSeq.current) setDevices(list)
  }, [])

  const pull = useCallback(async () => {
    try {
      await syncPull()
    } catch (e) {
      setSyncError(classifyError(e, tRef.current).message)
    } finally {
      setSyncing(false)
    }
    void fetchRows()
    void loadDevices()
  }, [fetchRows, loadDevices, tRef])

  const refresh = () => {
    setSyncError(null)
    setSyncing(true)
    void pull()
  }

  useEffect(() => {
    getBackendConfig<{ device_id?: unknown; device_label?: unknown }>().then(
      (c) => {
        const id = typeof c?.device_id === 'string' ? c.device_id.trim() : ''
        const label = typeof c?.device_label === 'string' ? c.device_label.trim() : ''
        setSelf({ id, label: label || tRef.current('history.deviceThis') })
      },
      () => setSelf({ id: '', label: tRef.current('history.deviceThis') }),
    )
    void pull()
    const stop = listen('history_updated', () => {
      void fetchRows()
      void loadDevices()
    })
    // Bumped when the page goes, so answers still on their way are dropped.
    const fetches = fetchSeq
    const deviceLists = deviceSeq
    return () => {
      stop()
      fetches.current++
      deviceLists.current++
    }
  }, [pull, fetchRows, loadDevices, tRef])

  // Server-side filters fetch again a pause after the last change, not on the first display.
  const { startDate, endDate, search } = filters
  const firstFilters = useRef(true)
  useEffect(() => {
    if (firstFilters.current) {
      firstFilters.current = false
      return
    }
    const timer = setTimeout(() => void fetchRows(), SEARCH_DELAY_MS)
    return () => clearTimeout(timer)
  }, [startDate, endDate, search, fetchRows])

  /** Deletes the rows; resolves with the ids kept (see `deleteRows`), or null when the deletion failed. */
  const remove = async (chosen: HistoryRecord[], cloud: boolean): Promise<number[] | null> => {
    setDeleting(true)
    setLoadError(null)
    try {
      return await deleteRows(chosen, cloud)
    } catch (e) {
      setLoadError(classifyError(e, tRef.current).message)
      return null
    } finally {
      setDeleting(false)
      void loadDevices()
    }
  }

  return {
    rows,
    loading,
    syncing,
    deleting,
    loadError,
    syncError,
    self,
    devices,
    fetchRows,
    refresh,
    remove,
    /** Shows a failed row action where the load error shows. */
    setLoadError,
  }
}
