// Every command of the core that the interface calls, each with its
// arguments as the core reads them. Pages call these functions, never a
// command by a name of their own; a test of the core's suite checks the list
// below against the core's command table.
import { invoke } from './index'

export const COMMAND_NAMES = [
  'backend_create_instruction_template',
  'backend_delete_instruction_template',
  'backend_generate_feedback_instruction',
  'backend_get_client_info',
  'backend_get_version',
  'backend_get_version_for_url',
  'backend_health_check',
  'backend_list_instruction_templates',
  'backend_list_profiles',
  'backend_transcribe_file',
  'backend_update_instruction_template',
  'backend_upload_bug_report',
  'badge_start_drag',
  'cache_foreground_window',
  'clipboard_copy',
  'clipboard_copy_rich',
  'compose_report_email',
  'create_bug_report_bundle',
  'debug_capture_context_snapshot',
  'get_advanced_settings',
  'get_audio_input_device',
  'get_backend_config',
  'get_default_backend_url',
  'get_double_tap_profile_map',
  'get_history_settings',
  'get_instruction_settings',
  'get_platform_capabilities',
  'get_recording_settings',
  'get_recording_state',
  'get_runtime_storage_paths',
  'get_speechmike_profile_map',
  'get_speechmike_status',
  'get_startup_settings',
  'get_sync_settings',
  'get_update_settings',
  'history_delete_records',
  'history_list',
  'history_open_audio',
  'history_purge_preview',
  'inject_text',
  'is_advanced_settings_enabled',
  'is_packaged_app',
  'list_audio_input_devices',
  'open_accessibility_settings',
  'open_microphone_settings',
  'purge_history',
  'request_input_monitoring_permission',
  'request_microphone_permission',
  'reveal_in_file_manager',
  'set_advanced_settings',
  'set_audio_input_device',
  'set_backend_config',
  'set_double_tap_profile_map',
  'set_history_settings',
  'set_instruction_settings',
  'set_recording_settings',
  'set_speechmike_profile_map',
  'set_startup_settings',
  'set_sync_settings',
  'set_update_settings',
  'sync_delete_cloud_item',
  'sync_list_devices',
  'sync_pull',
  'sync_purge_all',
  'updater_check_channel',
  'updater_install_channel',
] as const

export type CommandName = (typeof COMMAND_NAMES)[number]

const call = <T = unknown>(name: CommandName, args?: Record<string, unknown>) => invoke<T>(name, args)

// Recording, devices and the badge.
export const getRecordingState = () => call('get_recording_state')
export const getSpeechmikeStatus = () => call('get_speechmike_status')
export const listAudioInputDevices = () => call('list_audio_input_devices')
export const getAudioInputDevice = () => call('get_audio_input_device')
export const setAudioInputDevice = (device: string | null) => call('set_audio_input_device', { device })
export const badgeStartDrag = () => call('badge_start_drag')

// Platform, permissions and the desktop.
export const getPlatformCapabilities = <T>() => call<T>('get_platform_capabilities')
export const requestMicrophonePermission = () => call('request_microphone_permission')
export const openMicrophoneSettings = () => call('open_microphone_settings')
export const openAccessibilitySettings = () => call('open_accessibility_settings')
export const requestInputMonitoringPermission = () => call('request_input_monitoring_permission')
export const revealInFileManager = (path: string) => call('reveal_in_file_manager', { path })
export const cacheForegroundWindow = () => call('cache_foreground_window')
export const captureContextSnapshot = () => call('debug_capture_context_snapshot')
export const injectText = (text: string) => call('inject_text', { text })
export const clipboardCopy = (text: string | null | undefined) => call('clipboard_copy', { text })
export const clipboardCopyRich = (plainText: string, html: string) => call('clipboard_copy_rich', { plainText, html })
export const composeReportEmail = (subject: string, plainText: string, htmlBody: string | null) =>
  call('compose_report_email', { subject, plainText, htmlBody })

// The core's settings and storage.
export const getRuntimeStoragePaths = () => call('get_runtime_storage_paths')
export const isAdvancedSettingsEnabled = () => call('is_advanced_settings_enabled')
export const isPackagedApp = () => call('is_packaged_app')
export const getDefaultBackendUrl = () => call('get_default_backend_url')
export const getBackendConfig = <T = unknown>() => call<T>('get_backend_config')
export const setBackendConfig = (config: unknown) => call('set_backend_config', { config })

