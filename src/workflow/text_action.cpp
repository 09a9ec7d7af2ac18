#include "workflow/text_action.h"

#include <chrono>

#include "backend/client.h"
#include "backend/text_actions.h"
#include "core/env.h"
#include "core/log.h"
#include "core/text.h"
#include "core/uuid.h"
#include "desktop/frontmost.h"
#include "desktop/injection.h"
#include "settings/keys.h"
#include "state/app.h"
#include "state/app_state.h"
#include "telemetry/telemetry.h"
#include "workflow/dispatch.h"

namespace qv::workflow {

namespace {

constexpr const char* kNoSelection = "No selected text detected.";

void emit_error_state(state::App& app, const std::string& error) {
  app.emit_all("text_action_state", json{{"error", error}, {"state", "error"}});
}

bool blank(const std::string& text) {
  return trim_view(text).empty();
}

// The selection of the action's window: it is brought back, then PRIMARY
// is read. The error is the capture error's text.
Result<std::string> capture_selection(state::AppState& state, const desktop::PasteTarget& target) {
  if (auto r = desktop::reactivate_window(state, target); !r) return std::move(r).take_error();
  auto selected = state.clipboard->get_primary_text_or_empty();
  if (!selected) return selected;
  if (blank(*selected)) return Err(kNoSelection);
  return selected;
}

}  // namespace

namespace {

// The text to act on: the selection of the remembered window (under the
// mock hardware the given text, else the clipboard), or the clipboard when
// the fallback is switched on. A refusal has already emitted its error state.
Result<std::string> text_action_input(state::App& app, state::AppState& state,
                                      const desktop::PasteTarget& target,
                                      const std::optional<std::string>& mock_text) {
  const bool fallback = env_flag("QUILLOVOX_TEXT_ACTION_CLIPBOARD_FALLBACK");
  auto& clipboard = *state.clipboard;

  std::string input;
  if (state.mock_hardware) {
    if (mock_text) {
      input = *mock_text;
    } else {
      auto text = clipboard.get_text_or_empty();
      if (!text) return std::move(text).take_error();
      input = std::move(*text);
    }
  } else if (auto captured = capture_selection(state, target); captured) {
    input = std::move(*captured);
  } else {
    log::warn(log::kCommandsTarget, "Text action selection capture failed: {}", captured.error());
    std::optional<std::string> taken;
    if (fallback) {
      auto text = clipboard.get_text_or_empty();
      if (!text) return std::move(text).take_error();
      if (!blank(*text)) taken = std::move(*text);
    }
    if (!taken) {
      emit_error_state(app, captured.error());
      return Err("selection capture failed");
    }
    log::warn(log::kCommandsTarget, "Text action using clipboard fallback");
    input = std::move(*taken);
  }

  if (blank(input) && fallback) {
    auto text = clipboard.get_text_or_empty();
    if (!text) return std::move(text).take_error();
    if (!blank(*text)) {
      log::warn(log::kCommandsTarget, "Text action using clipboard fallback");
      input = std::move(*text);
    }
  }
  if (blank(input)) {
    log::warn(log::kCommandsTarget, "Text action selection empty");
    emit_error_state(app, kNoSelection);
    return Err("no selected text detected");
  }
  return input;
}

// The service's answer, or the echo of the input when the environment or the
// mock service asks for it.
Result<ordered_json> text_action_answer(state::AppState& state, const std::string& input,
                                        std::uint64_t profile_id) {
  auto client = backend::copy_backend_client(state);
  if (!client) return std::move(client).take_error();

  const bool echo = env_flag("QUILLOVOX_TEXT_ACTION_ECHO");
  if (echo || state.mock_backend) {
    log::info(log::kCommandsTarget, "Text action echo enabled (mock={}, input_len={})",
              state.mock_backend, input.size());
    return backend::text_action_echo_answer(input, profile_id, echo, state.mock_backend);
  }
  auto sent = backend::run_text_action_request(*client, input, profile_id, uuid_v4());
  if (!sent) return Err(sent.error().json_text());
  return std::move(sent).take();
}

// Pastes the answer's output text, then records and announces the result.
ordered_json finish_text_action(state::App& app, state::AppState& state,
                                const desktop::PasteTarget& target, const std::string& input,
                                std::uint64_t profile_id, const ordered_json& answer,
                                std::int64_t duration_ms) {
  const auto output = backend::text_action_output(answer);
  std::optional<std::string> inject_error;
  if (output) {
    log::info(log::kCommandsTarget,
              "Text action complete profile_id={} duration_ms={} output_len={}", profile_id,
              duration_ms, output->size());
    if (auto r = desktop::inject_text(app, state, *output, target); !r) {
      log::warn(log::kCommandsTarget, "Text action inject failed: {}", r.error());
      inject_error = r.error();
    }
  } else {
    log::warn(log::kCommandsTarget, "Text action response missing output text");
  }

  telemetry::telemetry_record(app.telemetry_path(), "text_action.completed",
                              json{{"duration_ms", duration_ms},
                                   {"injected", !inject_error},
                                   {"input_len", input.size()},
                                   {"output_len", output ? output->size() : 0},
                                   {"profile_id", profile_id}});
  json result{{"duration_ms", duration_ms},
              {"inject_error", optional_json(inject_error)},
              {"input", input},
              {"output", optional_json(output)},
              {"profile_id", profile_id},
              {"raw", json(answer)}};
  app.emit_all("text_action_result", result);
  app.emit_all("text_action_state", json{{"duration_ms", duration_ms},
                                         {"inject_error", optional_json(inject_error)},
                                         {"profile_id", profile_id},
                                         {"state", "completed"}});
  return ordered_json(result);
}

}  // namespace

Result<ordered_json> run_text_action_workflow(state::App& app,
                                              const std::optional<std::string>& mock_text) {
  auto st = app.state();
  if (!st) return Err("application state not ready");
  state::AppState& state = *st;

  // The action reads from and pastes into the window it remembers, whatever
  // is remembered while it waits for its turn.
  const desktop::PasteTarget target = desktop::cache_foreground_window(state);

  const auto profile = read_stored_profile_id(app, settings::keys::kTextActionProfileId);
  if (!profile) {
    log::warn(log::kCommandsTarget, "Text action requested but no profile id configured");
    emit_error_state(app, "Missing text action profile id");
    return Err("text action profile id not configured");
  }
  const std::uint64_t profile_id = *profile;
  log::info(log::kCommandsTarget, "Text action start profile_id={}", profile_id);

  // On the injection lane, behind the pastes asked before and after their
  // insert delay and restore: bringing the window back must not take the
  // focus from a paste, nor the reading see a text on its way through.
  auto input = desktop::injection_lane().run([&] {
    desktop::wait_for_last_paste();
    return text_action_input(app, state, target, mock_text);
  });
  if (!input) return std::move(input).take_error();

  const auto started = std::chrono::steady_clock::now();
  telemetry::telemetry_record(app.telemetry_path(), "text_action.start",
                              json{{"input_len", input->size()}, {"profile_id", profile_id}});
  app.emit_all(
      "text_action_state",
      json{{"input_len", input->size()}, {"profile_id", profile_id}, {"state", "started"}});

  auto answer = text_action_answer(state, *input, profile_id);
  if (!answer) return answer;
  const auto duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - started)
                               .count();
  return finish_text_action(app, state, target, *input, profile_id, *answer, duration_ms);
}

}  // namespace qv::workflow
