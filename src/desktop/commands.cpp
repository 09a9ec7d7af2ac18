/*
 * Registers the desktop commands: text injection, remembering the foreground window, clipboard,
 * permissions, links and files, the advanced-settings switch and the badge drag. Clipboard
 * commands and injections are asynchronous and are posted to the injection lane in call order. The
 * injection runner captures the remembered window when the call arrives and hands it to the body
 * through a thread-local pointer. Program arguments are stored at startup under a mutex and read
 * back by the advanced-settings command.
 */
#include "desktop/commands.h"

#include <algorithm>
#include <mutex>

#include "audio/capture.h"
#include "core/text.h"
#include "desktop/capabilities.h"
#include "desktop/frontmost.h"
#include "desktop/injection.h"
#include "desktop/open_and_reveal.h"
#include "platform/clipboard.h"
#include "platform/microphone_permission.h"
#include "state/app.h"

namespace qv::desktop {

namespace {

using commands::Answer;
using commands::Args;
using commands::Context;
using enum commands::Mode;

// Guards program_arguments between keep_program_arguments and the is_advanced_settings_enabled
// command.
std::mutex arguments_mutex;
std::vector<std::string>& program_arguments() {
  static std::vector<std::string> args;
  return args;
}

Result<std::shared_ptr<platform::Clipboard>> state_clipboard(Context& ctx) {
  auto st = ctx.app.state();
  // The two failures stay distinct: state not built yet, or a state that has no clipboard.
  if (!st) return Err("application state is not ready");
  if (!st->clipboard) return Err(platform::kClipboardUnavailable);
  return st->clipboard;
}

// Turns a void result into the command answer: the error, or JSON null on success.
Answer null_or(Result<void> r) {
  if (!r) return std::move(r).take_error();
  return ordered_json(nullptr);
}

// Clipboard commands and injections queue on the injection lane at the
// call, so they neither overlap nor overtake one another.
void add_on_lane(commands::CommandTable& table, const std::string& name, commands::Body body) {
  // The last argument is the runner: instead of running the job at once, it posts the job to the
  // lane.
  table.add(name, Async, std::move(body),
            [](state::App&, std::function<void()> job) { injection_lane().post(std::move(job)); });
}

// The window remembered when the injection call now running on this thread
// arrived: the paste goes there, whatever was remembered while it queued.
thread_local const PasteTarget* call_target = nullptr;

// Called inside the runner at dispatch time, not on the lane, so it reads the window remembered
// when the call arrived.
PasteTarget target_at_call(state::App& app) {
  auto st = app.state();
  if (!st) return std::optional<std::string>();  // the body answers that the state is not ready
  return remembered_window(*st);
}

void add_injection(commands::CommandTable& table, const std::string& name, commands::Body body) {
  table.add(name, Async, std::move(body), [](state::App& app, std::function<void()> job) {
    // The target is captured by value, so call_target points at this job's own copy for exactly as
    // long as the job runs.
    injection_lane().post([target = target_at_call(app), job = std::move(job)] {
      call_target = &target;
      job();  // answers every failure itself
      // Cleared so the pointer does not outlive the captured copy that it points at.
      call_target = nullptr;
    });
  });
}

bool microphone_authorized() {
  return platform::microphone_permission()->status() == platform::kMicrophoneAuthorized;
}

void register_clipboard(commands::CommandTable& table) {
  add_on_lane(table, "clipboard_copy", [](Context& ctx, const Args& args) -> Answer {
    auto text = args.required<std::string>("text");
    if (!text) return std::move(text).take_error();
    auto clipboard = state_clipboard(ctx);
    if (!clipboard) return std::move(clipboard).take_error();
    // Waits for the last paste's delay and all pending restores. A new copy then cannot replace
    // the injected text before its target reads it, and cannot race a restore.
    wait_for_last_paste();
    return null_or((*clipboard)->set_text(*text));
  });
  add_on_lane(table, "clipboard_copy_rich", [](Context& ctx, const Args& args) -> Answer {
    auto plain = args.required<std::string>("plainText");
    if (!plain) return std::move(plain).take_error();
    // Read so a wrong kind is refused; only the plain text is copied.
    auto html = args.required<std::string>("html");
    if (!html) return std::move(html).take_error();
    // The trimmed text is what gets copied, and text that is only whitespace is refused.
    std::string trimmed = trim(*plain);
    if (trimmed.empty()) return Err("clipboard content is empty");
    auto clipboard = state_clipboard(ctx);
    if (!clipboard) return std::move(clipboard).take_error();
    wait_for_last_paste();
    return null_or((*clipboard)->set_text(trimmed));
  });
  add_on_lane(table, "clipboard_paste", [](Context& ctx, const Args&) -> Answer {
    auto clipboard = state_clipboard(ctx);
    if (!clipboard) return std::move(clipboard).take_error();
    // An injection's text is only passing through: the user's is read.
    wait_for_last_paste();
    auto text = (*clipboard)->get_text();
    if (!text) return std::move(text).take_error();
    return ordered_json(*text);
  });
  // Synchronous and off the lane; compose_report_email answers with an error in every case.
  table.add("compose_report_email", Sync, [](Context&, const Args& args) -> Answer {
    auto subject = args.required<std::string>("subject");
    if (!subject) return std::move(subject).take_error();
    auto plain = args.required<std::string>("plainText");
    if (!plain) return std::move(plain).take_error();
    // An absent htmlBody is accepted; only a value of the wrong kind fails.
    auto html = args.optional<std::string>("htmlBody");
    if (!html) return std::move(html).take_error();
    return compose_report_email(*subject, *plain, *html);
  });
}

void register_permissions(commands::CommandTable& table) {
  table.add("get_platform_capabilities", Sync, [](Context& ctx, const Args&) -> Answer {
    // Serialised through the struct's visit, in its field order.
    return jr::to_ordered_json(get_platform_capabilities(ctx.app));
  });
  // No settings pane to open: the answer is the trust test.
  table.add("open_accessibility_settings", Sync, [](Context& ctx, const Args&) -> Answer {
    return ordered_json(accessibility_trusted(ctx.app));
  });
  table.add("open_microphone_settings", Sync, [](Context&, const Args&) -> Answer {
    // A failure to open the pane becomes the answer. Otherwise the answer is the current
    // authorization, which can still be false.
    if (auto r = audio::open_microphone_settings_pane(); !r) return std::move(r).take_error();
    return ordered_json(microphone_authorized());
  });
  table.add("request_microphone_permission", Sync, [](Context&, const Args&) -> Answer {
    // Granted answers true at once; a refusal opens the settings pane and answers false.
    auto granted = platform::microphone_permission()->request();
    if (!granted) return std::move(granted).take_error();
    if (*granted) return ordered_json(true);
    if (auto r = audio::open_microphone_settings_pane(); !r) return std::move(r).take_error();
    return ordered_json(false);
  });
  // Linux shows no prompt for key access: granted means the listener runs.
  table.add("request_input_monitoring_permission", Sync,
            [](Context&, const Args&) -> Answer { return ordered_json(input_monitoring_now()); });
}

void register_system(commands::CommandTable& table) {
  table.add("open_external_url", Sync, [](Context&, const Args& args) -> Answer {
    auto url = args.required<std::string>("url");
    if (!url) return std::move(url).take_error();
    return null_or(open_external_url(*url));
  });
  table.add("reveal_in_file_manager", Sync, [](Context&, const Args& args) -> Answer {
    auto path = args.required<std::string>("path");
    if (!path) return std::move(path).take_error();
    return null_or(reveal_in_file_manager(*path));
  });
  // Always false on this build.
  table.add("is_packaged_app", Sync,
            [](Context&, const Args&) -> Answer { return ordered_json(false); });
  table.add("is_advanced_settings_enabled", Sync, [](Context&, const Args&) -> Answer {
    std::lock_guard<std::mutex> lock(arguments_mutex);
    return ordered_json(advanced_settings_enabled(program_arguments()));
  });
  table.add("badge_start_drag", Sync, [](Context& ctx, const Args&) -> Answer {
    auto& shell = ctx.app.shell();
    // With no badge window there is nothing to drag, so the answer is null rather than an error.
    if (!shell.window_exists(shell::kBadgeWindow)) return ordered_json(nullptr);
    return null_or(shell.start_window_drag(shell::kBadgeWindow));
  });
}

// The value after "=" of a switch, when the argument is one.
std::optional<std::string> switch_value(const std::string& arg) {
  // Only the "=" forms match here, because the bare flags are handled by the caller first. The
  // argument is already lower-cased, so the value is too.
  for (const char* name : {"--show-advanced-settings=", "--advanced-settings="}) {
    std::string prefix(name);
    if (arg.rfind(prefix, 0) == 0) return arg.substr(prefix.size());
  }
  return std::nullopt;
}

}  // namespace

void register_desktop_commands(commands::CommandTable& table) {
  add_injection(table, "inject_text", [](Context& ctx, const Args& args) -> Answer {
    auto text = args.required<std::string>("text");
    if (!text) return std::move(text).take_error();
    // ready_state fails with its own error while the state is not usable, and the body passes that
    // error on.
    auto st = ctx.app.ready_state();
    if (!st) return std::move(st).take_error();
    // Run only by the runner of add_injection, which sets the call's window.
    if (auto r = inject_text(ctx.app, **st, *text, *call_target); !r) {
      return std::move(r).take_error();
    }
    return ordered_json(nullptr);
  });
  // Synchronous: the window is remembered immediately, and the remembered value it returns is
  // dropped from the answer.
  table.add("cache_foreground_window", Sync, [](Context& ctx, const Args&) -> Answer {
    auto st = ctx.app.ready_state();
    if (!st) return std::move(st).take_error();
    if (auto r = cache_foreground_window(**st); !r) return std::move(r).take_error();
    return ordered_json(nullptr);
  });
  register_clipboard(table);
  register_permissions(table);
  register_system(table);
}

void keep_program_arguments(int argc, char** argv) {
  std::lock_guard<std::mutex> lock(arguments_mutex);
  // Skips argv[0] when present and treats a negative argc as 0: argc 3 copies argv[1] and argv[2],
  // while argc 0 copies nothing.
  program_arguments().assign(argv + (argc > 0 ? 1 : 0), argv + std::max(argc, 0));
}

bool advanced_settings_enabled(const std::vector<std::string>& args) {
  bool enabled = false;
  for (const auto& raw : args) {
    // Matching ignores case and surrounding space: " --Advanced-Settings=Yes " becomes
    // "--advanced-settings=yes" and switches the settings on.
    std::string arg = to_lower_ascii(trim(raw));
    if (arg == "--show-advanced-settings" || arg == "--advanced-settings") {
      enabled = true;
      continue;
    }
    auto value = switch_value(arg);
    if (!value) continue;
    // A word outside both lists, such as "maybe", leaves the previous decision. For example,
    // ["--advanced-settings", "--advanced-settings=off"] ends false.
    if (*value == "1" || *value == "true" || *value == "yes" || *value == "on") {
      enabled = true;
    } else if (*value == "0" || *value == "false" || *value == "no" || *value == "off") {
      enabled = false;
    }
  }
  return enabled;
}

Error compose_report_email(const std::string& subject, const std::string& plain_text,
                           const std::optional<std::string>& html_body) {
  // Only the subject and the plain text decide the answer.
  (void)html_body;
  // Checks run in order: a blank subject, then a non-blank body, which gets the platform message,
  // and otherwise an empty body. Every path fails.
  if (trim_view(subject).empty()) return Err("email subject is empty");
  if (!trim_view(plain_text).empty()) {
    return Err("Rich e-mail composition is only supported on Windows");
  }
  return Err("email body is empty");
}

}  // namespace qv::desktop
