#include "desktop/injection.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/panic.h"
#include "core/text.h"
#include "desktop/frontmost.h"
#include "settings/keys.h"
#include "shell/shell.h"

namespace qv::desktop {

namespace {

constexpr const char* kAccessibilityRequired =
    "macOS Accessibility permission is required for text injection";
constexpr const char* kInjectionFailedMessage =
    "Transcription disponible dans l'historique et dans le presse-papiers.";
// Longest single wait; longer delays are waited in steps so no duration
// arithmetic can overflow.
constexpr std::uint64_t kWaitStepMs = 3'600'000;

std::optional<std::uint64_t> stored_u64(const settings::Store& store, const char* key) {
  auto v = store.get(key);
  if (!v || !is_non_negative_integer(*v)) return std::nullopt;
  return v->get<std::uint64_t>();
}

std::optional<std::string> stored_text(const settings::Store& store, const char* key) {
  auto v = store.get(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// The restore threads of this process, and when the last paste settles.
// Never destroyed, so a thread still tracked at static destruction cannot
// end the process.
class RestoreThreads {
 public:
  static RestoreThreads& instance() {
    static auto* threads = new RestoreThreads();
    return *threads;
  }

  bool start(RestorePlan plan) {
    std::unique_lock<std::mutex> lock(mutex_);
    reap(lock);
    auto done = std::make_shared<bool>(false);
    const auto since = std::chrono::steady_clock::now();
    const auto round = round_;
    try {
      std::thread t([this, plan = std::move(plan), done, since, round] {
        run_guarded([&] {
          {
            std::unique_lock<std::mutex> l(mutex_);
            wait(l, since, plan.delay_ms, round);
          }
          restore_clipboard_after_injection(plan);
        });
        std::lock_guard<std::mutex> l(mutex_);
        *done = true;
        cv_.notify_all();
      });
      threads_.push_back(Entry{std::move(t), done});
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  // A paste was just sent: its target has `delay_ms` to ask for the text.
  void note_paste(std::uint64_t delay_ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    last_paste_ = std::chrono::steady_clock::now();
    last_paste_delay_ms_ = delay_ms;
  }

  // Waits until the last paste's target has had its delay and every
  // restore has ended, so the clipboard holds the user's text again; the
  // exit cuts this short.
  void wait_settled() {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto round = round_;
    if (last_paste_) wait(lock, *last_paste_, last_paste_delay_ms_, round);
    cv_.wait(lock, [&] {
      return hurried(round) ||
             std::all_of(threads_.begin(), threads_.end(), [](const Entry& e) { return *e.done; });
    });
  }

  // Sleeps `ms`, or less when hurried.
  void pause(std::uint64_t ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    wait(lock, std::chrono::steady_clock::now(), ms, round_);
  }

  // From now on nothing waits: every restore runs at once.
  void leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    leaving_ = true;
    cv_.notify_all();
  }

  void finish_all() {
    std::vector<Entry> all;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++round_;
      all.swap(threads_);
      last_paste_.reset();  // its restore runs now: the paste counts as settled
    }
    cv_.notify_all();
    for (auto& e : all) {
      if (e.thread.joinable()) e.thread.join();
    }
  }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<bool> done;
  };

  // Whether the waits begun in `round` are over early.
  bool hurried(std::uint64_t round) const { return leaving_ || round_ != round; }

  // Sleeps until `ms` after `since`, or less when hurried.
  void wait(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point since,
            std::uint64_t ms, std::uint64_t round) {
    while (!hurried(round)) {
      auto elapsed =
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - since)
                                         .count());
      if (elapsed >= ms) break;
      cv_.wait_for(lock, std::chrono::milliseconds(std::min(ms - elapsed, kWaitStepMs)));
    }
  }

