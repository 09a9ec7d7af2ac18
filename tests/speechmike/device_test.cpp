// The SpeechMike device through the scripted HID layer: interface choice,
// LED report, read and write failures, the trace file, the mock device.
#include "speechmike/device.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "fake_hidapi.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qv::speechmike {
namespace {

using test::hid_interface;

// The vendor and product ids the tests ask open_speechmike_device for.
constexpr std::uint16_t kVid = 0x0911;
constexpr std::uint16_t kPid = 0x0C1C;
// A ten-byte all-zero report, used as a full-length answer to the open's probe.
const Report kTen(10, 0);

// For text whose lines each end in '\n', as the trace file's do, returns the lines without their
// newlines and with no empty last entry.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Tracing on, into a private file.
struct Traced {
  // Sets the tracing environment variable and points the trace at a file in a private folder. The
  // destructor restores the default path, and lines() returns nothing if the file was never
  // created.
  test::TempDir dir;
  test::ScopedEnv on{"QUILLOVOX_HID_TRACE", "1"};
  std::string path = (dir / "hid.log").string();
  Traced() { set_hid_trace_path_for_tests(path); }
  ~Traced() { set_hid_trace_path_for_tests(std::nullopt); }
  std::vector<std::string> lines() const {
    return std::filesystem::exists(path) ? lines_of(test::read_file(path))
                                         : std::vector<std::string>{};
  }
};

TEST(SpeechMikeOpen, ScoresCandidatesAndTracesTheChoice) {
  struct Case {
    const char* name;
    std::vector<test::FakeInterface> interfaces;
    const char* usage_page;
    const char* interface;
    // Holds every trace line that is not part of the "HID device" listing, in the order written.
    std::vector<std::string> trace;  // candidate, selected and warning lines
    const char* chosen;              // none: DeviceUnavailable
  } cases[] = {
      {"vendor page beats consumer page",
       {hid_interface("a", kVid, kPid, 0xFF80, 0), hid_interface("b", kVid, kPid, 0x000C, 1)},
       nullptr,
       nullptr,
       {"HID candidate vid=0x0911 pid=0x0c1c usage_page=0xff80 interface=0 read_len=0 score=230",
        "HID candidate vid=0x0911 pid=0x0c1c usage_page=0x000c interface=1 read_len=0 score=120",
        "SpeechMike HID selected vid=0x0911 pid=0x0c1c usage_page=0xff80 interface=0 read_len=0 "
        "score=230"},
       "a"},
      {"interface override keeps only that interface",
       {hid_interface("a", kVid, kPid, 0xFF80, 0), hid_interface("b", kVid, kPid, 0x000C, 3)},
       nullptr,
       "3",
       {"HID candidate vid=0x0911 pid=0x0c1c usage_page=0x000c interface=3 read_len=0 score=1120",
        "SpeechMike HID selected vid=0x0911 pid=0x0c1c usage_page=0x000c interface=3 read_len=0 "
        "score=1120"},
       "b"},
      {"override without a match",
       {hid_interface("a", kVid, kPid, 0xFF80, 0)},
       "0x000C",
       nullptr,
       {"SpeechMike HID override specified but no matching device found"},
       nullptr},
      {"another vendor answering 10 bytes wins; a 3-byte answer does not qualify",
       {hid_interface("x", 0x1234, 0x0001, 0x0001, 0, {kTen}),
        hid_interface("s", kVid, 0x0001, 0x0001, 0, {{1, 2, 3}})},
       nullptr,
       nullptr,
       {"HID candidate vid=0x1234 pid=0x0001 usage_page=0x0001 interface=0 read_len=10 score=40",
        "SpeechMike HID selected vid=0x1234 pid=0x0001 usage_page=0x0001 interface=0 read_len=10 "
        "score=40"},
       "x"},
      {"equal scores: the first wins; probe of 10 bytes adds 30",
       {hid_interface("p", kVid, kPid, 0x000C, 0, {kTen}),
        hid_interface("q", kVid, kPid, 0x000C, 1, {kTen})},
       nullptr,
       nullptr,
       {"HID candidate vid=0x0911 pid=0x0c1c usage_page=0x000c interface=0 read_len=10 score=150",
        "HID candidate vid=0x0911 pid=0x0c1c usage_page=0x000c interface=1 read_len=10 score=150",
        "SpeechMike HID selected vid=0x0911 pid=0x0c1c usage_page=0x000c interface=0 read_len=10 "
        "score=150"},
       "p"},
      {"nothing qualifies",
       {hid_interface("k", 0x046d, 0xc31c, 0x0001, 0)},
       nullptr,
       nullptr,
       {"SpeechMike HID open failed: no suitable HID interface found"},
       nullptr},
  };
  // Each case gets a fresh trace file and a fresh fake HID layer. A nullptr override leaves that
  // environment variable unset.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Traced traced;
    test::ScopedEnv usage("QUILLOVOX_SPEECHMIKE_USAGE_PAGE", c.usage_page);
    test::ScopedEnv iface("QUILLOVOX_SPEECHMIKE_INTERFACE", c.interface);
    test::FakeHidApi api;
    api.interfaces = c.interfaces;
    auto opened = open_speechmike_device(api, kVid, kPid);
    std::vector<std::string> trace;
    // The "HID device " lines list every enumerated interface and are checked separately.
    // Everything else must match the case's trace exactly. For example, with the interface
    // override only interface 3 is even a candidate, and it scores 1120 where the same consumer
    // page otherwise scores 120.
    for (auto& line : traced.lines()) {
      if (line.rfind("HID device ", 0) != 0) trace.push_back(line);
    }
    EXPECT_EQ(trace, c.trace);
    // Every enumerated interface is listed first.
    auto all = traced.lines();
    ASSERT_GE(all.size(), c.interfaces.size());
    EXPECT_EQ(all[0].rfind("HID device vid=", 0), 0u) << all[0];
    // Opening fails with "device unavailable" both when nothing qualifies and when an override
    // matches nothing.
    if (c.chosen == nullptr) {
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error(), "device unavailable");
      continue;
    }
    ASSERT_TRUE(opened.ok());
    EXPECT_TRUE((*opened)->is_connected());
    // Losers were closed; the winner stays open.
    for (const auto& i : api.interfaces) {
      bool was_opened = std::count(api.opened.begin(), api.opened.end(), i.info.path) > 0;
      if (i.info.path != c.chosen && was_opened) {
        EXPECT_EQ(*i.closed, 1) << i.info.path;
      }
    }
    for (const auto& i : api.interfaces) {
      if (i.info.path == c.chosen) {
        EXPECT_EQ(*i.closed, 0);
      }
    }
  }
}

