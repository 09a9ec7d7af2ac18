// Spoken recordings through a real sound server: a headless pulseaudio whose
// microphone hears what espeak-ng says. The dual workflow runs end to end in
// quillovox-headless against the fake service; the voice workflow runs
// in-process with the real capture and a fake desktop that takes the paste.
#include <gtest/gtest.h>

#include <thread>

#include "core/text.h"
#include "history/history_fixture.h"
#include "support/headless_driver.h"
#include "support/pulse_server.h"
#include "support/workflow_requests.h"
#include "telemetry/telemetry.h"
#include "workflow/voice.h"
#include "workflow_fixture.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

class Speech {
 public:
  static Speech& get() {
    static Speech s;
    return s;
  }
  PulseServer server;
  TempDir dir;
  std::filesystem::path wav = dir / "speech.wav";
  bool spoken = speak_to_wav(
      "This sentence is dictated into the test microphone, sent to the service, and stored.", wav);
  // Seconds of sound in the spoken file.
  double loud_secs() const { return loud_span(decode_mono16k(wav), 0.02f).length() / 16000.0; }

 private:
  Speech() = default;
};

void expect_fixture() {
  ASSERT_EQ(Speech::get().server.error(), "") << "the pulseaudio fixture must start";
  ASSERT_TRUE(Speech::get().spoken) << "espeak-ng failed";
}

// The uploaded audio: its length by ffprobe and its length of sound. The
// recording held at least `held_secs` (from the start's answer to the stop's
// call), none of which may be missing. `recorded_secs` is measured at the
// end of the stop; the file may run past it by what the sound server still
// delivered then, on a loaded machine some tenths.
void expect_spoken_upload(const FakePart& file, const std::filesystem::path& where,
                          double held_secs, double recorded_secs) {
  const auto path = where / *file.filename;
  write_file(path, file.data);
  auto probe = run_tool({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                         "default=noprint_wrappers=1:nokey=1", path.string()});
  ASSERT_TRUE(probe.success()) << probe.err;
  const double file_secs = std::stod(probe.out);
  EXPECT_GE(file_secs, held_secs - 0.3);
  EXPECT_LE(file_secs, recorded_secs + 1.0);
  auto sound = loud_span(decode_mono16k(path), 0.02f);
  ASSERT_TRUE(sound.found) << "no speech in the upload";
  EXPECT_NEAR(sound.length() / 16000.0, Speech::get().loud_secs(), 0.3);
}

TEST(SpeechEndToEnd, DualWorkflowFromTheMicrophoneToTheServiceAndTheHistory) {
  expect_fixture();
  FakeService svc;
  svc.on("POST", "/transcriptions/context/begin", FakeReply::json_reply(200, json::object()));
  svc.on("POST", "/transcriptions/context/complete", FakeReply::json_reply(200, json::object()));
  svc.on("POST", "/transcriptions",
         FakeReply::json_reply(200, {{"model_used", "stt-large"}, {"text", "Dictated text."}}));
  svc.on("POST", "/sync/push", FakeReply::json_reply(200, {{"status", "ok"}}));
  TempDir profile;
  HeadlessOptions o;
  o.env = {{"PULSE_SERVER", Speech::get().server.server()}, {"QUILLOVOX_BACKEND_URL", svc.url()}};
  o.profile_root = profile.str();
  HeadlessDriver d(o);

  json started = d.call("start_recording_workflow");
  ASSERT_EQ(started["ok"], (json{{"recording_id", nullptr}})) << started.dump();
  const auto held_from = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(300ms);
  Speech::get().server.play(Speech::get().wav);
  std::this_thread::sleep_for(300ms);
  const std::chrono::duration<double> held = std::chrono::steady_clock::now() - held_from;
  json stopped = d.call("stop_recording_workflow", {{"profileId", 4}});
  ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
  const json& r = stopped["ok"];
  EXPECT_EQ(r["backend_response"], (json{{"model_used", "stt-large"}, {"text", "Dictated text."}}));
  EXPECT_EQ(r["mock"], false);
  EXPECT_EQ(r["recording_id"], nullptr);
  const double recorded = r["duration_secs"].get<double>();
  EXPECT_GT(recorded, Speech::get().loud_secs());
  ASSERT_TRUE(d.wait_event("history_updated").has_value());
  EXPECT_EQ(d.finish(), 0);

  // One workflow id names the announcement, the context and the upload.
  WorkflowRequests w;
  ASSERT_NO_FATAL_FAILURE(expect_one_workflow(svc, w));
  EXPECT_EQ(w.complete.json_body->at("recording_mode"), "dual");
  EXPECT_EQ(w.upload.part("profile_id")->data, "4");
  ASSERT_NE(w.upload.part("file"), nullptr);
  EXPECT_EQ(r["bytes"], w.upload.part("file")->data.size());
  expect_spoken_upload(*w.upload.part("file"), profile.path(), held.count(), recorded);

  // The row, its kept recording and the announcement.
  const std::string db = (profile / "data" / "history.db").string();
  EXPECT_EQ(
      sqlite3_cli(db, "SELECT profile_id, transcribed_text, stt_model_used FROM Transcriptions"),
      "4|Dictated text.|stt-large\n");
  const std::string kept = trim(sqlite3_cli(db, "SELECT file_path FROM AudioRecordings"));
  EXPECT_EQ(std::filesystem::path(kept).parent_path(), profile / "data" / "audio_records");
  EXPECT_EQ(read_file(kept), w.upload.part("file")->data);
  std::vector<std::string> states;
  std::vector<json> updates;
  for (const auto& e : d.events()) {
    if (e["target"] != "*") continue;
    if (e["event"] == "recording_state") states.push_back(e["payload"]["state"]);
    if (e["event"] == "history_updated") updates.push_back(e["payload"]);
  }
  EXPECT_EQ(states, (std::vector<std::string>{"recording", "processing", "idle"}));
  // Sync is on by default: the row is pushed after it was announced.
  EXPECT_EQ(updates, (std::vector<json>{{{"source", "stream"}}, {{"source", "sync_push"}}}));
  auto pushed = svc.requests_to("POST", "/sync/push");
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].json_body->at("content").at("text"), "Dictated text.");
  EXPECT_EQ(trim(sqlite3_cli(db, "SELECT sync_status FROM Transcriptions")), "cloud");
}

