// The SpeechMike failing under the client: a read error in the middle of
// use drops the device until it can be opened again, and an LED write to a
// device that has gone leaves the dictation running.
#include <gtest/gtest.h>

#include "faults/dictation_fixture.h"
#include "speechmike/device.h"
#include "speechmike/fake_hidapi.h"
#include "speechmike/manager.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kVid = 0x0911;
constexpr std::uint16_t kPid = 0x0C1C;

speechmike::Report word(std::uint16_t w) {
  speechmike::Report r(10, 0);
  r[8] = static_cast<std::uint8_t>(w & 0xFF);
  r[9] = static_cast<std::uint8_t>(w >> 8);
  return r;
}

TEST(DeviceFaults, AReadErrorMidUseDropsTheDeviceUntilItOpensAgain) {
  ScopedEnv cooldown("QUILLOVOX_SPEECHMIKE_CONNECT_COOLDOWN_MS", "0");
  auto now = speechmike::Clock::time_point(1000s);
  // The first read answers the open's probe; the fourth fails.
  FakeHidApi failing;
  failing.interfaces = {hid_interface("a", kVid, kPid, 0xFF80, 0, {{}, word(0), word(0x0002)})};
  failing.interfaces[0].fail_read_at = 3;
  auto first = speechmike::open_speechmike_device(failing, kVid, kPid);
  ASSERT_TRUE(first.ok()) << first.error();
  FakeHidApi healthy;
  healthy.interfaces = {
      hid_interface("b", kVid, kPid, 0xFF80, 0, {{}, word(0), word(0x0002), word(0)})};

  speechmike::SpeechMikeManager manager(speechmike::speechmike_button_map(), *first,
                                        [&] { return now; });
  std::vector<std::string> actions;
  std::vector<bool> connections;
  manager.set_actions({{"F1", "profile:1"}});
  manager.set_action_callback([&](const std::string& a) { actions.push_back(a); });
  manager.set_connection_callback([&](bool c) { connections.push_back(c); });
  speechmike::ListenerLoop loop(manager, {}, [&](std::uint16_t vid, std::uint16_t pid) {
    return speechmike::open_speechmike_device(healthy, vid, pid);
  });
  loop.begin();
  for (int i = 0; i < 12; ++i) {
    loop.pass();
    now += 1s;
  }
  // Connected, the first report ignored, the press fired; then the error
  // dropped the device, and the next open brought another one whose press
  // fires again.
  EXPECT_EQ(connections, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(actions, (std::vector<std::string>{"profile:1", "profile:1"}));
  EXPECT_EQ(healthy.opened, std::vector<std::string>{"b"});
}

class LedFaults : public DictationFaultTest {};

TEST_F(LedFaults, ALedWriteToAVanishedDeviceLeavesTheDictationRunning) {
  led_->result = Err(speechmike::led_failed_text("No such device"));
  ASSERT_NO_FATAL_FAILURE(expect_dictation_pasted());
  const std::string log = log_.text();
  for (const char* line : {"Failed to set SpeechMike LED on: led update failed: No such device",
                           "Failed to set SpeechMike LED off: led update failed: No such device"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace qv::test
