/*
 * Implements the real HID and mock SpeechMike devices and the routine that picks which HID
 * interface to open. open_speechmike_device first lists nodes cheaply and enumerates only when
 * that list may have changed. It then probes each interface with probe_candidate and keeps the
 * highest score, wrapping the winner's handle in an HidSpeechMike. HidSpeechMike marks itself
 * disconnected on a read or write error, which the manager's listener uses to drop the device and
 * later reopen it. An optional trace file, shared under a mutex, records device lists, candidates
 * and the choice.
 */
#include "speechmike/device.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>

#include "core/env.h"
#include "core/log.h"

namespace qv::speechmike {

namespace {

constexpr const char* kDeviceTarget = "app_lib::speechmike::real_device";
// Reads allocate this many bytes and shrink the buffer to what came back.
constexpr std::size_t kReportBuffer = 64;
// Probe reads wait only 1 ms, so an interface that sends nothing gets no read bonus rather than
// stalling the scan.
constexpr int kProbeTimeoutMs = 1;
constexpr int kReadTimeoutMs = 10;

// Guards both the trace path and each append, so lines from different threads do not interleave.
std::mutex g_trace_mutex;
std::optional<std::string> g_trace_path;

// read_len keeps the probe's read length for the trace lines. handle stays open and becomes the
// device if this candidate wins.
struct Candidate {
  HidDeviceInfo info;
  std::unique_ptr<HidHandle> handle;
  int read_len = 0;
  int score = 0;
};

}  // namespace

std::string led_failed_text(const std::string& detail) {
  return "led update failed: " + detail;
}

// Ten zeroed bytes with fixed values at bytes 1 and 7; only byte 7 differs between on and off.
Report led_report(bool on) {
  Report r(10, 0x00);
  r[1] = 0x02;
  r[7] = on ? 0x0C : 0x00;
  return r;
}

// Example: mask 0x0300 puts 0x00 in byte 8 and 0x03 in byte 9, which button_word in the manager
// reads back as 0x0300.
std::vector<Report> mock_press_reports(std::uint16_t mask) {
  Report press(10, 0x00);
  press[8] = static_cast<std::uint8_t>(mask & 0xFF);
  press[9] = static_cast<std::uint8_t>(mask >> 8);
  return {press, Report(10, 0x00)};
}

HidSpeechMike::HidSpeechMike(std::unique_ptr<HidHandle> handle, bool led_allowed)
    : handle_(std::move(handle)), led_allowed_(led_allowed) {}

std::optional<Report> HidSpeechMike::read_report() {
  auto guard = handle_.lock();
  // A poisoned lock or an empty handle reads as no report, not as an error.
  if (guard.poisoned() || !*guard) return std::nullopt;
  Report buffer(kReportBuffer);
  int n = (*guard)->read_timeout(buffer.data(), buffer.size(), kReadTimeoutMs);
  // n == 0 is a timeout: no report is returned and the connection flag is left alone.
  if (n > 0) {
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }
  if (n < 0) {
    log::debug(kDeviceTarget, "SpeechMike read error: {}", (*guard)->error());
    // Only a negative read clears the flag; the listener then drops the device and later retries
    // opening.
    connected_.store(false);
  }
  return std::nullopt;
}

Result<void> HidSpeechMike::set_led(bool on) {
  // Checked before locking, so a device from another vendor never receives the write.
  if (!led_allowed_) return Err(led_failed_text("unsupported device"));
  auto guard = handle_.lock();
  if (guard.poisoned() || !*guard) return Err(led_failed_text("lock"));
  Report report = led_report(on);
  // A failed write also counts as a disconnect.
  if ((*guard)->write(report.data(), report.size()) < 0) {
    connected_.store(false);
    return Err(led_failed_text((*guard)->error()));
  }
  return Ok();
}

std::optional<Report> MockSpeechMike::read_report() {
  auto guard = queue_.lock();
  // Reports come out in the order push_mock_report queued them.
  if (guard.poisoned() || guard->empty()) return std::nullopt;
  Report r = std::move(guard->front());
  guard->pop_front();
  return r;
}

Result<void> MockSpeechMike::set_led(bool on) {
  led_.store(on);
  return Ok();
}

void MockSpeechMike::push_mock_report(Report report) {
  auto guard = queue_.lock();
  guard->push_back(std::move(report));
}

bool hid_trace_enabled() {
  return env_flag("QUILLOVOX_HID_TRACE");
}

void set_hid_trace_path_for_tests(std::optional<std::string> path) {
  std::lock_guard<std::mutex> lock(g_trace_mutex);
  g_trace_path = std::move(path);
}

void append_hid_trace(const std::string& line) {
  // The environment flag is read on every call, so tracing can be switched while the program runs.
  if (!hid_trace_enabled()) return;
  std::lock_guard<std::mutex> lock(g_trace_mutex);
  // The file is reopened for each line, so no descriptor is held between calls; O_APPEND makes
  // each write land at the end.
  std::string path = g_trace_path.value_or("/tmp/quillovox-hid.log");
  // A fixed name in a shared folder: never follow a planted link, and keep
  // the file writable by its owner only.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  // Any open or write failure drops the line silently.
  if (fd < 0) return;
  std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

namespace {

void log_and_trace(log::Level level, const std::string& line) {
  log::write(level, kDeviceTarget, line);
  append_hid_trace(line);
}

// The interface the environment names: only the configured device's
// interface with that usage page or number can be chosen.
struct HidOverrides {
  std::optional<std::uint16_t> usage_page = parse_env_u16("QUILLOVOX_SPEECHMIKE_USAGE_PAGE");
  std::optional<std::uint16_t> interface = parse_env_u16("QUILLOVOX_SPEECHMIKE_INTERFACE");
  // True when either override is set. open_speechmike_device then fails without enumerating
  // whenever a readable node list lacks the configured device.
  bool any() const { return usage_page || interface; }
};

void trace_hid_devices(const std::vector<HidDeviceInfo>& infos) {
  for (const auto& i : infos) {
    log_and_trace(
        log::Level::Info,
        fmt::format("HID device vid=0x{:04x} pid=0x{:04x} product={} manufacturer={} usage={} "
                    "usage_page={} interface={}",
                    i.vendor_id, i.product_id, log::some_or_none(i.product),
                    log::some_or_none(i.manufacturer), i.usage, i.usage_page, i.interface_number));
  }
}

// Opens the interface and scores it by what it is and what a first read
// brings. Another device's interface counts only when it answers with a
// report of the SpeechMike's length.
std::optional<Candidate> probe_candidate(HidApi& api, const HidDeviceInfo& info, bool configured,
                                         const HidOverrides& overrides, bool tracing) {
  // With a usage-page override, every interface is rejected here except the configured device's
  // interface on that page. The interface override below filters the same way, and both must match
  // when both are set.
  if (overrides.usage_page && !(configured && info.usage_page == *overrides.usage_page)) {
    return std::nullopt;
  }
  if (overrides.interface && !(configured && info.interface_number == *overrides.interface)) {
    return std::nullopt;
  }
  Candidate c;
  c.info = info;
  // Interfaces that cannot be opened are skipped without a score.
  c.handle = api.open_path(info.path);
  if (!c.handle) return std::nullopt;
  // Worked score: the configured device on page 0xFF80 answering a 10-byte probe gets 100 + 50 +
  // 80 + 30 = 260. A foreign interface on page 0x0001 answering 10 bytes gets 10 + 30 = 40. Each
  // matched override adds 1000.
  if (configured) c.score += 100;
  if (overrides.usage_page && info.usage_page == *overrides.usage_page) c.score += 1000;
  if (overrides.interface && info.interface_number == *overrides.interface) c.score += 1000;
  if (info.usage_page >= 0xFF00) c.score += 50;
  if (info.usage_page == 0xFF80) c.score += 80;
  if (info.usage_page == 0x000C) c.score += 20;
  if (info.usage_page == 0x0001) c.score += 10;
  std::uint8_t probe[kReportBuffer];
  // The probe consumes the first report it reads; that report is never handed to the listener.
  int n = c.handle->read_timeout(probe, sizeof probe, kProbeTimeoutMs);
  c.read_len = n > 0 ? n : 0;
  if (n == 10) {
    c.score += 30;
  } else if (n > 0) {
    c.score += 5;
  }
  if (!configured && n != 10) return std::nullopt;  // the handle closes here
  if (tracing) {
    log_and_trace(
        log::Level::Info,
        fmt::format("HID candidate vid=0x{:04x} pid=0x{:04x} usage_page=0x{:04x} interface={} "
                    "read_len={} score={}",
                    info.vendor_id, info.product_id, info.usage_page, info.interface_number,
                    c.read_len, c.score));
  }
  return c;
}

}  // namespace

Result<std::shared_ptr<SpeechMikeDevice>> open_speechmike_device(HidApi& api,
                                                                 std::uint16_t vendor_id,
                                                                 std::uint16_t product_id) {
  // Function-static, so all opens in the process share it. It also guards
  // api.nodes_at_last_failure and the api's init.
  static std::mutex enumerate_mutex;
  const HidOverrides overrides;
  bool overridden = overrides.any();
  // Tracing disables the node shortcut below, so every open enumerates and traces the full device
  // list.
  bool tracing = hid_trace_enabled();
  auto no_winner = [&]() -> Result<std::shared_ptr<SpeechMikeDevice>> {
    if (overridden) {
      log_and_trace(log::Level::Warn,
                    "SpeechMike HID override specified but no matching device found");
    } else if (tracing) {
      log_and_trace(log::Level::Warn,
                    "SpeechMike HID open failed: no suitable HID interface found");
    }
    return Err(kDeviceUnavailable);
  };

  std::vector<HidDeviceInfo> infos;
  std::optional<std::vector<HidNode>> nodes;
  {
    std::lock_guard<std::mutex> lock(enumerate_mutex);
    // Enumerating opens every HID interface of the system; an absent
    // device is retried every 2 s all day, so decide the plain cases from
    // the node list: with overrides only the configured device can win, and
    // without them an unchanged set of other devices fails as it did.
    nodes = tracing ? std::nullopt : api.list_nodes();
    if (nodes) {
      bool configured_present = std::any_of(nodes->begin(), nodes->end(), [&](const HidNode& n) {
        return n.vendor_id == vendor_id && n.product_id == product_id;
      });
      // Example without overrides: the first failing open stores its node list. The next open two
      // seconds later, with the same list and still no configured device, returns at once. Any
      // added, removed or renamed node forces a full enumeration.
      if (!configured_present && (overridden || api.nodes_at_last_failure == nodes)) {
        api.nodes_at_last_failure = nodes;
        return no_winner();
      }
    }
    // Cleared before enumerating, so a stale list cannot short-cut a later open whether this one
    // succeeds or errors.
    api.nodes_at_last_failure.reset();
    if (!api.init()) return Err(kDeviceUnavailable);
    auto listed = api.enumerate();
    if (!listed) return Err(kDeviceUnavailable);
    infos = std::move(*listed);
  }

  if (tracing) trace_hid_devices(infos);

  std::optional<Candidate> best;
  for (const auto& info : infos) {
    bool configured = info.vendor_id == vendor_id && info.product_id == product_id;
    auto c = probe_candidate(api, info, configured, overrides, tracing);
    // Strict greater-than keeps the first of equal scores; a replaced candidate's handle closes
    // when it is overwritten.
    if (c && (!best || c->score > best->score)) best = std::move(c);
  }

  if (!best) {
    // The node list is stored only when it could be read; with tracing on or an unreadable node,
    // every open enumerates.
    if (nodes) {
      std::lock_guard<std::mutex> lock(enumerate_mutex);
      api.nodes_at_last_failure = std::move(nodes);
    }
    return no_winner();
  }
  const auto& w = best->info;
  log_and_trace(
      log::Level::Info,
      fmt::format(
          "SpeechMike HID selected vid=0x{:04x} pid=0x{:04x} usage_page=0x{:04x} interface={} "
          "read_len={} score={}",
          w.vendor_id, w.product_id, w.usage_page, w.interface_number, best->read_len,
          best->score));
  // The LED is allowed when the vendor id matches, whatever the product id.
  return std::shared_ptr<SpeechMikeDevice>(
      std::make_shared<HidSpeechMike>(std::move(best->handle), w.vendor_id == vendor_id));
}

Result<std::shared_ptr<SpeechMikeDevice>> open_speechmike_device(std::uint16_t vendor_id,
                                                                 std::uint16_t product_id) {
  return open_speechmike_device(system_hidapi(), vendor_id, product_id);
}

}  // namespace qv::speechmike