class SpokenVoice : public WorkflowTest {
 protected:
  SpokenVoice() { audio::set_default_host(nullptr); }
  ScopedEnv pulse_{"PULSE_SERVER", Speech::get().server.server().c_str()};
  ScopedEnv telemetry_on_{"QUILLOVOX_TELEMETRY", "1"};
};

TEST_F(SpokenVoice, DictationFromTheMicrophoneIsUploadedPastedAndKept) {
  expect_fixture();
  telemetry::telemetry_reset_for_tests();
  svc_.on("POST", "/transcriptions", FakeReply::json_reply(200, {{"text", "Spoken words."}}));
  ASSERT_TRUE(workflow::voice_transcription_start(app_, 11).ok());
  const auto held_from = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(300ms);
  Speech::get().server.play(Speech::get().wav);
  std::this_thread::sleep_for(300ms);
  const std::chrono::duration<double> held = std::chrono::steady_clock::now() - held_from;
  auto answer = workflow::stop_voice_transcription(app_);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, ordered_json({{"text", "Spoken words."}}));
  EXPECT_EQ(current_state(), workflow::RecordingState::Idle);

  auto upload = svc_.requests_to("POST", "/transcriptions");
  ASSERT_EQ(upload.size(), 1u);
  EXPECT_EQ(upload[0].part("profile_id")->data, "11");
  const auto lines = journal_.lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()),
            (std::vector<std::string>{
                "Ctrl+V",
                R"(transcription_result {"raw":{"text":"Spoken words."},"text":"Spoken words."})",
                R"(history_updated {"source":"voice"})", "state idle"}));
  EXPECT_EQ(sqlite3_cli(db(), "SELECT profile_id, transcribed_text FROM Transcriptions"),
            "11|Spoken words.\n");

  // The telemetry lines of the dictation, in order.
  std::vector<json> events;
  for (const auto& line : split(read_file(dir_ / "telemetry.jsonl"), '\n')) {
    if (!line.empty()) events.push_back(json::parse(line));
  }
  telemetry::telemetry_reset_for_tests();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["event"], "voice_transcription.start");
  EXPECT_EQ(events[0]["fields"], (json{{"mode", "voice"}}));
  EXPECT_EQ(events[1]["event"], "voice_transcription.audio");
  EXPECT_EQ(events[1]["fields"]["bytes"], upload[0].part("file")->data.size());
  EXPECT_EQ(events[1]["fields"]["sample_rate"], 16000);
  EXPECT_EQ(events[1]["fields"]["channels"], 1);
  EXPECT_EQ(events[2]["event"], "voice_transcription.completed");
  EXPECT_EQ(
      events[2]["fields"],
      (json{{"inject_error", nullptr}, {"injected", true}, {"success", true}, {"text_len", 13}}));
  expect_spoken_upload(*upload[0].part("file"), dir_.path(), held.count(),
                       events[1]["fields"]["duration_secs"].get<double>());
}

}  // namespace
}  // namespace qv::test
