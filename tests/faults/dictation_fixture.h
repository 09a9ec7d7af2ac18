// The workflow set-up of the fault tests, with one dictation that must reach
// the window whatever else failed on the way.
#pragma once

#include <algorithm>

#include "workflow/voice.h"
#include "workflow/workflow_fixture.h"

namespace qv::test {

class DictationFaultTest : public WorkflowTest {
 protected:
  // Records a short dictation; its text must be answered and pasted.
  void expect_dictation_pasted() {
    journal_.clear();
    ASSERT_TRUE(workflow::voice_transcription_start(app_, 3).ok());
    EXPECT_TRUE(capture_running());
    record_for(std::chrono::milliseconds(300));
    auto answer = workflow::stop_voice_transcription(app_);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ((*answer)["text"], "hello world");
    auto lines = journal_.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Ctrl+V"), lines.end());
  }
};

}  // namespace qv::test
