// The main road, end to end: on a real X server (Xvfb + openbox) with a
// real sound server (headless pulseaudio), the user double-taps Control while
// a zenity entry holds the focus, speaks, and double-taps again; the real
// quillovox-headless (no mock switches) records, uploads to the fake
// service, pastes the text into the entry and puts the user's clipboard
// back. Ordinary Ctrl shortcuts afterwards start nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "audio/audio_support.h"
#include "core/text.h"
#include "fakes/fake_service.h"
#include "history/history_fixture.h"
#include "support/headless_driver.h"
#include "support/key_driver.h"
#include "support/pulse_server.h"
#include "support/workflow_requests.h"
#include "support/x_session.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSpoken = "Please write this sentence into the focused window.";
constexpr const char* kTranscript = "Bonjour le monde";

void keys(const std::vector<std::string>& args) {
  press_keys(QV_XTEST_KEYS, args);
}

// The events sent to every window, in order.
std::vector<json> broadcast(HeadlessDriver& d) {
  std::vector<json> out;
  for (auto& e : d.events()) {
    if (e["target"] == "*") out.push_back(std::move(e));
  }
  return out;
}

std::vector<json> payloads(const std::vector<json>& events, const std::string& name) {
  std::vector<json> out;
  for (const auto& e : events) {
    if (e["event"] == name) out.push_back(e["payload"]);
  }
  return out;
}

std::vector<std::string> states(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (const auto& p : payloads(events, "recording_state")) out.push_back(p["state"]);
  return out;
}

// Position of the n-th (0-based) event of that name, or npos.
std::size_t position(const std::vector<json>& events, const std::string& name, std::size_t n = 0) {
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i]["event"] == name && n-- == 0) return i;
  }
  return std::string::npos;
}

bool log_has(const HeadlessDriver& d, const std::string& text) {
  std::error_code ec;
  if (!std::filesystem::exists(d.log_path(), ec)) return false;
  return read_file(d.log_path()).find(text) != std::string::npos;
}

// The real client on the display, with the sound server and the service.
HeadlessOptions client_options(const TempDir& profile, const PulseServer& pulse,
                               const FakeService& svc, int insert_delay_ms) {
  write_file(profile / "config/quillovox-store.json",
             json{{"advanced_insert_delay_ms", insert_delay_ms}}.dump());
  HeadlessOptions o;
  o.profile_root = profile.str();
  o.env = {{"PULSE_SERVER", pulse.server()},
           {"QUILLOVOX_BACKEND_URL", svc.url()},
           {"QUILLOVOX_LOG_LEVEL", "debug"}};
  return o;
}

// Waits until the client hears the keys and its setup is over.
void wait_ready(HeadlessDriver& d) {
  // The listener logs this once its key events are selected on the server.
  ASSERT_TRUE(wait_until([&] { return log_has(d, "macOS modifier listener started"); }, 30s))
      << "the modifier listener did not start";
  // An answer comes once setup is over, the double-tap map installed.
  ASSERT_TRUE(d.call("get_recording_state").contains("ok"));
}

// Double-taps Control and waits until the recording runs.
void start_dictation(HeadlessDriver& d) {
  ASSERT_NO_FATAL_FAILURE(keys(kControlDoubleTap));
  ASSERT_TRUE(wait_until(
      [&] {
        auto s = states(broadcast(d));
        return std::find(s.begin(), s.end(), "recording") != s.end();
      },
      20s))
      << "no recording after the first double tap";
}

// The display, the sound server and the service: each one that cannot
// start fails the test here.
class MainRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    try {
      x_.emplace();
    } catch (const std::exception& e) {
      FAIL() << "the X session did not start: " << e.what();
    }
    pulse_.emplace();
    ASSERT_EQ(pulse_->error(), "") << "the pulseaudio fixture must start";
    svc_.serve_context();
    svc_.on("POST", "/transcriptions",
            FakeReply::json_reply(200, {{"text", kTranscript}, {"model_used", "m"}}));
    svc_.on("POST", "/sync/push", FakeReply::json_reply(200, {{"status", "ok"}}));
  }

  ScopedEnv no_wayland_{"WAYLAND_DISPLAY", nullptr};
  std::optional<XSession> x_;
  std::optional<PulseServer> pulse_;
  FakeService svc_;
};

