// Trigger dispatch: the action texts and what each does with and without a
// recording active.
#include "workflow/dispatch.h"

#include <gtest/gtest.h>

#include "workflow_fixture.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;
using workflow::RecordingState;
using workflow::TriggerAction;

// "profile:" must match exactly, in lowercase and at the very start. Spaces after the colon and at
// the end are allowed, and so is a leading plus. A minus sign or any other non-digit gives
// Unknown. The other actions must match their whole text exactly, so a trailing space makes them
// Unknown.
TEST(TriggerActions, Parse) {
  struct Case {
    const char* action;
    TriggerAction::Kind kind;
    std::optional<std::uint64_t> profile;
  };
  const Case cases[] = {
      {"profile:12", TriggerAction::Profile, 12},
      {"profile: 12 ", TriggerAction::Profile, 12},
      {"profile:+3", TriggerAction::Profile, 3},
      {"Profile:12", TriggerAction::Unknown, std::nullopt},
      {" profile:12", TriggerAction::Unknown, std::nullopt},
      {"profile:abc", TriggerAction::Unknown, std::nullopt},
      {"profile:-1", TriggerAction::Unknown, std::nullopt},
      {"trigger_voice_transcription", TriggerAction::VoiceTrigger, std::nullopt},
      {"dual_transcription_reconcile", TriggerAction::Dual, std::nullopt},
      {"dual_transcription_reconcile ", TriggerAction::Unknown, std::nullopt},
      {"llm_post_treatment_default", TriggerAction::TextAction, std::nullopt},
      {"", TriggerAction::Unknown, std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = workflow::parse_trigger_action(c.action);
    EXPECT_EQ(parsed.kind, c.kind) << c.action;
    EXPECT_EQ(parsed.profile_id, c.profile) << c.action;
  }
}

class Dispatch : public WorkflowTest {
 protected:
  void dispatch(const std::string& action) { workflow::dispatch_trigger_action(app_, action); }
};

// A second trigger for the same profile stops the recording it started. The stop then uploads the
// audio with profile_id 12, even though the second text has no spaces.
TEST_F(Dispatch, AProfileTriggerToggles) {
  dispatch("profile: 12 ");
  ASSERT_TRUE(slot().session);
  EXPECT_EQ(slot().session->profile_id, 12u);
  record_for(150ms);
  dispatch("profile:12");
  EXPECT_FALSE(slot().session);
  EXPECT_EQ(current_state(), RecordingState::Idle);
  EXPECT_EQ(svc_.requests_to("POST", "/transcriptions")[0].part("profile_id")->data, "12");

  // Unknown texts do nothing at all.
  journal_.clear();
  for (const char* action : {"Profile:12", "profile:abc", "something_else"}) dispatch(action);
  EXPECT_TRUE(journal_.lines().empty());
  EXPECT_FALSE(slot().session);
}

TEST_F(Dispatch, TheVoiceTriggerStartsOnlyWithAProfileButStopsAnyRecording) {
  // With no profile, the voice trigger cannot start a recording: it sets Error and leaves no
  // session.
  dispatch("trigger_voice_transcription");
  EXPECT_EQ(current_state(), RecordingState::Error);
  EXPECT_FALSE(slot().session);
  // Active means a recording of either kind: the voice trigger stops a dual one.
  dispatch("dual_transcription_reconcile");
  ASSERT_EQ(slot().session->mode, "dual");
  record_for(150ms);
  dispatch("trigger_voice_transcription");
  EXPECT_FALSE(slot().session);
  EXPECT_EQ(current_state(), RecordingState::Idle);
}

TEST_F(Dispatch, TheDualActionStopsWithTheStoredDualProfile) {
  // Only a stored integer 4 is sent as profile_id. The string "4", the values -1 and 4.5, and null
  // all upload with no profile_id part. Requests are cleared each round so exactly one upload is
  // counted.
  for (auto stored : {json(4), json("4"), json(-1), json(4.5), json(nullptr)}) {
    SCOPED_TRACE(dump(stored));
    set("dual_profile_id", stored);
    svc_.clear_requests();
    dispatch("dual_transcription_reconcile");
    ASSERT_TRUE(slot().session);
    record_for(150ms);
    dispatch("dual_transcription_reconcile");
    EXPECT_FALSE(slot().session);
    auto upload = svc_.requests_to("POST", "/transcriptions");
    ASSERT_EQ(upload.size(), 1u);
    const auto* part = upload[0].part("profile_id");
    if (stored == json(4)) {
      ASSERT_NE(part, nullptr);
      EXPECT_EQ(part->data, "4");
    } else {
      EXPECT_EQ(part, nullptr);
    }
  }
}

TEST_F(Dispatch, TheTextActionRunsWhetherOrNotARecordingIsActive) {
  int runs = 0;
  workflow::set_text_action_runner([&](state::App&) { ++runs; });
  dispatch("llm_post_treatment_default");
  dispatch("profile:1");
  dispatch("llm_post_treatment_default");
  // The runner lambda captures the local runs by reference, so it is cleared before the function
  // returns.
  workflow::set_text_action_runner(nullptr);
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(slot().session);  // the recording goes on
}

}  // namespace
}  // namespace qv::test