TEST(SpeechMikeOpen, InterfaceLinesShowNamesInDebugForm) {
  Traced traced;
  test::FakeHidApi api;
  api.interfaces = {hid_interface("a", kVid, kPid, 0xFF80, 2)};
  api.interfaces[0].info.manufacturer = std::nullopt;
  ASSERT_TRUE(open_speechmike_device(api, kVid, kPid).ok());
  // The listing prints optional strings as Some("…") or None and prints usage and usage page in
  // decimal (65408), while candidate lines use hex.
  EXPECT_EQ(
      traced.lines().at(0),
      "HID device vid=0x0911 pid=0x0c1c product=Some(\"SpeechMike\") manufacturer=None usage=1 "
      "usage_page=65408 interface=2");
}

TEST(SpeechMikeOpen, InitFailureIsUnavailable) {
  test::FakeHidApi api;
  api.fail_init = true;
  api.interfaces = {hid_interface("a", kVid, kPid, 0xFF80, 0)};
  auto r = open_speechmike_device(api, kVid, kPid);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "device unavailable");
  // When HID init fails, no interface is opened at all.
  EXPECT_TRUE(api.opened.empty());
}

TEST(SpeechMikeOpen, RetriesSkipTheEnumerationOnlyWhileNothingCouldWin) {
  test::FakeHidApi api;
  // With lists_nodes, the fake exposes a node list. A repeat attempt over the same nodes with no
  // possible winner is decided from that list alone: enumerations stays 1 and nothing more is
  // opened.
  api.lists_nodes = true;
  api.interfaces = {hid_interface("keyboard", 0x046d, 0xc31c, 0x0001, 0)};
  EXPECT_FALSE(open_speechmike_device(api, kVid, kPid).ok());
  EXPECT_FALSE(open_speechmike_device(api, kVid, kPid).ok());
  EXPECT_EQ(api.enumerations, 1);  // the same other devices: decided from the node list
  EXPECT_EQ(api.opened.size(), 1u);

  // Any change of the nodes gets a full attempt: another vendor's device
  // answering with a full report may still be chosen.
  api.interfaces.push_back(hid_interface("pedal", 0x05f3, 0x00ff, 0xFF00, 0, {kTen}));
  EXPECT_TRUE(open_speechmike_device(api, kVid, kPid).ok());
  EXPECT_EQ(api.enumerations, 2);

  // The configured device present always enumerates, even when its open failed before.
  api.interfaces = {hid_interface("a", kVid, kPid, 0xFF80, 0)};
  api.interfaces[0].opens = false;
  EXPECT_FALSE(open_speechmike_device(api, kVid, kPid).ok());
  api.interfaces[0].opens = true;
  EXPECT_TRUE(open_speechmike_device(api, kVid, kPid).ok());
  EXPECT_EQ(api.enumerations, 4);

  // With an override only the configured device can win.
  test::LogCapture logs;
  test::ScopedEnv page("QUILLOVOX_SPEECHMIKE_USAGE_PAGE", "0xFF80");
  // Even though this keyboard's page matches and it answers in full, the override lets only the
  // configured vendor and product win. The attempt is settled without enumerating, and the warning
  // is logged.
  api.interfaces = {hid_interface("keyboard", 0x046d, 0xc31c, 0xFF80, 0, {kTen})};
  EXPECT_FALSE(open_speechmike_device(api, kVid, kPid).ok());
  EXPECT_EQ(api.enumerations, 4);
  EXPECT_NE(logs.text().find("SpeechMike HID override specified but no matching device found"),
            std::string::npos);
}

