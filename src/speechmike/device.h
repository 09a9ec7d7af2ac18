// The SpeechMike: a USB dictation microphone whose buttons and record LED are
// reached over HID. The real device goes through a `HidApi` seam (hidapi's
// hidraw backend in the product, a scripted fake in tests); the mock device
// serves the mock-hardware mode.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/guarded.h"
#include "core/result.h"

namespace qv::speechmike {

using Report = std::vector<std::uint8_t>;

// The texts of the device errors (`SpeechMikeError`): an open failure is
// always "device unavailable" (debug form DeviceUnavailable).
inline constexpr const char* kDeviceUnavailable = "device unavailable";
inline constexpr const char* kDeviceUnavailableDebug = "DeviceUnavailable";
std::string led_failed_text(const std::string& detail);

class SpeechMikeDevice {
 public:
  virtual ~SpeechMikeDevice() = default;
  // One input report, or none.
  virtual std::optional<Report> read_report() = 0;
  // The error is the text of LedFailed.
  virtual Result<void> set_led(bool on) = 0;
  virtual bool is_connected() = 0;
};

// What the enumeration tells of one HID interface.
struct HidDeviceInfo {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint16_t usage_page = 0;
  std::uint16_t usage = 0;
  int interface_number = -1;
  std::string path;
  std::optional<std::string> product;
  std::optional<std::string> manufacturer;
};

// One open HID interface.
class HidHandle {
 public:
  virtual ~HidHandle() = default;
  // Bytes read (0 on timeout) or -1 on error.
  virtual int read_timeout(std::uint8_t* buffer, std::size_t length, int timeout_ms) = 0;
  // Bytes written or -1 on error.
  virtual int write(const std::uint8_t* data, std::size_t length) = 0;
  // The text of the last error of this handle.
  virtual std::string error() = 0;
};

// A HID node of the system as a directory listing tells it, without
// opening or enumerating anything.
struct HidNode {
  std::string name;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  bool operator==(const HidNode&) const = default;
};

// The HID access layer.
class HidApi {
 public:
  virtual ~HidApi() = default;
  // The HID nodes present, cheaply; none when this layer cannot tell (then
  // every open enumerates).
  virtual std::optional<std::vector<HidNode>> list_nodes() { return std::nullopt; }
  // Initialises the layer (once per process; later calls succeed at once).
  virtual Result<void> init() = 0;
  // Every HID interface of the system.
  virtual Result<std::vector<HidDeviceInfo>> enumerate() = 0;
  virtual std::unique_ptr<HidHandle> open_path(const std::string& path) = 0;

  // The nodes seen by the last open that found nothing (guarded by the
  // open's lock): while they stay the same and none is the configured
  // device, the next open fails without enumerating and probing them again.
  std::optional<std::vector<HidNode>> nodes_at_last_failure;
};

// hidapi through its hidraw backend.
HidApi& system_hidapi();

// The LED output report (report id 0, 10 bytes).
Report led_report(bool on);
// The two reports a mock press queues: the mask (bytes 8 and 9, low byte
// first), then all buttons released.
std::vector<Report> mock_press_reports(std::uint16_t mask);

class HidSpeechMike : public SpeechMikeDevice {
 public:
  // `led_allowed`: the LED report is written only to the configured vendor's
  // device; another vendor's interface has another report layout.
  HidSpeechMike(std::unique_ptr<HidHandle> handle, bool led_allowed);
  std::optional<Report> read_report() override;
  Result<void> set_led(bool on) override;
  bool is_connected() override { return connected_.load(); }

 private:
  Guarded<std::unique_ptr<HidHandle>> handle_;
  std::atomic<bool> connected_{true};
  bool led_allowed_;
};

class MockSpeechMike : public SpeechMikeDevice {
 public:
  std::optional<Report> read_report() override;
  Result<void> set_led(bool on) override;
  bool is_connected() override { return true; }

  void push_mock_report(Report report);
  bool led() const { return led_.load(); }

 private:
  Guarded<std::deque<Report>> queue_;  // "speechmike queue"
  std::atomic<bool> led_{false};
};

// Finds the best HID interface (by score and probe) and opens it. The error
// is always "device unavailable".
Result<std::shared_ptr<SpeechMikeDevice>> open_speechmike_device(HidApi& api,
                                                                 std::uint16_t vendor_id,
                                                                 std::uint16_t product_id);
Result<std::shared_ptr<SpeechMikeDevice>> open_speechmike_device(std::uint16_t vendor_id,
                                                                 std::uint16_t product_id);

// QUILLOVOX_HID_TRACE.
bool hid_trace_enabled();
// Appends one line to the trace file when tracing is on; failures are ignored.
void append_hid_trace(const std::string& line);
// The trace file ("/tmp/quillovox-hid.log" unless a test points it elsewhere).
void set_hid_trace_path_for_tests(std::optional<std::string> path);

}  // namespace qv::speechmike