/** The settings records that the settings page reads and saves each by itself. */
export type SettingsRecordName = 'history' | 'sync' | 'advanced' | 'recording' | 'startup'
const SETTINGS_RECORDS: Record<SettingsRecordName, { get: CommandName; set: CommandName }> = {
  history: { get: 'get_history_settings', set: 'set_history_settings' },
  sync: { get: 'get_sync_settings', set: 'set_sync_settings' },
  advanced: { get: 'get_advanced_settings', set: 'set_advanced_settings' },
  recording: { get: 'get_recording_settings', set: 'set_recording_settings' },
  startup: { get: 'get_startup_settings', set: 'set_startup_settings' },
}
export const getSettingsRecord = (name: SettingsRecordName) => call(SETTINGS_RECORDS[name].get)
export const setSettingsRecord = (name: SettingsRecordName, settings: unknown) =>
  call(SETTINGS_RECORDS[name].set, { settings })

// Trigger maps.
export const getSpeechmikeProfileMap = () => call('get_speechmike_profile_map')
export const setSpeechmikeProfileMap = (mapping: unknown) => call('set_speechmike_profile_map', { mapping })
export const getDoubleTapProfileMap = () => call('get_double_tap_profile_map')
export const setDoubleTapProfileMap = (mapping: unknown) => call('set_double_tap_profile_map', { mapping })

// The service.
export const backendHealthCheck = () => call('backend_health_check')
export const backendListProfiles = () => call('backend_list_profiles')
export const backendGetVersion = <T>() => call<T>('backend_get_version')
export const backendGetVersionForUrl = (baseUrl: string) => call('backend_get_version_for_url', { baseUrl })
export const backendGetClientInfo = <T>() => call<T>('backend_get_client_info')
export const backendTranscribeFile = (filePath: string, filename: string | null, profileId: number | null) =>
  call('backend_transcribe_file', { filePath, filename, profileId })

// Instructions.
export interface TemplateFields {
  name: string
  scope: string
  content: string
}
export const listInstructionTemplates = () => call('backend_list_instruction_templates')
export const createInstructionTemplate = (fields: TemplateFields) =>
  call('backend_create_instruction_template', { ...fields })
export const updateInstructionTemplate = (templateId: number, fields: TemplateFields) =>
  call('backend_update_instruction_template', { templateId, ...fields })
export const deleteInstructionTemplate = (templateId: number) =>
  call('backend_delete_instruction_template', { templateId })
export const getInstructionSettings = () => call('get_instruction_settings')
export const setInstructionSettings = (settings: unknown) => call('set_instruction_settings', { settings })
export const generateFeedbackInstruction = <T>(args: {
  originalTextSnippet: string | null
  correctedText: string | null
  userCorrectionComment: string
}) => call<T>('backend_generate_feedback_instruction', args)

// History and sync.
/** The record `history_list` filters with; the fields left out are not sent. */
export interface HistoryListFilters {
  start_date?: string | null
  end_date?: string | null
  username_contains?: string | null
  text_contains?: string | null
  device_scope?: string | null
  device_id?: string | null
  local_device_id?: string | null
  limit?: number
  offset?: number
}
export const historyList = (filters: HistoryListFilters) => call('history_list', { filters })
export const historyOpenAudio = (path: string | null | undefined) => call('history_open_audio', { path })
export const historyDeleteRecords = (ids: number[]) => call('history_delete_records', { ids, confirmed: true })
export const historyPurgePreview = () => call('history_purge_preview')
export const purgeHistory = () => call('purge_history', { confirmed: true })
export const syncPull = () => call('sync_pull')
export const syncListDevices = () => call('sync_list_devices')
export const syncDeleteCloudItem = (itemId: string | null | undefined) => call('sync_delete_cloud_item', { itemId })
export const syncPurgeAll = () => call('sync_purge_all')

// Bug reports.
export const createBugReportBundle = <T>(input: unknown) => call<T>('create_bug_report_bundle', { input })
export const uploadBugReport = <T>(zipPath: string, reportId: unknown, title: string) =>
  call<T>('backend_upload_bug_report', { zipPath, reportId, title })

// Updates.
export const getUpdateSettings = <T>() => call<T>('get_update_settings')
export const setUpdateSettings = <T>(settings: unknown) => call<T>('set_update_settings', { settings })
export const updaterCheckChannel = <T>(channel: string) =>
  call<T>('updater_check_channel', { channel, allowDowngrades: true })
export const updaterInstallChannel = () => call('updater_install_channel')