TEST(SpeechMikeDevice, LedReportOnlyToTheConfiguredVendor) {
  test::FakeHidApi api;
  api.interfaces = {hid_interface("s", kVid, kPid, 0xFF80, 0)};
  auto device = *open_speechmike_device(api, kVid, kPid);
  ASSERT_TRUE(device->set_led(true).ok());
  ASSERT_TRUE(device->set_led(false).ok());
  // The two reports written for on and off differ only at index 7.
  auto written = *api.interfaces[0].written;
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0], (Report{0x00, 0x02, 0, 0, 0, 0, 0, 0x0C, 0, 0}));
  EXPECT_EQ(written[1], (Report{0x00, 0x02, 0, 0, 0, 0, 0, 0x00, 0, 0}));

  // Another vendor's interface chosen by its probe gets nothing.
  test::FakeHidApi other;
  // This interface wins by its probe, but its vendor is not the configured one, so set_led fails
  // without writing anything. Unlike a write failure, the device stays connected.
  other.interfaces = {hid_interface("x", 0x1234, 0x0001, 0x0001, 0, {kTen})};
  auto foreign = *open_speechmike_device(other, kVid, kPid);
  auto r = foreign->set_led(true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "led update failed: unsupported device");
  EXPECT_TRUE(other.interfaces[0].written->empty());
  EXPECT_TRUE(foreign->is_connected());
}

TEST(SpeechMikeDevice, ReadAndWriteErrorsClearConnected) {
  // Reads: the first answer is the open's probe.
  test::FakeHidApi api;
  api.interfaces = {
      hid_interface("s", kVid, kPid, 0xFF80, 0, {{}, {0, 0, 0, 0, 0, 0, 0, 0, 2, 0}, {}})};
  api.interfaces[0].fail_read_at = 3;
  auto device = *open_speechmike_device(api, kVid, kPid);
  EXPECT_EQ(device->read_report(), (Report{0, 0, 0, 0, 0, 0, 0, 0, 2, 0}));
  EXPECT_EQ(device->read_report(), std::nullopt);  // timeout
  EXPECT_TRUE(device->is_connected());
  EXPECT_EQ(device->read_report(), std::nullopt);  // error
  EXPECT_FALSE(device->is_connected());

  test::FakeHidApi writes;
  writes.interfaces = {hid_interface("s", kVid, kPid, 0xFF80, 0)};
  // A failed LED write returns the layer's error text and marks the device disconnected.
  writes.interfaces[0].fail_writes = true;
  auto led = *open_speechmike_device(writes, kVid, kPid);
  auto r = led->set_led(true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "led update failed: scripted failure");
  EXPECT_FALSE(led->is_connected());
}

TEST(SpeechMikeTrace, AppendsWithoutFollowingLinksAndNotWorldWritable) {
  Traced traced;
  // With the umask at 0, the 0644 mode checked below comes from the trace code alone, so the file
  // is never group- or world-writable.
  mode_t old = ::umask(0);
  append_hid_trace("one");
  append_hid_trace("two");
  ::umask(old);
  EXPECT_EQ(traced.lines(), (std::vector<std::string>{"one", "two"}));
  struct stat st {};
  ASSERT_EQ(::stat(traced.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A planted link is not followed.
  std::filesystem::remove(traced.path);
  std::string target = (traced.dir / "victim").string();
  test::write_file(target, "keep");
  // A symlink at the trace path is not written through: the target keeps its content.
  std::filesystem::create_symlink(target, traced.path);
  append_hid_trace("three");
  EXPECT_EQ(test::read_file(target), "keep");

  // Off: nothing is written.
  std::filesystem::remove(traced.path);
  // Setting the variable to "no" switches tracing off, so no file is created.
  test::ScopedEnv off("QUILLOVOX_HID_TRACE", "no");
  append_hid_trace("four");
  EXPECT_FALSE(std::filesystem::exists(traced.path));
}

TEST(MockSpeechMike, PressQueuesMaskThenRelease) {
  MockSpeechMike mock;
  // A press produces a report carrying the mask, followed by an all-zero release report. Once both
  // are read, read_report returns nullopt while the mock stays connected.
  for (auto& r : mock_press_reports(0x0004)) mock.push_mock_report(r);
  EXPECT_EQ(mock.read_report(), (Report{0, 0, 0, 0, 0, 0, 0, 0, 0x04, 0x00}));
  EXPECT_EQ(mock.read_report(), Report(10, 0));
  EXPECT_EQ(mock.read_report(), std::nullopt);
  EXPECT_TRUE(mock.is_connected());
  // The mask's low byte goes to index 8 and its high byte to index 9, so 0x0102 gives 0x02 and
  // 0x01.
  EXPECT_EQ(mock_press_reports(0x0102)[0][8], 0x02);
  EXPECT_EQ(mock_press_reports(0x0102)[0][9], 0x01);
  ASSERT_TRUE(mock.set_led(true).ok());
  EXPECT_TRUE(mock.led());
}

}  // namespace
}  // namespace qv::speechmike