TEST_F(MainRoad, DoubleTapDictatesIntoTheFocusedWindowAndRestoresTheClipboard) {
  PulseServer& pulse = *pulse_;
  FakeService& svc = svc_;
  TempDir dir;
  const auto speech = dir / "speech.wav";
  ASSERT_TRUE(speak_to_wav(kSpoken, speech)) << "espeak-ng failed";

  // The user's clipboard, and the focused window the text is for.
  Child previous = xclip_own("clipboard", "previous text");
  Child::Options zo;
  zo.capture_output = true;
  Child zenity({"zenity", "--entry", "--title", "Main road target"}, zo);
  const unsigned long target = x::wait_window("Main road target");
  ASSERT_TRUE(wait_until([&] { return x::active_window() == target; }, 15s))
      << "the zenity entry did not get the focus";

  // The insert delay leaves a loaded machine's zenity time to ask for the
  // clipboard before it is restored.
  TempDir profile;
  HeadlessDriver d(client_options(profile, pulse, svc, 1000));
  ASSERT_NO_FATAL_FAILURE(wait_ready(d));

  // First double tap: the dictation starts.
  ASSERT_NO_FATAL_FAILURE(start_dictation(d));
  pulse.play(speech);
  // The tail of the speech still travels through the server.
  std::this_thread::sleep_for(300ms);

  // Second double tap: it stops, uploads, pastes and settles idle.
  ASSERT_NO_FATAL_FAILURE(keys(kControlDoubleTap));
  ASSERT_TRUE(wait_until(
      [&] {
        auto s = states(broadcast(d));
        return !s.empty() && s.back() == "idle";
      },
      40s))
      << "the dictation did not end idle; states seen: " << json(states(broadcast(d))).dump()
      << ", double taps heard: " << payloads(broadcast(d), "hotkey_triggered").size();
  std::vector<json> events = broadcast(d);
  EXPECT_EQ(payloads(events, "hotkey_triggered"), (std::vector<json>{"profile:1", "profile:1"}));
  EXPECT_EQ(payloads(events, "speechmike_action"), (std::vector<json>{"profile:1", "profile:1"}));
  EXPECT_EQ(states(events), (std::vector<std::string>{"recording", "processing", "idle"}));
  // Each tap is announced before it is acted on.
  EXPECT_LT(position(events, "hotkey_triggered", 0), position(events, "speechmike_action", 0));
  EXPECT_LT(position(events, "speechmike_action", 0), position(events, "recording_state", 0));
  EXPECT_LT(position(events, "hotkey_triggered", 1), position(events, "speechmike_action", 1));
  EXPECT_LT(position(events, "speechmike_action", 1), position(events, "recording_state", 1));
  EXPECT_EQ(payloads(events, "text_injected"), (std::vector<json>{kTranscript}));
  EXPECT_EQ(d.call("get_recording_state")["ok"]["state"], json("idle"));

  // The service saw one workflow: begin, context and upload under one id.
  WorkflowRequests r;
  ASSERT_NO_FATAL_FAILURE(expect_one_workflow(svc, r));
  EXPECT_EQ(r.begin.json_body, (json{{"profile_id", 1}, {"recording_mode", "voice"}}));
  EXPECT_EQ(r.complete.json_body->at("profile_id"), 1);
  EXPECT_EQ(r.complete.json_body->at("recording_mode"), "voice");
  ASSERT_NE(r.upload.part("profile_id"), nullptr);
  EXPECT_EQ(r.upload.part("profile_id")->data, "1");
  const FakePart* file = r.upload.part("file");
  ASSERT_NE(file, nullptr);

  // The speech is in the upload, as long as it was spoken.
  const auto uploaded = dir / ("upload-" + file->filename.value_or("audio"));
  write_file(uploaded, file->data);
  auto heard = loud_span(decode_mono16k(uploaded), 0.02f);
  auto spoken = loud_span(decode_mono16k(speech), 0.02f);
  ASSERT_TRUE(heard.found) << "no speech in the upload";
  EXPECT_NEAR(heard.length() / 16000.0, spoken.length() / 16000.0, 0.3);

  // The user's clipboard is back once the insert delay has passed.
  EXPECT_TRUE(wait_until([] { return xclip_read("clipboard") == "previous text"; }, 20s));
  EXPECT_TRUE(wait_until(
      [&] { return log_has(d, "Clipboard restored after successful conditional check"); }, 10s));

  // The history row and its kept recording, which is the uploaded file.
  const std::string db = (profile / "data" / "history.db").string();
  EXPECT_EQ(sqlite3_cli(db,
                        "SELECT t.profile_id, t.transcribed_text, t.stt_model_used "
                        "FROM Transcriptions t JOIN AudioRecordings a ON a.id = "
                        "t.audio_recording_id"),
            "1|Bonjour le monde|m\n");
  const std::string kept = trim(sqlite3_cli(db, "SELECT file_path FROM AudioRecordings"));
  EXPECT_EQ(std::filesystem::path(kept).parent_path(), profile / "data" / "audio_records");
  EXPECT_EQ(read_file(kept), file->data);

  // Ctrl+A then Ctrl+C in the entry: the text is copied, nothing starts.
  ASSERT_NO_FATAL_FAILURE(keys({"+Control_L", "+a", "-a", "-Control_L", "sleep:60", "+Control_L",
                                "+c", "-c", "-Control_L"}));
  EXPECT_TRUE(wait_until([] { return xclip_read("clipboard") == kTranscript; }, 15s))
      << "the shortcuts did not reach the entry";
  // Past the double-tap window, with room for a loaded listener thread.
  std::this_thread::sleep_for(1500ms);
  events = broadcast(d);
  EXPECT_EQ(payloads(events, "hotkey_triggered").size(), 2u);
  EXPECT_EQ(states(events).size(), 3u);
  EXPECT_EQ(d.call("get_recording_state")["ok"]["state"], json("idle"));

  // The entry holds the pasted text.
  ASSERT_EQ(x::active_window(), target);
  auto confirmed = run_process({"xdotool", "key", "Return"});
  ASSERT_TRUE(confirmed && confirmed->exit_code == 0);
  EXPECT_EQ(zenity.output(15s), std::string(kTranscript) + "\n");
  EXPECT_EQ(d.finish(), 0);
}