  // Joins the threads that have ended.
  void reap(std::unique_lock<std::mutex>& lock) {
    std::vector<Entry> ended;
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (*it->done) {
        ended.push_back(std::move(*it));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    lock.unlock();
    for (auto& e : ended) e.thread.join();
    lock.lock();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  // Each finish of the restores starts a new round: the waits of earlier
  // rounds end at once.
  std::uint64_t round_ = 0;
  bool leaving_ = false;
  std::vector<Entry> threads_;
  std::optional<std::chrono::steady_clock::time_point> last_paste_;
  std::uint64_t last_paste_delay_ms_ = 0;
};

// The injected texts the last paste left on the selections with nothing to
// put back there: not the user's, so the next injection does not save them.
// Touched on the injection lane only.
struct LeftBehind {
  std::weak_ptr<platform::Clipboard> owner;
  std::optional<std::string> clipboard;
  std::optional<std::string> primary;
};
LeftBehind left_behind;

// The user's text of a selection: none when it cannot be read or holds
// what the last paste left there.
std::optional<std::string> users_text(Result<std::string> read,
                                      const std::optional<std::string>& left,
                                      const std::shared_ptr<platform::Clipboard>& clipboard) {
  if (!read || (left == *read && left_behind.owner.lock() == clipboard)) return std::nullopt;
  return std::move(*read);
}

}  // namespace

settings::AdvancedSettings load_advanced_settings(const settings::Store* store) {
  settings::AdvancedSettings s;
  if (store == nullptr) return s;
  if (auto v = stored_u64(*store, settings::keys::kAdvancedPasteDelayMs)) s.paste_delay_ms = *v;
  if (auto v = stored_u64(*store, settings::keys::kAdvancedInsertDelayMs)) s.insert_delay_ms = *v;
  if (auto v = stored_u64(*store, settings::keys::kAdvancedCopyDelayMs)) s.copy_delay_ms = *v;
  if (auto v = stored_text(*store, settings::keys::kAdvancedPasteShortcut))
    s.paste_shortcut = normalize_paste_shortcut(*v);
  if (auto v = stored_text(*store, settings::keys::kAdvancedInjectMethod))
    s.inject_method = normalize_inject_method(*v);
  return s;
}

settings::AdvancedSettings load_advanced_settings(state::App& app) {
  auto store = app.store();
  return load_advanced_settings(store ? store->get() : nullptr);
}

std::string normalize_paste_shortcut(const std::string& text) {
  std::string t = to_lower_ascii(trim(text));
  if (t.empty() || t == "ctrl_v" || t == "ctrl+v" || t == "ctrlv" || t == "paste") return "ctrl_v";
  if (t == "cmd_v" || t == "cmd+v" || t == "cmdv" || t == "command_v" || t == "command+v")
    return "cmd_v";
  if (t == "shift_insert" || t == "shift+insert" || t == "shiftinsert") return "shift_insert";
  if (t == "wm_paste" || t == "wm-paste" || t == "wmpaste" || t == "wm") return "wm_paste";
  return "cmd_v";
}

std::string normalize_inject_method(const std::string& text) {
  std::string t = to_lower_ascii(trim(text));
  if (t == "clipboard" || t == "paste") return "clipboard";
  return "auto";
}

Result<void> send_command_keystroke(platform::Desktop& desktop, const std::string& letter) {
  std::string key = to_lower_ascii(trim(letter));
  platform::Chord chord;
  if (key == "c") {
    chord = platform::Chord::CtrlC;
  } else if (key == "v") {
    chord = platform::Chord::CtrlV;
  } else {
    return Err(fmt::format("Unsupported macOS Command keystroke '{}'", key));
  }
  if (auto r = desktop.send_chord(chord); !r) {
    log::warn("app_lib", "Keystroke Ctrl+{} not sent: {}", key, r.error());
    return Err(fmt::format("Failed to create macOS Command+{} keyboard events", key));
  }
  return Ok();
}

void emit_injection_failed(state::App& app, const std::string& reason) {
  json payload{
      {"message", kInjectionFailedMessage}, {"reason", reason}, {"state", "injection_failed"}};
  app.emit_all("injection_failed", payload);
  app.emit_to(shell::kBadgeWindow, "injection_failed", payload);
  app.emit_to(shell::kMainWindow, "injection_failed", payload);
}

void sleep_ms(std::uint64_t ms) {
  RestoreThreads::instance().pause(ms);
}

namespace {

Result<void> inject_on_lane(state::App& app, state::AppState& state, const std::string& text) {
  if (state.mock_hardware) {
    auto outcome = state.text_holder->take_text(text);
    if (!outcome.accepted) {
      if (!outcome.message) return Err("text injection not supported");
      return Err("injection failed: " + *outcome.message);
    }
  } else {
    platform::Desktop& desktop = desktop_of(state);
    if (!desktop.accessibility_trusted()) {
      emit_injection_failed(app, kAccessibilityRequired);
      return Err(kAccessibilityRequired);
    }
    wait_for_last_paste();
    if (auto r = reactivate_frontmost_app(state); !r) return r;

    // Shift+Insert makes terminals paste PRIMARY, so that paste puts the
    // text there as well and restores it under the same condition.
    bool shift_insert = load_advanced_settings(app).paste_shortcut == "shift_insert";
    auto& clipboard = *state.clipboard;
    std::optional<std::string> saved =
        users_text(clipboard.get_text(), left_behind.clipboard, state.clipboard);
    std::optional<std::string> saved_primary;
    if (shift_insert) {
      saved_primary =
          users_text(clipboard.get_primary_text(), left_behind.primary, state.clipboard);
    }
    if (auto r = clipboard.set_text(text); !r) return r;
    if (shift_insert) {
      if (auto r = clipboard.set_primary_text(text); !r) return r;
    }

    sleep_ms(load_advanced_settings(app).paste_delay_ms);

    Result<void> sent = Ok();
    if (shift_insert) {
      if (auto r = desktop.send_chord(platform::Chord::ShiftInsert); !r) {
        log::warn("app_lib", "Keystroke Shift+Insert not sent: {}", r.error());
        sent = Err("Failed to create Shift+Insert keyboard events");
      }
    } else {
      sent = send_command_keystroke(desktop, "v");
    }
    if (!sent) {
      emit_injection_failed(app, sent.error());
      return sent;
    }

    const std::uint64_t insert_delay_ms = load_advanced_settings(app).insert_delay_ms;
    RestoreThreads::instance().note_paste(insert_delay_ms);
    bool restores_clipboard = saved.has_value();
    bool restores_primary = saved_primary.has_value();
    if (saved || saved_primary) {
      RestorePlan plan;
      plan.clipboard = state.clipboard;
      plan.injected = text;
      plan.saved_clipboard = std::move(saved);
      plan.saved_primary = std::move(saved_primary);
      plan.delay_ms = insert_delay_ms;
      // Not started: no restore, no message.
      if (!start_clipboard_restore(std::move(plan))) restores_clipboard = restores_primary = false;
    }
    left_behind.owner = state.clipboard;
    left_behind.clipboard = restores_clipboard ? std::nullopt : std::optional(text);
    if (shift_insert) left_behind.primary = restores_primary ? std::nullopt : std::optional(text);
  }
  app.emit_all("text_injected", json(text));
  return Ok();
}

}  // namespace

SerialLane& injection_lane() {
  static auto* lane = new SerialLane();  // stopped at exit, never destroyed
  return *lane;
}

Result<void> inject_text(state::App& app, state::AppState& state, const std::string& text) {
  return injection_lane().run([&] { return inject_on_lane(app, state, text); });
}

void wait_for_last_paste() {
  RestoreThreads::instance().wait_settled();
}

bool start_clipboard_restore(RestorePlan plan) {
  return RestoreThreads::instance().start(std::move(plan));
}

void restore_clipboard_after_injection(const RestorePlan& plan) {
  platform::Clipboard& clipboard = *plan.clipboard;
  if (plan.saved_clipboard) {
    auto current = clipboard.get_text();
    if (!current) {
      log::warn(log::kCommandsTarget, "Clipboard restore skipped: clipboard unavailable ({})",
                current.error());
    } else if (*current == plan.injected) {
      if (auto r = clipboard.set_text(*plan.saved_clipboard); !r) {
        log::warn(log::kCommandsTarget, "Clipboard restore failed after injection: {}", r.error());
      } else {
        log::debug(log::kCommandsTarget, "Clipboard restored after successful conditional check");
      }
    } else {
      log::debug(log::kCommandsTarget,
                 "Skipped clipboard restore because clipboard changed after injection");
    }
  }
  if (plan.saved_primary) {
    auto current = clipboard.get_primary_text();
    if (!current) {
      log::warn(log::kCommandsTarget, "Primary selection restore skipped: {}", current.error());
    } else if (*current == plan.injected) {
      if (auto r = clipboard.set_primary_text(*plan.saved_primary); !r) {
        log::warn(log::kCommandsTarget, "Primary selection restore failed after injection: {}",
                  r.error());
      } else {
        log::debug(log::kCommandsTarget,
                   "Primary selection restored after successful conditional check");
      }
    } else {
      log::debug(log::kCommandsTarget,
                 "Skipped primary selection restore because it changed after injection");
    }
  }
}

void finish_clipboard_restores() {
  RestoreThreads::instance().finish_all();
}

void finish_injections() {
  auto& restores = RestoreThreads::instance();
  restores.leave();
  injection_lane().stop();
  restores.finish_all();
}

}  // namespace qv::desktop
