// The service failing under a dictation and a file transcription: refusing
// the connection, not answering in time, cutting its answer, answering
// invalid UTF-8 or far too much. Each ends in a clear error, the recording
// (or the file) kept and the client ready for the next one.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "core/process.h"
#include "fakes/fake_service.h"
#include "faults/dictation_fixture.h"
#include "support/headless_driver.h"
#include "support/temp_dir.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct ServiceFault {
  const char* name;
  FakeReply reply;         // the answer to the upload
  bool refuse = false;     // no service at all: the connection is refused
  const char* error_part;  // found in the error text
  // The upload's time limit; a file transcription keeps its fixed 300 s
  // and sits this case out.
  const char* timeout_secs = nullptr;
};

std::vector<ServiceFault> service_faults() {
  FakeReply cut =
      FakeReply::text(200, R"({"text":"hello world"})", {{"Content-Type", "application/json"}});
  cut.cut_after = 9;
  return {
      {"refused", FakeReply::text(200, ""), true, "Failed to connect"},
      {"too slow", FakeReply::json_reply(200, {{"text", "late"}}).with_delay(60s), false,
       "timed out", "2"},
      {"cut mid-body", cut, false, "transfer closed"},
      {"invalid UTF-8",
       FakeReply::text(200, "{\"text\":\"caf\xC3\x28\xFF\"}",
                       {{"Content-Type", "application/json"}}),
       false, "UTF-8"},
      // Within the answer cap: read whole, then refused as no JSON.
      {"50 MB", FakeReply::text(200, std::string(50u << 20, ' ')), false, "parse error"},
  };
}

std::size_t count_files(const fs::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

class DictationServiceFaults : public DictationFaultTest {};

TEST_F(DictationServiceFaults, EachEndsInAClearErrorAndKeepsTheRecording) {
  const backend::BackendClient working = *st_->backend.lock();
  for (auto& c : service_faults()) {
    SCOPED_TRACE(c.name);
    ScopedEnv timeout("QUILLOVOX_TRANSCRIBE_TIMEOUT_SECS", c.timeout_secs);
    svc_.on("POST", "/transcriptions", c.reply);
    *st_->backend.lock() = working;
    ASSERT_TRUE(workflow::voice_transcription_start(app_, 2).ok());
    record_for(200ms);
    const std::size_t kept_before = count_files(recordings());
    if (c.refuse) {
      *st_->backend.lock() = backend::new_backend_client(
          "http://127.0.0.1:" + std::to_string(closed_local_port()), "test-key");
    }
    journal_.clear();
    auto answer = workflow::stop_voice_transcription(app_);
    ASSERT_FALSE(answer.ok());
    EXPECT_NE(answer.error().find(c.error_part), std::string::npos) << answer.error();
    EXPECT_EQ(current_state(), workflow::RecordingState::Error);
    EXPECT_FALSE(slot().session);
    EXPECT_FALSE(capture_running());
    auto lines = journal_.lines();
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "Ctrl+V"), lines.end());
    // The recording stays on disk for the user.
    EXPECT_EQ(count_files(recordings()), kept_before + 1);
  }
  // The next dictation goes through.
  *st_->backend.lock() = working;
  svc_.on("POST", "/transcriptions", FakeReply::json_reply(200, {{"text", "hello world"}}));
  expect_dictation_pasted();
}

TEST(FileTranscriptionServiceFaults, EachEndsInAClearErrorAndLeavesTheFileAlone) {
  TempDir files;
  const fs::path wav = files / "speech.wav";
  auto made = run_process({"sox", "-n", "-r", "16000", "-b", "16", "-c", "1", wav.string(), "synth",
                           "1", "sine", "440"});
  ASSERT_TRUE(made && made->success()) << "sox failed";
  const std::string bytes = read_file(wav);
  for (auto& c : service_faults()) {
    if (c.timeout_secs != nullptr) continue;
    SCOPED_TRACE(c.name);
    FakeService svc;
    svc.on("POST", "/transcriptions", c.reply);
    HeadlessOptions o;
    o.env["QUILLOVOX_BACKEND_URL"] =
        c.refuse ? "http://127.0.0.1:" + std::to_string(closed_local_port()) : svc.url();
    HeadlessDriver d(o);
    json a = d.call("backend_transcribe_file", {{"filePath", wav.string()}}, 90s);
    ASSERT_TRUE(a.contains("error")) << a.dump().substr(0, 400);
    EXPECT_NE(a["error"].get<std::string>().find(c.error_part), std::string::npos) << a;
    EXPECT_EQ(read_file(wav), bytes);
    EXPECT_TRUE(d.call("get_runtime_storage_paths").contains("ok"));
    EXPECT_EQ(d.finish(), 0) << d.stderr_text();
  }
}

}  // namespace
}  // namespace qv::test