// The dictation's text goes to the window that had the focus when it
// began, even when another window is remembered while its paste waits for
// the one before it.
TEST_F(MainRoad, ADictationPastesIntoItsOwnWindowWhateverIsRememberedMeanwhile) {
  Child previous = xclip_own("clipboard", "previous text");
  Child::Options zo;
  zo.capture_output = true;
  Child other({"zenity", "--entry", "--title", "Other target"}, zo);
  const unsigned long other_window = x::wait_window("Other target");
  Child dictated({"zenity", "--entry", "--title", "Dictation target"}, zo);
  const unsigned long dictated_window = x::wait_window("Dictation target");
  ASSERT_TRUE(wait_until([&] { return x::active_window() == dictated_window; }, 15s));
  auto activate = [](unsigned long w) {
    auto r = run_process({"xdotool", "windowactivate", "--sync", std::to_string(w)});
    return r && r->exit_code == 0;
  };
  auto confirm = [&](unsigned long w, Child& zenity) {
    if (!activate(w)) return std::string("(not activated)");
    auto r = run_process({"xdotool", "key", "Return"});
    if (!r || r->exit_code != 0) return std::string("(no Return)");
    return zenity.output(15s);
  };

  // A paste before the dictation's, whose insert delay holds it back.
  TempDir profile;
  HeadlessOptions o = client_options(profile, *pulse_, svc_, 4000);
  o.env["QUILLOVOX_MIN_HISTORY_SECONDS"] = "0";  // however short the recording
  HeadlessDriver d(o);
  ASSERT_NO_FATAL_FAILURE(wait_ready(d));
  ASSERT_NO_FATAL_FAILURE(start_dictation(d));
  EXPECT_EQ(d.call("inject_text", {{"text", "one-"}})["ok"], nullptr);
  // Stopped as the interface's button does: a double tap now could fall
  // into the paste's own keys, which the listener leaves alone.
  d.send_line(
      dump(json{{"id", 60}, {"cmd", "stop_voice_transcription"}, {"args", json::object()}}));
  // The text is on its way to the paste: another window is remembered.
  ASSERT_TRUE(wait_until([&] { return log_has(d, "Transcription received"); }, 40s));
  ASSERT_TRUE(activate(other_window));
  EXPECT_EQ(d.call("cache_foreground_window")["ok"], nullptr);
  EXPECT_EQ(d.wait_answer(60, 60s)["ok"]["text"], kTranscript);
  EXPECT_EQ(payloads(broadcast(d), "text_injected"), (std::vector<json>{"one-", kTranscript}));

  EXPECT_EQ(confirm(dictated_window, dictated), std::string("one-") + kTranscript + "\n");
  EXPECT_EQ(confirm(other_window, other), "\n");
  EXPECT_EQ(d.finish(), 0);
}

}  // namespace
}  // namespace qv::test
