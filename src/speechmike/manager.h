// The SpeechMike manager and its listener thread: keeps the device
// connected, takes the button word out of each report and hands the action
// of every newly pressed button to the action callback.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/guarded.h"
#include "core/result.h"
#include "speechmike/device.h"

namespace qv::speechmike {

using Clock = std::chrono::steady_clock;
using Now = std::function<Clock::time_point()>;
using ButtonMap = std::map<std::uint16_t, std::string>;
using ActionMap = std::map<std::string, std::string>;
using ActionCallback = std::function<void(const std::string&)>;
using ConnectionCallback = std::function<void(bool)>;
using DeviceOpener = std::function<Result<std::shared_ptr<SpeechMikeDevice>>(
    std::uint16_t vendor_id, std::uint16_t product_id)>;

void insert_button_name(ButtonMap& map, const std::string& name, std::uint16_t bit);
// SCAN_END 0x0001 … INSTR 0x8000 (bit 0x0040 has no name).
ButtonMap speechmike_button_map();

// The button word of a report: bytes 8-9 of a full report, else its last two
// bytes (low byte first). None for a report shorter than 2 bytes.
std::optional<std::uint16_t> button_word(const Report& report);

// The milliseconds after a connection during which presses are ignored
// (QUILLOVOX_SPEECHMIKE_CONNECT_COOLDOWN_MS, 750 when missing or invalid).
std::uint64_t connect_cooldown_ms();

struct ListenerConfig {
  std::uint16_t vendor_id = 0x0911;
  std::uint16_t product_id = 0x0C1C;
  bool mock_hardware = false;
  std::chrono::milliseconds poll_interval{100};
};

class SpeechMikeManager {
 public:
  // A manager created with a device starts connected (ignore flag set,
  // connected-at now).
  SpeechMikeManager(ButtonMap buttons, std::shared_ptr<SpeechMikeDevice> device,
                    Now now = Clock::now);
  // Stops and joins the listener thread.
  ~SpeechMikeManager();
  SpeechMikeManager(const SpeechMikeManager&) = delete;
  SpeechMikeManager& operator=(const SpeechMikeManager&) = delete;

  const ButtonMap& button_map() const { return buttons_; }
  // The device in the slot, shared; none when there is none (or the lock is
  // poisoned).
  std::shared_ptr<SpeechMikeDevice> device();
  bool has_device();

  void set_actions(ActionMap actions);
  ActionMap actions();
  void set_action_callback(ActionCallback callback);
  void set_connection_callback(ConnectionCallback callback);

  // Starts the listener thread when none runs yet; false when it could not
  // be started. `open` defaults to the system HID layer.
  bool start_listener(const ListenerConfig& config, DeviceOpener open = {});
  bool listener_running();
  // Raises the stop flag, wakes the thread and joins it.
  void stop_listener();

 private:
  friend class ListenerLoop;
  friend void set_speechmike_connected(SpeechMikeManager& manager,
                                       std::shared_ptr<SpeechMikeDevice> device);

  ButtonMap buttons_;
  Now now_;
  Guarded<std::shared_ptr<SpeechMikeDevice>> device_;       // "speechmike device"
  Guarded<ActionMap> actions_;                              // "speechmike actions"
  Guarded<ActionCallback> action_callback_;                 // "speechmike callback"
  Guarded<ConnectionCallback> connection_callback_;         // "speechmike conn callback"
  Guarded<bool> ignore_next_;                               // "speechmike ignore"
  Guarded<std::uint16_t> previous_word_;                    // "speechmike mask"
  Guarded<std::optional<Clock::time_point>> connected_at_;  // "speechmike connected"

  std::mutex thread_mutex_;  // "speechmike thread"
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex wake_mutex_;
  std::condition_variable wake_;
};

// Puts a device into the slot (previous word 0, ignore flag set,
// connected-at now) or empties it. Calls no callback.
void set_speechmike_connected(SpeechMikeManager& manager, std::shared_ptr<SpeechMikeDevice> device);

// The listener's body, one pass at a time; the thread runs `pass` every poll
// interval, tests call it with a fake clock.
class ListenerLoop {
 public:
  ListenerLoop(SpeechMikeManager& manager, ListenerConfig config, DeviceOpener open);
  // Logs the start; in mock-hardware mode reports the connection at once.
  void begin();
  void pass();
  // How long the thread may sleep after a pass: the poll interval while a
  // device is in the slot, else until the next open attempt.
  Clock::duration idle_wait();

 private:
  void connection_step();
  void reading_step();
  void handle_report(const Report& report);

  SpeechMikeManager& m_;
  ListenerConfig config_;
  DeviceOpener open_;
  Clock::time_point next_attempt_;
  bool connected_ = false;
  // The error last logged at warn during the current outage.
  std::optional<std::string> outage_error_;
};

// The SpeechMike part of the application state: the manager (which owns the
// listener thread and its stop flag), the configuration it was built with,
// and in mock-hardware mode the mock device.
struct SpeechMikePart {
  ButtonMap button_map;
  std::uint16_t vendor_id = 0x0911;
  std::uint16_t product_id = 0x0C1C;
  std::shared_ptr<SpeechMikeManager> manager;
  std::shared_ptr<MockSpeechMike> mock;
  // The shared action callback (one debounce table), handed to the modifier
  // listener once the state exists.
  ActionCallback trigger_callback;
};

}  // namespace qv::speechmike
