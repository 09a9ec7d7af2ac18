#include "commands/table.h"

#include <atomic>
#include <memory>

#include "core/log.h"
#include "core/panic.h"
#include "core/text.h"

namespace qv::commands {

const std::vector<CommandInfo>& command_names() {
  using enum Mode;
  static const std::vector<CommandInfo> names = {
      {"configure_speechmike_actions", Sync},
      {"set_record_led", Sync},
      {"mock_speechmike_press", Sync},
      // Reading the clipboard waits on the program that owns it, which must
      // never hold up the main loop: these four run as tasks.
      {"inject_text", Async},
      {"cache_foreground_window", Sync},
      {"debug_capture_document_scan", Sync},
      {"debug_capture_context_snapshot", Sync},
      {"clipboard_copy", Async},
      {"clipboard_copy_rich", Async},
      {"clipboard_paste", Async},
      {"compose_report_email", Sync},
      {"set_recording_state", Sync},
      {"get_recording_state", Sync},
      {"get_speechmike_status", Sync},
      {"get_default_backend_url", Sync},
      {"get_backend_config", Sync},
      {"set_backend_config", Sync},
      {"get_instruction_settings", Async},
      {"set_instruction_settings", Async},
      {"get_advanced_settings", Sync},
      {"set_advanced_settings", Sync},
      {"get_recording_settings", Sync},
      {"set_recording_settings", Sync},
      {"start_audio_capture", Sync},
      {"stop_audio_capture", Sync},
      {"register_hotkey", Sync},
      {"unregister_hotkey", Sync},
      {"list_hotkeys", Sync},
      {"trigger_hotkey", Sync},
      {"get_speechmike_profile_map", Sync},
      {"set_speechmike_profile_map", Sync},
      {"get_double_tap_profile_map", Sync},
      {"set_double_tap_profile_map", Sync},
      {"get_voice_profile", Sync},
      {"set_voice_profile", Sync},
      {"start_recording_workflow", Async},
      {"stop_recording_workflow", Async},
      {"start_voice_transcription", Async},
      {"stop_voice_transcription", Async},
      {"trigger_text_action", Async},
      {"backend_list_profiles", Async},
      {"backend_health_check", Async},
      {"backend_get_version", Async},
      {"backend_get_version_for_url", Async},
      {"backend_get_client_info", Async},
      {"backend_list_instruction_templates", Async},
      {"backend_create_instruction_template", Async},
      {"backend_update_instruction_template", Async},
      {"backend_delete_instruction_template", Async},
      {"backend_transcribe_file", Async},
      {"backend_run_text_action", Async},
      {"backend_generate_feedback_instruction", Async},
      {"history_list", Sync},
      {"history_open_audio", Sync},
      {"history_delete_records", Sync},
      {"get_history_settings", Sync},
      {"set_history_settings", Sync},
      {"get_sync_settings", Sync},
      {"set_sync_settings", Sync},
      {"get_startup_settings", Sync},
      {"set_startup_settings", Sync},
      {"get_update_settings", Sync},
      {"set_update_settings", Sync},
      {"updater_check_channel", Async},
      {"updater_install_channel", Async},
      {"sync_pull", Async},
      {"sync_list_devices", Async},
      {"sync_delete_cloud_item", Async},
      {"sync_purge_all", Async},
      {"history_purge_preview", Sync},
      {"purge_history", Sync},
      {"get_api_key_storage_mode", Sync},
      {"list_audio_input_devices", Sync},
      {"get_audio_input_device", Sync},
      {"set_audio_input_device", Sync},
      {"open_external_url", Sync},
      {"is_packaged_app", Sync},
      {"is_advanced_settings_enabled", Sync},
      {"get_platform_capabilities", Sync},
      {"open_accessibility_settings", Sync},
      {"open_microphone_settings", Sync},
      {"request_microphone_permission", Sync},
      {"request_input_monitoring_permission", Sync},
      {"get_runtime_identity", Sync},
      {"get_runtime_storage_paths", Sync},
      {"backend_upload_bug_report", Async},
      {"create_bug_report_bundle", Async},
      {"reveal_in_file_manager", Sync},
      {"badge_start_drag", Sync},
  };
  return names;
}

std::string not_found_text(const std::string& name) {
  return "Command " + cut_outside_text(name) + " not found";
}

CommandTable::CommandTable(TaskRunner& tasks) : tasks_(tasks) {}

void CommandTable::set_body(const std::string& name, Body body) {
  for (const auto& info : command_names()) {
    if (name == info.name) {
      bodies_[name] = std::move(body);
      return;
    }
  }
  panic("no command named " + name + " in the command table");
}

namespace {

// Runs a body; an escaping exception answers "panic: {msg}" (after logging).
Answer run_body(const Body* body, state::App& app, const std::string& name,
                const Payload& payload) {
  if (body == nullptr) return Err("not implemented: " + name);
  Answer answer = Err("panic: unknown panic payload");
  auto failure = run_guarded([&] {
    Context ctx{app};
    Args args(name, payload);
    answer = (*body)(ctx, args);
  });
  if (failure) return Err("panic: " + *failure);
  return answer;
}

}  // namespace

bool CommandTable::dispatch(state::App& app, const std::string& name, Payload payload,
                            Reply reply) {
  const CommandInfo* info = nullptr;
  for (const auto& c : command_names()) {
    if (name == c.name) {
      info = &c;
      break;
    }
  }
  if (info == nullptr) return false;
  auto it = bodies_.find(name);
  const Body* body = it == bodies_.end() ? nullptr : &it->second;

  if (info->mode == Mode::Sync) {
    reply(run_body(body, app, name, payload));
    return true;
  }
  // Every call is answered exactly once, also when the task is dropped.
  struct Once {
    Reply reply;
    std::atomic<bool> done{false};
    void answer(Answer a) {
      if (!done.exchange(true)) reply(std::move(a));
    }
    ~Once() {
      if (!done.load()) reply(Err("panic: task dropped before answering"));
    }
  };
  auto once = std::make_shared<Once>();
  once->reply = std::move(reply);
  std::string command = name;
  tasks_.spawn([once, body, &app, command, payload = std::move(payload)] {
    once->answer(run_body(body, app, command, payload));
  });
  return true;
}

}  // namespace qv::commands
