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
  using Clock = std::chrono::steady_clock;

  static RestoreThreads& instance() {
    static auto* threads = new RestoreThreads();
    return *threads;
  }

  bool start(RestorePlan plan) {
    std::unique_lock<std::mutex> lock(mutex_);
    reap(lock);
    auto done = std::make_shared<bool>(false);
    const auto since = Clock::now();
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
    last_paste_ = Clock::now();
    last_paste_delay_ms_ = delay_ms;
  }

  // Waits until the last paste's target has had its delay and every
  // restore has ended, so the clipboard holds the user's text again; the
  // exit cuts this short.
  void wait_settled() {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto round = round_;
    if (last_paste_) wait(lock, *last_paste_, last_paste_delay_ms_, round);
    wait_restores(lock, round);
  }

  // Sleeps `ms`, or less when hurried.
  void pause(std::uint64_t ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    wait(lock, Clock::now(), ms, round_);
  }

  // From `deadline` on nothing waits: every delay still running ends then.
  void leave_by(Clock::time_point deadline) {
    std::lock_guard<std::mutex> lock(mutex_);
    leave_by_ = deadline;
    cv_.notify_all();
  }

  // Waits until every restore has run, each after its delay (the deadline
  // of `leave_by` ends the delays), and joins their threads.
  void join_all() {
    std::vector<Entry> all;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wait_restores(lock, round_);
      all.swap(threads_);
    }
    for (auto& e : all) e.thread.join();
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
  bool hurried(std::uint64_t round) const {
    return round_ != round || (leave_by_ && Clock::now() >= *leave_by_);
  }

  // Waits on the condition until `until`, or less when the exit's deadline
  // comes first.
  void wait_until(std::unique_lock<std::mutex>& lock, Clock::time_point until) {
    if (leave_by_ && *leave_by_ < until) until = *leave_by_;
    cv_.wait_until(lock, until);
  }

  // Sleeps until `ms` after `since`, or less when hurried.
  void wait(std::unique_lock<std::mutex>& lock, Clock::time_point since, std::uint64_t ms,
            std::uint64_t round) {
    while (!hurried(round)) {
      auto elapsed = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
      if (elapsed >= ms) break;
      wait_until(lock,
                 Clock::now() + std::chrono::milliseconds(std::min(ms - elapsed, kWaitStepMs)));
    }
  }

  // Waits until every restore thread has ended, or less when hurried.
  void wait_restores(std::unique_lock<std::mutex>& lock, std::uint64_t round) {
    while (!hurried(round) &&
           !std::all_of(threads_.begin(), threads_.end(), [](const Entry& e) { return *e.done; })) {
      wait_until(lock, Clock::now() + std::chrono::milliseconds(kWaitStepMs));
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
  // Set at exit: the moment from which nothing waits any more.
  std::optional<Clock::time_point> leave_by_;
  std::vector<Entry> threads_;
  std::optional<Clock::time_point> last_paste_;
  std::uint64_t last_paste_delay_ms_ = 0;
};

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

Result<void> inject_on_lane(state::App& app, state::AppState& state, const std::string& text,
                            const PasteTarget& target) {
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
    if (auto r = reactivate_window(state, target); !r) return r;

    // Shift+Insert makes terminals paste PRIMARY, so that paste puts the
    // text there as well and restores it under the same condition.
    bool shift_insert = load_advanced_settings(app).paste_shortcut == "shift_insert";
    auto& clipboard = *state.clipboard;
    // Whatever text a selection holds is saved; one that cannot be read
    // (an empty clipboard) leaves nothing to restore.
    std::optional<std::string> saved;
    if (auto r = clipboard.get_text(); r) saved = std::move(*r);
    std::optional<std::string> saved_primary;
    if (shift_insert) {
      if (auto r = clipboard.get_primary_text(); r) saved_primary = std::move(*r);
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
    if (saved || saved_primary) {
      RestorePlan plan;
      plan.clipboard = state.clipboard;
      plan.injected = text;
      plan.saved_clipboard = std::move(saved);
      plan.saved_primary = std::move(saved_primary);
      plan.delay_ms = insert_delay_ms;
      // Not started: no restore, no message.
      (void)start_clipboard_restore(std::move(plan));
    }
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
  return inject_text(app, state, text, remembered_window(state));
}

Result<void> inject_text(state::App& app, state::AppState& state, const std::string& text,
                         const PasteTarget& target) {
  return injection_lane().run([&] { return inject_on_lane(app, state, text, target); });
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

void finish_injections(std::chrono::steady_clock::time_point deadline) {
  auto& restores = RestoreThreads::instance();
  // The paste under way keeps its delays, so its target gets the injected
  // text and the restore comes after; past the deadline nothing waits.
  restores.leave_by(deadline);
  injection_lane().stop();
  restores.join_all();
}

}  // namespace qv::desktop
