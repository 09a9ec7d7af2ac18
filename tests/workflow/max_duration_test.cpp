// The maximum-duration timer, driven by its test clock: it stops the
// recording it was armed for after the stored length, and only that one.
#include "workflow/max_duration.h"

#include <gtest/gtest.h>

#include "workflow/dual.h"
#include "workflow/voice.h"
#include "workflow_fixture.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;
using workflow::RecordingState;

class MaxDuration : public WorkflowTest {
 protected:
  // Moves the timer's clock forward, then sleeps 30 ms of real time so the timer thread can see
  // the new time before the test looks at the slot.
  void advance(std::chrono::milliseconds by) {
    workflow::advance_max_duration_clock(by);
    std::this_thread::sleep_for(30ms);  // lets the timer thread look
  }
  // True once the slot holds no session and the state is idle, polled for up to 30 s, because the
  // timer's stop runs on its own thread.
  bool stopped() {
    return wait_until([&] { return !slot().session && current_state() == RecordingState::Idle; },
                      30s);
  }
};

TEST_F(MaxDuration, AVoiceRecordingLeftRunningIsStoppedAndPastedAfterItsLength) {
  set("recording_max_seconds", 10);  // read as 30
  ASSERT_TRUE(workflow::voice_transcription_start(app_, 6).ok());
  auto store = app_.store();
  // The store gives back 30 for a stored 10, so the timer fires at 30 s: after 29 s the session is
  // still there, and the next second stops it.
  EXPECT_EQ((*store)->get("recording_max_seconds"), json(30));
  record_for(150ms);
  advance(29s);
  ASSERT_TRUE(slot().session);
  advance(1s);
  ASSERT_TRUE(stopped());
  const auto lines = journal_.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Ctrl+V"), lines.end());
  // The timer's stop takes the voice path, so the upload carries the start's profile 6 and the
  // text is pasted.
  EXPECT_EQ(svc_.requests_to("POST", "/transcriptions")[0].part("profile_id")->data, "6");
  EXPECT_NE(log_.text().find("Recording max duration reached; stopping (mode=voice, workflow_id="),
            std::string::npos);
}

TEST_F(MaxDuration, OnlyTheRecordingItWasArmedForIsStopped) {
  set("recording_max_seconds", 30);
  ASSERT_TRUE(workflow::start_recording_workflow(app_).ok());
  record_for(150ms);
  advance(10s);
  ASSERT_TRUE(workflow::stop_recording_workflow(app_, 8).ok());  // stopped by hand
  // The second recording starts 10 s into the first one's 30 s. After 25 s more the first would be
  // over but the second has 5 s left, and only its own timer may end it.
  ASSERT_TRUE(workflow::start_recording_workflow(app_).ok());
  const std::string second = slot().session->workflow_id;
  record_for(150ms);
  advance(25s);  // the first recording's 30 s are over
  ASSERT_TRUE(slot().session);
  EXPECT_EQ(slot().session->workflow_id, second);
  EXPECT_EQ(current_state(), RecordingState::Recording);
  advance(5s);  // the second one's are
  ASSERT_TRUE(stopped());
  // The timer's dual stop uploads without a profile.
  auto uploads = svc_.requests_to("POST", "/transcriptions");
  ASSERT_EQ(uploads.size(), 2u);
  // Two uploads: the manual stop with profile 8, then the timer's stop with no profile part.
  EXPECT_EQ(uploads[1].part("profile_id"), nullptr);
  EXPECT_EQ(workflow::armed_max_duration_timers(), 0u);
}

TEST_F(MaxDuration, ATimerIsCancelledWithItsRecordingAndNoneOutlivesTheService) {
  ASSERT_TRUE(workflow::start_recording_workflow(app_).ok());
  // A start arms one timer and its stop cancels it.
  EXPECT_EQ(workflow::armed_max_duration_timers(), 1u);
  record_for(150ms);
  ASSERT_TRUE(workflow::stop_recording_workflow(app_, std::nullopt).ok());
  EXPECT_EQ(workflow::armed_max_duration_timers(), 0u);
  // Of these three spawns only one stays armed, and stop_max_duration_timers clears it.
  workflow::spawn_max_duration_timer(app_, "w-1", 600);
  workflow::spawn_max_duration_timer(app_, std::nullopt, 600);
  workflow::spawn_max_duration_timer(app_, "w-2", 0);
  EXPECT_EQ(workflow::armed_max_duration_timers(), 1u);
  workflow::stop_max_duration_timers();
  EXPECT_EQ(workflow::armed_max_duration_timers(), 0u);
}

}  // namespace
}  // namespace qv::test
