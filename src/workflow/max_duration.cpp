/*
 * One thread, started on first use, serves a vector of deadline timers. arm adds a timer and wakes
 * the thread, and cancel removes a workflow's timers. The loop moves due timers out and spawns
 * max_duration_stop for each on the task runner, then sleeps on the condition variable until the
 * earliest deadline or the next notification. offset_ shifts the timers' clock forward for tests.
 * The service is a function-local static whose destructor calls stop, which clears the timers and
 * joins the thread.
 */
#include "workflow/max_duration.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/panic.h"
#include "core/tasks.h"
#include "settings/readers.h"
#include "state/app_state.h"
#include "workflow/dual.h"
#include "workflow/session.h"
#include "workflow/voice.h"

namespace qv::workflow {

namespace {

using Clock = std::chrono::steady_clock;

class TimerService {
 public:
  ~TimerService() { stop(); }

  void arm(state::App& app, std::string workflow_id, std::chrono::seconds after) {
    std::lock_guard lock(mutex_);
    // A thread is started on the first arm or after a stop. stopping_ is reset so that the new
    // loop does not exit at once.
    if (!thread_.joinable()) {
      stopping_ = false;
      try {
        thread_ = std::thread([this] {
          pthread_setname_np(pthread_self(), "qv-max-duration");
          run_guarded([this] { loop(); });
        });
      } catch (const std::system_error&) {
        // When the thread cannot start, the timer is not added, so it is never left armed with
        // nobody to serve it.
        return;  // no timer for this recording
      }
    }
    // The deadline is taken on the shifted clock. With an offset of 5 s, a 30 s timer is due at
    // real time plus 35 s on that clock, so it still fires 30 real seconds later.
    timers_.push_back({now_locked() + after, &app, std::move(workflow_id)});
    cv_.notify_all();
  }

  void cancel(const std::string& workflow_id) {
    std::lock_guard lock(mutex_);
    // Removes every timer of that id; an unknown id changes nothing.
    std::erase_if(timers_, [&](const Timer& t) { return t.workflow_id == workflow_id; });
    cv_.notify_all();
  }

  void stop() {
    std::thread thread;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      timers_.clear();
      // The thread is taken out under the lock but joined outside it, because the loop needs the
      // mutex to see stopping_ and return.
      thread = std::move(thread_);
      cv_.notify_all();
    }
    if (thread.joinable()) thread.join();
  }

  std::size_t armed() {
    std::lock_guard lock(mutex_);
    return timers_.size();
  }

  void advance(Clock::duration by) {
    std::lock_guard lock(mutex_);
    offset_ += by;
    cv_.notify_all();
  }

 private:
  struct Timer {
    Clock::time_point due;  // on the timers' clock
    state::App* app;
    std::string workflow_id;
  };

  Clock::time_point now_locked() const { return Clock::now() + offset_; }

  void loop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      std::vector<Timer> due;
      const auto now = now_locked();
      std::erase_if(timers_, [&](Timer& t) {
        if (t.due > now) return false;
        due.push_back(std::move(t));
        return true;
      });
      if (!due.empty()) {
        // The stop tasks are spawned with the mutex released. A stop calls
        // cancel_max_duration_timer, which locks this same mutex.
        lock.unlock();
        for (auto& t : due) {
          TaskRunner::global().spawn(
              [app = t.app, id = t.workflow_id] { max_duration_stop(*app, id); });
        }
        lock.lock();
        // The scan repeats at once, since more timers may have come due while the lock was
        // released.
        continue;
      }
      if (timers_.empty()) {
        // With no timers, the loop sleeps until an arm, cancel, stop or advance notifies it.
        cv_.wait(lock);
      } else {
        auto next = timers_.front().due;
        for (const auto& t : timers_) next = std::min(next, t.due);
        // Subtracting the offset turns the shifted deadline back into real clock time. With an
        // offset of 10 s, a timer due 30 s ahead on the shifted clock waits 20 real seconds. Early
        // wakes simply scan again.
        cv_.wait_until(lock, next - offset_);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::thread thread_;
  bool stopping_ = false;
  Clock::duration offset_{0};
  std::vector<Timer> timers_;
};

TimerService& timers() {
  static TimerService service;
  return service;
}

}  // namespace

std::uint64_t read_recording_max_seconds(state::App& app) {
  auto store = app.store();
  // Without a store, nullptr is passed and the settings reader supplies its value.
  return settings::read_recording_max_seconds(store ? store->get() : nullptr);
}

void spawn_max_duration_timer(state::App& app, const std::optional<std::string>& workflow_id,
                              std::uint64_t seconds) {
  if (!workflow_id || seconds == 0) return;
  // Lengths beyond any recording are capped rather than overflowing the clock.
  constexpr std::uint64_t kMaxSeconds = 100ULL * 365 * 24 * 3600;
  timers().arm(app, *workflow_id,
               std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kMaxSeconds))));
}

void cancel_max_duration_timer(const std::string& workflow_id) {
  timers().cancel(workflow_id);
}

void max_duration_stop(state::App& app, const std::string& workflow_id) {
  auto st = app.state();
  if (!st) return;
  auto claim = claim_session_of(*st, workflow_id);
  // Without a claim, the recording has already ended or belongs to another workflow, and the
  // expiry does nothing.
  if (!claim) return;
  const std::string mode = claim->session->mode;
  log::info(log::kCommandsTarget,
            "Recording max duration reached; stopping (mode={}, workflow_id={})", mode,
            workflow_id);
  // Mode "voice" goes to the voice stop. Any other mode, "dual" included, goes to the dual stop
  // with the session's profile id.
  if (mode == "voice") {
    log::info(log::kCommandsTarget, "Voice transcription stop requested");
    (void)run_voice_stop(app, *st, *claim);
  } else {
    (void)run_dual_stop(app, *st, *claim, claim->session->profile_id);
  }
}

void stop_max_duration_timers() {
  timers().stop();
}

std::size_t armed_max_duration_timers() {
  return timers().armed();
}

// Only the timers' clock moves; the waiting thread is woken to rescan against the new offset.
void advance_max_duration_clock(std::chrono::milliseconds by) {
  timers().advance(by);
}

}  // namespace qv::workflow
