/*
 * Turns SpeechMike input reports into named action callbacks and keeps the device connected from a
 * background listener thread. SpeechMikeManager holds the device, action map, callbacks and
 * edge-detection state, each behind its own lock. start_listener runs a ListenerLoop whose pass
 * first opens or announces the device (connection_step) and then reads one report (reading_step).
 * A read error marks the device disconnected, reading_step clears it, and the next connection_step
 * reports the loss and retries every 2 s. handle_report fires callbacks only for bits that rise
 * between reports, after skipping the first report and a cooldown following each connect.
 */
#include "speechmike/manager.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "core/env.h"
#include "core/log.h"
#include "core/panic.h"
#include "core/text.h"

namespace qv::speechmike {

namespace {

constexpr const char* kManagerTarget = "app_lib::speechmike";
constexpr auto kReopenInterval = std::chrono::seconds(2);
constexpr std::uint64_t kDefaultCooldownMs = 750;

std::string bytes_list(const Report& report) {
  std::vector<int> values(report.begin(), report.end());
  return fmt::format("[{}]", fmt::join(values, ", "));
}

void trace_debug(const std::string& line) {
  log::debug(kManagerTarget, "{}", line);
  append_hid_trace(line);
}

}  // namespace

void insert_button_name(ButtonMap& map, const std::string& name, std::uint16_t bit) {
  // A later name for the same bit replaces the earlier one.
  map[bit] = name;
}

ButtonMap speechmike_button_map() {
  ButtonMap map;
  // Bit 0x0040 has no name, so a rise there fires nothing.
  for (auto [name, bit] :
       {std::pair{"SCAN_END", 0x0001}, std::pair{"F1", 0x0002}, std::pair{"F2", 0x0004},
        std::pair{"F3", 0x0008}, std::pair{"F4", 0x0010}, std::pair{"COMMAND", 0x0020},
        std::pair{"SCAN_SUCCESS", 0x0080}, std::pair{"REC", 0x0100}, std::pair{"STOP", 0x0200},
        std::pair{"PLAY", 0x0400}, std::pair{"FORWARD", 0x0800}, std::pair{"REWIND", 0x1000},
        std::pair{"EOL_PRIO", 0x2000}, std::pair{"INS_OVR", 0x4000}, std::pair{"INSTR", 0x8000}}) {
    insert_button_name(map, name, static_cast<std::uint16_t>(bit));
  }
  return map;
}

std::optional<std::uint16_t> button_word(const Report& report) {
  std::size_t n = report.size();
  if (n < 2) return std::nullopt;
  // Reports of ten or more bytes read bytes 8 and 9, low byte first. Shorter ones use their last
  // two bytes: [0x05, 0x00, 0x01] gives 0x0100.
  if (n >= 10) return static_cast<std::uint16_t>(report[8] | (report[9] << 8));
  return static_cast<std::uint16_t>(report[n - 2] | (report[n - 1] << 8));
}

std::uint64_t connect_cooldown_ms() {
  auto raw = env_raw("QUILLOVOX_SPEECHMIKE_CONNECT_COOLDOWN_MS");
  if (!raw) return kDefaultCooldownMs;
  // An unset or unparsable value falls back to 750 ms; surrounding whitespace is trimmed first.
  return parse_u64(trim(*raw)).value_or(kDefaultCooldownMs);
}

SpeechMikeManager::SpeechMikeManager(ButtonMap buttons, std::shared_ptr<SpeechMikeDevice> device,
                                     Now now)
    : buttons_(std::move(buttons)), now_(std::move(now)) {
  // Goes through the same path as a reconnect, so the first-report skip and the cooldown also
  // apply to a device given here.
  if (device) set_speechmike_connected(*this, std::move(device));
}

SpeechMikeManager::~SpeechMikeManager() {
  stop_listener();
}

std::shared_ptr<SpeechMikeDevice> SpeechMikeManager::device() {
  auto g = device_.lock();
  if (g.poisoned()) return nullptr;
  return *g;
}

bool SpeechMikeManager::has_device() {
  return device() != nullptr;
}

void SpeechMikeManager::set_actions(ActionMap actions) {
  *actions_.lock() = std::move(actions);
}
ActionMap SpeechMikeManager::actions() {
  return *actions_.lock();
}
void SpeechMikeManager::set_action_callback(ActionCallback callback) {
  *action_callback_.lock() = std::move(callback);
}
void SpeechMikeManager::set_connection_callback(ConnectionCallback callback) {
  *connection_callback_.lock() = std::move(callback);
}

void set_speechmike_connected(SpeechMikeManager& m, std::shared_ptr<SpeechMikeDevice> device) {
  bool present = static_cast<bool>(device);
  *m.device_.lock() = std::move(device);
  // A new device resets the edge state: its first report only seeds previous_word_, and the
  // connect time starts the cooldown. Clearing the device also clears the time, which ends any
  // cooldown.
  if (present) {
    *m.previous_word_.lock() = 0;
    *m.ignore_next_.lock() = true;
    *m.connected_at_.lock() = m.now_();
  } else {
    *m.connected_at_.lock() = std::nullopt;
  }
}

bool SpeechMikeManager::start_listener(const ListenerConfig& config, DeviceOpener open) {
  std::lock_guard<std::mutex> lock(thread_mutex_);
  // A second start while the thread runs is a no-op that reports success; its config and opener
  // are ignored.
  if (thread_.joinable()) return true;
  if (!open) {
    open = [](std::uint16_t vid, std::uint16_t pid) { return open_speechmike_device(vid, pid); };
  }
  // Reset before the thread starts, so an earlier stop does not end the new loop at once.
  stop_.store(false);
  try {
    thread_ = std::thread([this, config, open = std::move(open)] {
      run_guarded([&] {
        ListenerLoop loop(*this, config, open);
        loop.begin();
        while (!stop_.load()) {
          loop.pass();
          std::unique_lock<std::mutex> wait_lock(wake_mutex_);
          // Sleeps for idle_wait but wakes early when stop_listener sets stop_ and notifies.
          wake_.wait_for(wait_lock, loop.idle_wait(), [&] { return stop_.load(); });
        }
        log::info(kManagerTarget, "SpeechMike listener thread stopped");
      });
    });
  } catch (const std::system_error&) {
    // If the thread cannot be created, this returns false and no thread is running.
    return false;
  }
  return true;
}

bool SpeechMikeManager::listener_running() {
  std::lock_guard<std::mutex> lock(thread_mutex_);
  return thread_.joinable();
}

void SpeechMikeManager::stop_listener() {
  std::lock_guard<std::mutex> lock(thread_mutex_);
  if (!thread_.joinable()) return;
  {
    // Setting stop_ under wake_mutex_ means the thread either sees it in its wait predicate or is
    // already waiting and gets the notify. join then waits for the current pass to finish.
    std::lock_guard<std::mutex> wait_lock(wake_mutex_);
    stop_.store(true);
  }
  wake_.notify_all();
  thread_.join();
}

ListenerLoop::ListenerLoop(SpeechMikeManager& manager, ListenerConfig config, DeviceOpener open)
    : m_(manager), config_(config), open_(std::move(open)), next_attempt_(manager.now_()) {}

void ListenerLoop::begin() {
  log::info(kManagerTarget, "SpeechMike listener thread started");
  next_attempt_ = m_.now_();
  connected_ = false;
  // In mock mode the connection is announced once at start, and only if a connection callback is
  // already set.
  if (config_.mock_hardware) {
    auto cb = m_.connection_callback_.lock();
    if (*cb) {
      (*cb)(true);
      connected_ = true;
    }
  }
}

void ListenerLoop::pass() {
  connection_step();
  reading_step();
}

void ListenerLoop::connection_step() {
  auto call_connection = [&](bool flag) {
    auto cb = m_.connection_callback_.lock();
    if (*cb) (*cb)(flag);
  };
  // A device already held is announced only on the transition; nothing is reopened.
  if (m_.device()) {
    if (!connected_) {
      call_connection(true);
      log::info(kManagerTarget, "SpeechMike device connected.");
    }
    connected_ = true;
    return;
  }
  if (connected_) {
    call_connection(false);
    log::info(kManagerTarget, "SpeechMike device disconnected.");
  }
  connected_ = false;
  if (config_.mock_hardware) return;
  auto now = m_.now_();
  // Opens are throttled to one per kReopenInterval. next_attempt_ starts at the current time, so
  // the first pass tries at once.
  if (next_attempt_ > now) return;
  auto opened = open_(config_.vendor_id, config_.product_id);
  if (opened) {
    set_speechmike_connected(m_, std::move(*opened));
    call_connection(true);
    log::info(kManagerTarget, "SpeechMike device connected.");
    connected_ = true;
    outage_error_.reset();
  } else {
    // A machine without the device fails here every 2 s all day: warn once
    // per outage and when the error changes, keep the repeats for debugging.
    auto level = outage_error_ == opened.error() ? log::Level::Debug : log::Level::Warn;
    outage_error_ = opened.error();
    if (log::enabled(level)) {
      log::write(level, kManagerTarget,
                 fmt::format("SpeechMike device unavailable ({}); retrying soon",
                             kDeviceUnavailableDebug));
    }
  }
  // Set after both success and failure, so a device lost just after connecting waits 2 s before
  // the next open.
  next_attempt_ = now + kReopenInterval;
}

Clock::duration ListenerLoop::idle_wait() {
  if (config_.mock_hardware || m_.device()) return config_.poll_interval;
  // Without a device, the loop sleeps until the next open attempt but never less than the poll
  // interval. Example: an attempt due in 1.5 s with a 10 ms poll sleeps 1.5 s.
  return std::max<Clock::duration>(next_attempt_ - m_.now_(), config_.poll_interval);
}

void ListenerLoop::reading_step() {
  auto device = m_.device();
  if (!device) return;
  // A device that reported an error is dropped here; connection_step reports the loss on the next
  // pass.
  if (!device->is_connected()) {
    set_speechmike_connected(m_, nullptr);
    return;
  }
  if (auto report = device->read_report()) handle_report(*report);
}

void ListenerLoop::handle_report(const Report& report) {
  bool tracing = hid_trace_enabled();
  if (tracing)
    trace_debug(fmt::format("SpeechMike report (len={}): {}", report.size(), bytes_list(report)));
  auto word = button_word(report);
  if (!word) {
    if (tracing) {
      trace_debug(fmt::format("SpeechMike report too short (len={}): {}", report.size(),
                              bytes_list(report)));
    }
    return;
  }
  {
    // The first report after a connect only records the current buttons, so buttons held while
    // plugging in do not fire.
    auto ignore = m_.ignore_next_.lock();
    if (*ignore) {
      *ignore = false;
      *m_.previous_word_.lock() = *word;
      return;
    }
  }
  {
    std::optional<Clock::time_point> at = *m_.connected_at_.lock();
    // The cooldown length is read from the environment on each report; reports inside the window
    // update the word without firing.
    if (at && m_.now_() - *at < std::chrono::milliseconds(connect_cooldown_ms())) {
      *m_.previous_word_.lock() = *word;
      return;
    }
  }
  auto previous = m_.previous_word_.lock();
  std::uint16_t before = std::exchange(*previous, *word);
  // Repeated identical reports, such as a held button, fire nothing.
  if (before == *word) return;
  ActionMap actions = m_.actions();
  for (const auto& [bit, name] : m_.buttons_) {
    // Only bits that go from 0 to 1 fire: before 0x0100 and word 0x0300 fire STOP alone, and a
    // release fires nothing.
    if ((*word & bit) == 0 || (before & bit) != 0) continue;
    auto it = actions.find(name);
    if (it == actions.end()) {
      if (tracing) trace_debug(fmt::format("SpeechMike button {} pressed without mapping", name));
      continue;
    }
    // The callback lock is taken per button and held while the callback runs; previous_word_ stays
    // locked for the whole loop.
    auto cb = m_.action_callback_.lock();
    if (!*cb) continue;
    log::debug(kManagerTarget, "SpeechMike action {} -> {}", name, it->second);
    (*cb)(std::string(it->second));
  }
}

}  // namespace qv::speechmike
