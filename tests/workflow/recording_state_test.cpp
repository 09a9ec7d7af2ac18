// The recording state: its one writer, the three emissions and the commands.
#include "workflow/recording_state.h"

#include <gtest/gtest.h>

#include "shell/shell.h"
#include "state/app.h"
#include "support/fake_shell.h"
#include "support/headless_driver.h"

namespace qv::test {
namespace {

using workflow::RecordingState;

// Each set stores the value and emits recording_state to the targets *, badge and main, in that
// order, with one payload per set. Setting the same value twice still emits twice, which gives six
// events.
TEST(RecordingState, EverySetIsStoredAndAnnouncedThreeTimes) {
  FakeShell shell;
  state::App app(shell, {}, {});
  auto st = std::make_shared<state::AppState>();
  app.manage(st);
  EXPECT_EQ(*st->recording_state.lock(), RecordingState::Idle);

  ASSERT_TRUE(workflow::set_recording_state(app, RecordingState::Recording).ok());
  ASSERT_TRUE(workflow::set_recording_state(app, RecordingState::Recording).ok());
  auto events = shell.events();
  ASSERT_EQ(events.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    static const char* kTargets[] = {"* recording_state", "badge recording_state",
                                     "main recording_state"};
    EXPECT_EQ(events[i].target + " " + events[i].event, kTargets[i % 3]);
    // events[i - i % 3] is the first event of the same set, so all three emissions of one set
    // share their payload, timestamp included.
    EXPECT_EQ(events[i].payload, events[i - i % 3].payload);
    EXPECT_EQ(events[i].payload["state"], "recording");
  }
  auto answer = workflow::get_recording_state(app);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ((*answer)["state"], "recording");
  // The getter stamps its own time, so its timestamp is at least the one the first set announced.
  EXPECT_GE((*answer)["timestamp_ms"].get<std::uint64_t>(),
            events[0].payload["timestamp_ms"].get<std::uint64_t>());

  // With the lock poisoned, both calls fail with "lock" and nothing more is emitted.
  st->recording_state.poison();
  EXPECT_EQ(workflow::set_recording_state(app, RecordingState::Error).error(), "lock");
  EXPECT_EQ(workflow::get_recording_state(app).error(), "lock");
  EXPECT_EQ(shell.events().size(), 6u);
}

TEST(RecordingState, NamesAndTimes) {
  // Only the exact lowercase names map to their states; a capitalised name or the empty string
  // falls back to idle.
  const std::vector<std::pair<std::string, std::string>> values = {
      {"recording", "recording"}, {"processing", "processing"}, {"error", "error"},
      {"idle", "idle"},           {"Recording", "idle"},        {"", "idle"}};
  for (const auto& [in, name] : values) {
    EXPECT_EQ(workflow::recording_state_name(workflow::recording_state_from_command(in)), name)
        << in;
  }
  using namespace std::chrono;
  // epoch_ms truncates to whole milliseconds, so 1,500,999 µs gives 1500. A time before the epoch
  // is a "clock" error.
  EXPECT_EQ(*workflow::epoch_ms(duration_cast<system_clock::duration>(microseconds{1'500'999})),
            1500u);
  EXPECT_EQ(workflow::epoch_ms(-duration_cast<system_clock::duration>(milliseconds{1})).error(),
            "clock");
  EXPECT_EQ(workflow::recording_event(RecordingState::Processing, 1500).dump(),
            R"({"state":"processing","timestamp_ms":1500})");
}

TEST(RecordingState, CommandsThroughTheHeadlessProgram) {
  HeadlessDriver d;
  EXPECT_EQ(d.call("get_recording_state")["ok"]["state"], "idle");
  // The driver numbers calls from 1, so this second call answers with id 2, and a successful set
  // answers ok null.
  EXPECT_EQ(d.call("set_recording_state", {{"value", "error"}}),
            (json{{"id", 2}, {"ok", nullptr}}));
  std::vector<std::string> targets;
  for (const auto& e : d.events()) {
    EXPECT_EQ(e["payload"]["state"], "error");
    targets.push_back(e["target"]);
  }
  EXPECT_EQ(targets, (std::vector<std::string>{"*", "badge", "main"}));
  EXPECT_EQ(d.call("get_recording_state")["ok"]["state"], "error");
  // A set without the value key is refused by the argument check before any state changes.
  EXPECT_NE(d.call("set_recording_state", json::object())["error"].get<std::string>().find(
                "missing required key value"),
            std::string::npos);
  // After these calls the headless program ends with status 0.
  EXPECT_EQ(d.finish(), 0);
}

}  // namespace
}  // namespace qv::test
