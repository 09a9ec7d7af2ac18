// Termination signals take the quit path: the first asks the loop to end
// (a recording in progress is stopped, the store flushed, the exit status
// 0); a second one while that exit runs ends the process at once.
#include "app/termination.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <thread>

#include "support/headless_driver.h"
#include "support/wait.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

TEST(TerminationSignalsDeathTest, FirstSignalQuitsOnTheWatcherASecondEndsAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::promise<int> first;
        auto seen = first.get_future();
        std::promise<void> never;
        app::TerminationSignals signals([&](int sig) {
          first.set_value(sig);
          never.get_future().wait();  // a quit path that hangs
        });
        ::raise(SIGHUP);
        if (seen.wait_for(60s) != std::future_status::ready || seen.get() != SIGHUP) ::_exit(3);
        ::raise(SIGINT);
        ::_exit(4);  // not reached: the second signal ends the process
      },
      ::testing::ExitedWithCode(128 + SIGINT), "");
}

struct SignalCase {
  int sig;
  const char* name;
};

TEST(Termination, EachSignalStopsTheRecordingFlushesTheStoreAndExitsZero) {
  for (const SignalCase& c : {SignalCase{SIGTERM, "SIGTERM"}, SignalCase{SIGINT, "SIGINT"},
                              SignalCase{SIGHUP, "SIGHUP"}}) {
    SCOPED_TRACE(c.name);
    HeadlessOptions options;
    options.env = {{"QUILLOVOX_MOCK_HARDWARE", "1"}, {"QUILLOVOX_MOCK_BACKEND", "1"}};
    HeadlessDriver d(options);
    auto saved = d.call("set_recording_settings", {{"settings", {{"audio_format", "ogg"}}}});
    ASSERT_TRUE(saved.contains("ok")) << saved;
    auto started = d.call("start_recording_workflow");
    ASSERT_TRUE(started.contains("ok")) << started;
    ASSERT_EQ(::kill(d.pid(), c.sig), 0);
    EXPECT_EQ(d.wait_exit(60s), 0) << d.stderr_text();
    std::string err = d.stderr_text();
    EXPECT_NE(err.find(std::string(c.name) + " received: quitting"), std::string::npos) << err;
    EXPECT_NE(err.find("Audio capture stopping"), std::string::npos) << err;
    auto store = json::parse(read_file(d.store_path()), nullptr, false);
    EXPECT_EQ(store.value("recording_audio_format", ""), "ogg") << store;
  }
}

}  // namespace
}  // namespace qv::test
