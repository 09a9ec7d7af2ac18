// Peers that go away while the client runs: the keyring daemon under a
// change of the service configuration, the X server under the headless
// program.
#include <gtest/gtest.h>

#include "support/bus_session.h"
#include "support/headless_driver.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "support/x_session.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

TEST(PeerFaults, AKeyringGoneDuringSetBackendConfigLeavesTheStoreAsItWas) {
  BusSession bus(true);
  TempDir profile;
  HeadlessOptions o;
  o.profile_root = profile.str();
  o.env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()},
           {"QUILLOVOX_BACKEND_URL", "http://127.0.0.1:9"}};
  HeadlessDriver d(o);
  json a = d.call("set_backend_config",
                  {{"config", {{"base_url", "http://127.0.0.1:9"}, {"api_key", "key-1"}}}});
  ASSERT_EQ(a["ok"], nullptr) << a.dump();
  const std::string target = d.call("get_runtime_storage_paths")["ok"]["api_key_target"];
  ASSERT_EQ(bus.lookup(target), "key-1");
  ASSERT_TRUE(wait_until(
      [&] { return read_file(d.store_path()).find("api_key_present") != std::string::npos; }));
  const std::string before = read_file(d.store_path());

  bus.stop_keyring();
  a = d.call("set_backend_config",
             {{"config", {{"base_url", "http://127.0.0.1:8"}, {"api_key", "key-2"}}}}, 60s);
  ASSERT_TRUE(a.contains("error")) << a.dump();
  EXPECT_EQ(a["error"].get<std::string>().rfind("Failed to store API key in Keychain: ", 0), 0u)
      << a;
  EXPECT_EQ(d.finish(), 0);
  EXPECT_EQ(read_file(profile / "config/quillovox-store.json"), before);
}

// An owner that sends a little now and then, for ever: the paste gives up at
// its deadline without holding the command loop meanwhile, and the
// clipboard is free for the next call at once.
TEST(PeerFaults, AClipboardOwnerThatNeverFinishesHoldsNeitherTheLoopNorTheClipboard) {
  XSession x;
  HeadlessOptions o;
  o.env = {{"DISPLAY", x.display()}};
  HeadlessDriver d(o);
  EndlessSelectionOwner owner(16, 200ms);
  d.send_line(R"({"id":101,"cmd":"clipboard_paste"})");
  d.send_line(R"({"id":102,"cmd":"get_runtime_storage_paths"})");
  // Answered while the paste still waits (which takes 15 s).
  EXPECT_TRUE(d.wait_answer(102, 10s).contains("ok"));
  EXPECT_EQ(d.wait_answer(101, 60s).value("error", ""),
            "clipboard error: the clipboard did not answer in time");
  EXPECT_TRUE(owner.bytes_sent() > 0);
  json copied = d.call("clipboard_copy", {{"text", "after"}}, 10s);
  EXPECT_TRUE(copied.contains("ok")) << copied;
  EXPECT_EQ(d.finish(), 0) << d.stderr_text();
}

TEST(PeerFaults, AnXServerGoneUnderTheHeadlessProgramEndsOnlyWhatNeedsIt) {
  XSession x;
  HeadlessOptions o;
  o.env = {{"DISPLAY", x.display()}};
  HeadlessDriver d(o);
  json copied = d.call("clipboard_copy", {{"text", "before"}});
  ASSERT_TRUE(copied.contains("ok")) << copied;
  ASSERT_TRUE(wait_until([] { return xclip_read("clipboard") == "before"; }));
  x.stop_server();
  // What needs the display fails with an error; the rest goes on.
  for (const char* cmd : {"clipboard_paste", "cache_foreground_window"}) {
    json a = d.call(cmd, json::object(), 60s);
    EXPECT_TRUE(a.contains("ok") || a.contains("error")) << cmd << ": " << a;
  }
  json again = d.call("clipboard_copy", {{"text", "after"}}, 60s);
  EXPECT_TRUE(again.contains("error")) << again;
  EXPECT_TRUE(d.call("get_runtime_storage_paths").contains("ok"));
  EXPECT_EQ(d.finish(), 0) << d.stderr_text();
}

}  // namespace
}  // namespace qv::test
