/*
 * Turns an action text into a start, stop or text action and runs it. parse_trigger_action
 * classifies the text. dispatch_trigger_action then either hands the app to the registered
 * text-action runner or toggles a recording depending on whether one is active. Voice kinds start
 * or stop voice transcription, and the dual kind starts or stops the dual workflow. The runner
 * lives in a mutex-guarded global, so set_text_action_runner can replace it while dispatches run.
 */
#include "workflow/dispatch.h"

#include <mutex>
#include <string_view>

#include "core/json.h"
#include "core/text.h"
#include "settings/keys.h"
#include "state/app.h"
#include "state/app_state.h"
#include "workflow/dual.h"
#include "workflow/session.h"
#include "workflow/voice.h"

namespace qv::workflow {

namespace {

// Guards only g_text_action. Dispatch copies the runner under this lock and calls the copy
// unlocked, so a runner that calls set_text_action_runner itself cannot deadlock on this
// non-recursive mutex.
std::mutex g_runner_mutex;
TextActionRunner g_text_action;

}  // namespace

TriggerAction parse_trigger_action(const std::string& action) {
  constexpr std::string_view kProfilePrefix = "profile:";
  if (action.starts_with(kProfilePrefix)) {
    // For example, "profile: 42" leaves " 42", which is trimmed to "42" and gives Profile with id
    // 42. An unparsable id such as "profile:x" falls through to the exact names below and ends as
    // Unknown.
    if (auto id = parse_u64(trim_view(std::string_view(action).substr(kProfilePrefix.size())))) {
      return {TriggerAction::Profile, static_cast<std::uint64_t>(*id)};
    }
  }
  if (action == "trigger_voice_transcription") return {TriggerAction::VoiceTrigger, std::nullopt};
  if (action == "dual_transcription_reconcile") return {TriggerAction::Dual, std::nullopt};
  if (action == "llm_post_treatment_default") return {TriggerAction::TextAction, std::nullopt};
  return {};
}

std::optional<std::uint64_t> read_stored_profile_id(state::App& app, const char* key) {
  auto store = app.store();
  if (!store) return std::nullopt;
  auto v = (*store)->get(key);
  // A missing key, a negative number or a non-integer value all give none rather than an error.
  if (!v || !is_non_negative_integer(*v)) return std::nullopt;
  return v->get<std::uint64_t>();
}

std::optional<std::uint64_t> read_dual_profile_id(state::App& app) {
  return read_stored_profile_id(app, settings::keys::kDualProfileId);
}

void set_text_action_runner(TextActionRunner runner) {
  std::lock_guard lock(g_runner_mutex);
  g_text_action = std::move(runner);
}

void dispatch_trigger_action(state::App& app, const std::string& action) {
  const TriggerAction parsed = parse_trigger_action(action);
  if (parsed.kind == TriggerAction::Unknown) return;
  if (parsed.kind == TriggerAction::TextAction) {
    TextActionRunner runner;
    {
      std::lock_guard lock(g_runner_mutex);
      runner = g_text_action;
    }
    // With no runner registered, the text action is dropped without any effect.
    if (runner) runner(app);
    return;
  }
  auto st = app.state();
  // A state that cannot be had counts as no active recording, so the trigger tries a start.
  const bool active = st && recording_active(*st);
  switch (parsed.kind) {
    case TriggerAction::Profile:
    case TriggerAction::VoiceTrigger:
      // Profile and VoiceTrigger toggle the same way. The profile id matters only when starting,
      // and VoiceTrigger starts with none.
      if (active) {
        (void)stop_voice_transcription(app);
      } else {
        (void)voice_transcription_start(app, parsed.profile_id);
      }
      break;
    case TriggerAction::Dual:
      if (active) {
        (void)stop_recording_workflow(app, read_dual_profile_id(app));
      } else {
        (void)start_recording_workflow(app);
      }
      break;
    default:
      break;
  }
}

}  // namespace qv::workflow
