// Voice and dual recordings in-process with a fake microphone, desktop, LED
// and service: the start and stop orders, the failure paths and the state
// table with its one-owner rules (stop racing stop, stop during start, a
// stop that ends after a newer recording began).
#include <gtest/gtest.h>

#include <future>

#include "history/finish.h"
#include "history/history_fixture.h"
#include "support/wait.h"
#include "workflow/dual.h"
#include "workflow/voice.h"
#include "workflow_fixture.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;
using workflow::RecordingState;

// Each test runs against the fake microphone, desktop, LED and service from WorkflowTest. The
// journal records LED, state, focus, paste and event lines in the order they happen.
class Recording : public WorkflowTest {};

TEST_F(Recording, VoiceStartsAndStopsInOrderAndPastesIntoTheRememberedWindow) {
  // The start remembers the window focused at that moment as frontmost_app_id. The stop pastes
  // there even though 0x99 has the focus by then.
  desktop_->active = "0x2a";
  ASSERT_TRUE(workflow::voice_transcription_start(app_, 7).ok());
  auto s = slot();
  ASSERT_TRUE(s.session);
  EXPECT_EQ(s.session->mode, "voice");
  EXPECT_EQ(s.session->profile_id, 7u);
  EXPECT_EQ(s.session->frontmost_app_id, "0x2a");
  EXPECT_EQ(s.phase, workflow::SessionPhase::Running);
  EXPECT_TRUE(capture_running());
  // A start arms one max-duration timer, and the stop below disarms it.
  EXPECT_EQ(workflow::armed_max_duration_timers(), 1u);
  EXPECT_EQ(journal_.lines(), (std::vector<std::string>{"led on", "state recording"}));
  const std::string wf = s.session->workflow_id;

  record_for(300ms);
  desktop_->active = "0x99";  // another window has the focus by now
  journal_.clear();
  auto answer = workflow::stop_voice_transcription(app_);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, ordered_json({{"text", "hello world"}}));
  EXPECT_EQ(journal_.lines(),
            (std::vector<std::string>{
                "state processing", "led off", "activate 0x2a", "Ctrl+V",
                R"(transcription_result {"raw":{"text":"hello world"},"text":"hello world"})",
                R"(history_updated {"source":"voice"})", "state idle"}));

  auto begin = svc_.requests_to("POST", "/transcriptions/context/begin");
  auto upload = svc_.requests_to("POST", "/transcriptions");
  ASSERT_EQ(begin.size(), 1u);
  ASSERT_EQ(upload.size(), 1u);
  EXPECT_EQ(*begin[0].json_body, (json{{"profile_id", 7}, {"recording_mode", "voice"}}));
  // One workflow id ties begin, upload and complete together. Complete may arrive after the stop
  // returns, so the test polls for it.
  EXPECT_EQ(begin[0].header("x-workflow-id"), wf);
  EXPECT_EQ(upload[0].header("x-workflow-id"), wf);
  EXPECT_EQ(upload[0].part("file")->filename, "recording.mp3");
  EXPECT_EQ(upload[0].part("profile_id")->data, "7");
  EXPECT_TRUE(wait_until([&] {
    auto c = svc_.requests_to("POST", "/transcriptions/context/complete");
    return c.size() == 1 && c[0].header("x-workflow-id") == wf;
  }));

  EXPECT_FALSE(slot().session);
  EXPECT_FALSE(capture_running());
  EXPECT_EQ(workflow::armed_max_duration_timers(), 0u);
  // The row keeps profile 7, the text, sync_status local and a linked audio recording.
  EXPECT_EQ(sqlite3_cli(db(),
                        "SELECT profile_id, transcribed_text, sync_status, "
                        "audio_recording_id IS NOT NULL FROM Transcriptions"),
            "7|hello world|local|1\n");
  const std::string log = log_.text();
  // len=11 is the length of "hello world".
  for (const char* line :
       {"[INFO][app_lib::commands] Voice transcription start requested",
        "[INFO][app_lib::commands] Voice transcription profile_id=Some(7)",
        "| mode=voice | profile_id=Some(7)", "[INFO][app_lib::commands] Audio captured: format=mp3",
        "[INFO][app_lib::commands] Transcription received (len=11)"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

TEST_F(Recording, DualStartsAndStopsInOrderAndAnswersOnlyTheCaller) {
  ASSERT_TRUE(workflow::start_recording_workflow(app_).ok());
  // A dual session has no profile of its own; the profile 4 given to the stop is the one uploaded
  // and stored.
  EXPECT_EQ(slot().session->mode, "dual");
  EXPECT_FALSE(slot().session->profile_id);
  EXPECT_EQ(journal_.lines(), (std::vector<std::string>{"led on", "state recording"}));
  record_for(300ms);
  journal_.clear();
  auto result = workflow::stop_recording_workflow(app_, 4);
  ASSERT_TRUE(result.ok()) << result.error();
  ordered_json j = workflow::to_json(*result);
  EXPECT_EQ(j["backend_response"], ordered_json({{"text", "hello world"}}));
  EXPECT_EQ(j["mock"], false);
  EXPECT_GE(j["duration_secs"].get<double>(), 0.3);
  // to_json puts recording_id first (null here) and then bytes. bytes equals the size of the
  // uploaded file part.
  EXPECT_EQ(dump(j).rfind(R"({"recording_id":null,"bytes":)", 0), 0u) << dump(j);
  // Unlike voice, dual neither refocuses nor pastes, and it announces history with source stream
  // before the LED goes off.
  EXPECT_EQ(journal_.lines(),
            (std::vector<std::string>{"state processing", R"(history_updated {"source":"stream"})",
                                      "led off", "state idle"}));
  auto upload = svc_.requests_to("POST", "/transcriptions");
  ASSERT_EQ(upload.size(), 1u);
  EXPECT_EQ(upload[0].part("profile_id")->data, "4");
  EXPECT_EQ(j["bytes"], upload[0].part("file")->data.size());
  EXPECT_EQ(*svc_.requests_to("POST", "/transcriptions/context/begin")[0].json_body,
            (json{{"profile_id", nullptr}, {"recording_mode", "dual"}}));
  EXPECT_EQ(sqlite3_cli(db(), "SELECT profile_id, transcribed_text FROM Transcriptions"),
            "4|hello world\n");
}

TEST_F(Recording, StartRefusals) {
  // No profile: the error state, nothing else.
  EXPECT_EQ(workflow::voice_transcription_start(app_, std::nullopt).error(),
            "voice profile id required (configure triggers)");
  EXPECT_EQ(current_state(), RecordingState::Error);
  EXPECT_NE(log_.text().find("[WARN][app_lib::commands] Voice transcription requested without "
                             "profile id (configure triggers)."),
            std::string::npos);

  // One recording of either kind at a time.
  ASSERT_TRUE(workflow::start_recording_workflow(app_).ok());
  EXPECT_EQ(workflow::voice_transcription_start(app_, 3).error(), "recording already active");
  EXPECT_EQ(workflow::start_recording_workflow(app_).error(), "recording already active");
  EXPECT_NE(log_.text().find("Voice transcription already active, ignoring start request"),
            std::string::npos);
}

TEST_F(Recording, AnAnnouncementThatFailsShowsTheErrorAndFreesTheSlot) {
  // A local port with nothing listening, so a client aimed at it cannot connect at all.
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_local_port());
  auto start = [&](bool voice) -> Result<void> {
    if (voice) return workflow::voice_transcription_start(app_, 3);
    auto r = workflow::start_recording_workflow(app_);
    if (!r) return Err(r.error());
    return Ok();
  };
  for (bool voice : {true, false}) {
    // Four rounds: voice and dual, each with a service that answers 503 and with one that cannot
    // be reached. Only a reachable service puts the status into the error text.
    for (bool reachable : {true, false}) {
      SCOPED_TRACE(std::string(voice ? "voice" : "dual") +
                   (reachable ? ", refused" : ", unreachable"));
      svc_.on("POST", "/transcriptions/context/begin",
              FakeReply::json_reply(503, {{"detail", "busy"}}));
      if (!reachable) *st_->backend.lock() = backend::new_backend_client(closed, "test-key");
      // Gives each round a known idle start; the journal is cleared afterwards, so only the
      // failing start's lines remain.
      ASSERT_TRUE(workflow::set_recording_state(app_, RecordingState::Idle).ok());
      journal_.clear();
      auto failed = start(voice);
      ASSERT_FALSE(failed.ok());
      EXPECT_EQ(failed.error().rfind("context prefetch begin failed: ", 0), 0u) << failed.error();
      EXPECT_EQ(failed.error().find("\"status\":503") != std::string::npos, reachable)
          << failed.error();
      // Nothing records, and the badge and the header say so.
      EXPECT_FALSE(slot().session);
      EXPECT_FALSE(capture_running());
      // A failed announcement sends only the error state, since the LED was never switched on.
      EXPECT_EQ(journal_.lines(), std::vector<std::string>{"state error"});
      EXPECT_EQ(current_state(), RecordingState::Error);

      // With the service back, the next start is not refused as active.
      *st_->backend.lock() = backend::new_backend_client(svc_.url(), "test-key");
      svc_.on("POST", "/transcriptions/context/begin", FakeReply::json_reply(200, json::object()));
      journal_.clear();
      ASSERT_TRUE(start(voice).ok());
      EXPECT_EQ(journal_.lines(), (std::vector<std::string>{"led on", "state recording"}));
      // Each round ends its recording, so the next round starts with an empty slot.
      ASSERT_TRUE(voice ? workflow::stop_voice_transcription(app_).ok()
                        : workflow::stop_recording_workflow(app_, std::nullopt).ok());
    }
  }
}

TEST_F(Recording, ACaptureThatCannotStartEmptiesTheSlot) {
  // With no default input device the capture cannot start.
  fake_host_.host->set_default(nullptr);
  for (bool voice : {true, false}) {
    journal_.clear();
    // The dual start returns another result type, mapped here to Result<void> so both kinds
    // compare alike.
    auto r = voice ? workflow::voice_transcription_start(app_, 3)
             : workflow::start_recording_workflow(app_).ok() ? Result<void>()
                                                             : Err("x");
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(slot().session);
    // Voice shows the error; dual leaves the state as it was.
    EXPECT_EQ(journal_.lines(),
              voice ? std::vector<std::string>{"state error"} : std::vector<std::string>{});
  }
}

TEST_F(Recording, AStartThatFailsAfterTheCaptureBeganLeavesNothingRunning) {
  for (bool voice : {true, false}) {
    // With the state lock poisoned, the start fails with "lock" after the LED went on. The journal
    // then shows the LED off again and no state line, since the state cannot be written.
    st_->recording_state.poison();
    journal_.clear();
    auto r = voice ? workflow::voice_transcription_start(app_, 3)
                   : (workflow::start_recording_workflow(app_).ok() ? Result<void>() : Err("lock"));
    EXPECT_EQ(r.error(), "lock");
    EXPECT_FALSE(slot().session);
    EXPECT_FALSE(capture_running());
    EXPECT_EQ(workflow::armed_max_duration_timers(), 0u);
    EXPECT_EQ(journal_.lines(), (std::vector<std::string>{"led on", "led off"}));
  }
}

TEST_F(Recording, VoiceStopEndings) {
  // One stop scenario: the minimum history length in seconds, the service's upload reply, whether
  // the service is mocked, whether the desktop accepts pasting, the journal expected after "led
  // off", the final state and the upload count.
  struct Case {
    const char* name;
    const char* min_secs;
    FakeReply reply;
    bool mock_backend;
    bool trusted;
    std::vector<std::string> tail;  // the journal after "led off"
    RecordingState final_state;
    std::size_t uploads;
  };
  // too short: 150 ms is under the 5 s minimum, so nothing is uploaded and the answer reports
  // skipped with the measured duration, written DUR here. no text: a reply without text still
  // gives a history row, but nothing is pasted. mock service: no upload and a mock text is pasted.
  // paste refused: the text is announced but the state ends in error. upload fails: 502 ends in
  // error with no result line.
  std::vector<Case> cases = {
      {"too short",
       "5",
       FakeReply::json_reply(200, {{"text", "x"}}),
       false,
       true,
       {R"(transcription_result {"duration_secs":DUR,"reason":"min_duration","skipped":true,"text":""})",
        "state idle"},
       RecordingState::Idle,
       0},
      {"no text",
       "0.1",
       FakeReply::json_reply(200, {{"status", "done"}}),
       false,
       true,
       {R"(transcription_result {"raw":{"status":"done"},"text":""})",
        R"(history_updated {"source":"voice"})", "state idle"},
       RecordingState::Idle,
       1},
      {"mock service",
       "0.1",
       FakeReply::json_reply(500, json::object()),
       true,
       true,
       {"Ctrl+V",
        R"x(transcription_result {"raw":{"text":"(mock transcription)"},"text":"(mock transcription)"})x",
        R"(history_updated {"source":"voice"})", "state idle"},
       RecordingState::Idle,
       0},
      {"paste refused",
       "0.1",
       FakeReply::json_reply(200, {{"text", "hi"}}),
       false,
       false,
       {R"(transcription_result {"raw":{"text":"hi"},"text":"hi"})",
        R"(history_updated {"source":"voice"})", "state error"},
       RecordingState::Error,
       1},
      {"upload fails",
       "0.1",
       FakeReply::json_reply(502, {{"detail", "down"}}),
       false,
       true,
       {"state error"},
       RecordingState::Error,
       1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv min("QUILLOVOX_MIN_HISTORY_SECONDS", c.min_secs);
    svc_.on("POST", "/transcriptions", c.reply);
    svc_.clear_requests();
    // Both flags are set in every round, so a case never inherits them from the case before.
    st_->mock_backend = c.mock_backend;
    desktop_->trusted = c.trusted;
    ASSERT_TRUE(workflow::voice_transcription_start(app_, 2).ok());
    record_for(150ms);
    journal_.clear();
    auto answer = workflow::stop_voice_transcription(app_);
    auto lines = journal_.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "state processing");
    EXPECT_EQ(lines[1], "led off");
    std::vector<std::string> tail(lines.begin() + 2, lines.end());
    if (std::string(c.name) == "too short") {
      ASSERT_TRUE(answer.ok());
      EXPECT_EQ((*answer)["skipped"], true);
      // The measured duration is known only after the stop, so it replaces DUR in the expected
      // lines and answer.
      std::string dur = dump((*answer)["duration_secs"]);
      for (auto& t : c.tail) {
        if (auto at = t.find("DUR"); at != std::string::npos) t.replace(at, 3, dur);
      }
      EXPECT_EQ(dump(json(*answer)), R"({"duration_secs":)" + dur +
                                         R"(,"reason":"min_duration","skipped":true,"text":""})");
    } else if (std::string(c.name) == "upload fails") {
      ASSERT_FALSE(answer.ok());
      EXPECT_NE(answer.error().find("\"status\":502"), std::string::npos) << answer.error();
    } else {
      ASSERT_TRUE(answer.ok()) << answer.error();
    }
    EXPECT_EQ(tail, c.tail);
    EXPECT_EQ(current_state(), c.final_state);
    // The count covers this round alone, because the requests were cleared at its start.
    EXPECT_EQ(svc_.requests_to("POST", "/transcriptions").size(), c.uploads);
    EXPECT_FALSE(slot().session);
  }
  // The refused paste was announced.
  bool announced = false;
  // The paste refused case also emits injection_failed through the shell.
  for (auto& e : shell_.events()) announced |= e.event == "injection_failed";
  EXPECT_TRUE(announced);
}

TEST_F(Recording, DualStopSwitchesTheLedOffWhenTheUploadFails) {
  svc_.on("POST", "/transcriptions", FakeReply::json_reply(500, {{"detail", "boom"}}));
  ASSERT_TRUE(workflow::start_recording_workflow(app_).ok());
  record_for(150ms);
  journal_.clear();
  auto r = workflow::stop_recording_workflow(app_, std::nullopt);
  ASSERT_FALSE(r.ok());
  // A failed dual upload still switches the LED off before the error state.
  EXPECT_EQ(journal_.lines(),
            (std::vector<std::string>{"state processing", "led off", "state error"}));
  EXPECT_FALSE(slot().session);
}

TEST_F(Recording, AStopWithAnEmptySlotStopsABareCaptureOrFails) {
  // With no session and no capture, the voice stop still goes through processing and LED off
  // before failing into the error state.
  auto r = workflow::stop_voice_transcription(app_);
  EXPECT_EQ(r.error(), "no active capture");
  EXPECT_EQ(journal_.lines(),
            (std::vector<std::string>{"state processing", "led off", "state error"}));

  // A capture started by the capture command is stopped and uploaded under a
  // new workflow id and no profile.
  ASSERT_TRUE(audio::start_audio_capture(app_, 16000, 1).ok());
  record_for(200ms);
  auto dual = workflow::stop_recording_workflow(app_, std::nullopt);
  ASSERT_TRUE(dual.ok()) << dual.error();
  auto upload = svc_.requests_to("POST", "/transcriptions");
  ASSERT_EQ(upload.size(), 1u);
  EXPECT_EQ(upload[0].part("profile_id"), nullptr);
  // The fresh workflow id is 36 characters long.
  EXPECT_EQ(upload[0].header("x-workflow-id")->size(), 36u);
}

TEST_F(Recording, ACaptureThatCannotStopFreesTheSlotForTheNextStart) {
  ASSERT_TRUE(workflow::voice_transcription_start(app_, 2).ok());
  // Resetting the capture leaves the session with nothing to stop.
  st_->capture.lock()->reset();  // the capture is gone from under the session
  EXPECT_EQ(workflow::stop_voice_transcription(app_).error(), "no active capture");
  EXPECT_EQ(current_state(), RecordingState::Error);
  // The failed stop still empties the slot, so the start below is not refused as already active.
  EXPECT_FALSE(slot().session);
  ASSERT_TRUE(workflow::voice_transcription_start(app_, 2).ok());
  EXPECT_EQ(current_state(), RecordingState::Recording);
}

TEST_F(Recording, ASecondStopOrAStopDuringTheStartDoesNothing) {
  // A stop while the start waits for its announcement.
  svc_.on("POST", "/transcriptions/context/begin",
          FakeReply::json_reply(200, json::object()).with_delay(400ms));
  // The begin reply is held 400 ms, so the session sits in the slot, still starting, while both
  // kinds of stop are tried.
  auto start =
      std::async(std::launch::async, [&] { return workflow::voice_transcription_start(app_, 5); });
  ASSERT_TRUE(wait_until([&] { return slot().session.has_value(); }));
  EXPECT_EQ(workflow::stop_voice_transcription(app_).error(), "recording still starting");
  EXPECT_EQ(workflow::stop_recording_workflow(app_, std::nullopt).error(),
            "recording still starting");
  ASSERT_TRUE(start.get().ok());
  EXPECT_EQ(journal_.lines(), (std::vector<std::string>{"led on", "state recording"}));
  record_for(150ms);

  // A stop while another one holds the session (here: switching the LED off).
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // A LED device whose set_led blocks until the promise is set. The first stop waits inside it
  // while it owns the session, and entered shows it got there.
  struct SlowLed final : speechmike::SpeechMikeDevice {
    std::shared_future<void> gate;
    std::atomic<bool> entered{false};
    std::optional<speechmike::Report> read_report() override { return std::nullopt; }
    Result<void> set_led(bool) override {
      entered = true;
      gate.wait();
      return Ok();
    }
    bool is_connected() override { return true; }
  };
  auto slow = std::make_shared<SlowLed>();
  slow->gate = released;
  // Installs the blocking device as the manager's connected device, so the next LED switch goes
  // through it.
  speechmike::set_speechmike_connected(*st_->speechmike->manager, slow);
  auto first =
      std::async(std::launch::async, [&] { return workflow::stop_voice_transcription(app_); });
  ASSERT_TRUE(wait_until([&] { return slow->entered.load(); }));
  EXPECT_EQ(workflow::stop_voice_transcription(app_).error(), "recording already stopping");
  EXPECT_EQ(workflow::stop_recording_workflow(app_, std::nullopt).error(),
            "recording already stopping");
  release.set_value();
  ASSERT_TRUE(first.get().ok());
  EXPECT_EQ(current_state(), RecordingState::Idle);
  // Only the first stop uploads; the refused ones did nothing.
  EXPECT_EQ(svc_.requests_to("POST", "/transcriptions").size(), 1u);
}

TEST_F(Recording, AStopEndingAfterANewerRecordingBeganLeavesItsStateAndLedAlone) {
  for (bool voice : {true, false}) {
    SCOPED_TRACE(voice ? "voice" : "dual");
    // The upload is held 500 ms, so the newer recording starts while the old stop is still waiting
    // for it.
    svc_.on("POST", "/transcriptions",
            FakeReply::json_reply(200, {{"text", "slow"}}).with_delay(500ms));
    ASSERT_TRUE(voice ? workflow::voice_transcription_start(app_, 1).ok()
                      : workflow::start_recording_workflow(app_).ok());
    record_for(150ms);
    auto old_stop = std::async(std::launch::async, [&] {
      return voice ? workflow::stop_voice_transcription(app_).ok()
                   : workflow::stop_recording_workflow(app_, std::nullopt).ok();
    });
    // The session leaves the slot once its capture stopped: a new recording
    // can begin during the upload.
    ASSERT_TRUE(wait_until([&] { return !slot().session && !capture_running(); }));
    svc_.on("POST", "/transcriptions", FakeReply::json_reply(200, {{"text", "fast"}}));
    ASSERT_TRUE(workflow::voice_transcription_start(app_, 2).ok());
    const std::string newer = slot().session->workflow_id;
    // Cleared so the journal holds only what follows the newer start, including the old stop's
    // ending.
    journal_.clear();
    ASSERT_TRUE(old_stop.get());
    // Nothing of the old stop's ending reached the newer recording.
    for (const auto& line : journal_.lines()) {
      EXPECT_TRUE(line != "state idle" && line != "led off") << line;
    }
    EXPECT_EQ(current_state(), RecordingState::Recording);
    // Nor can the old recording's timer stop it.
    workflow::max_duration_stop(app_, "not-" + newer);
    EXPECT_EQ(slot().session->workflow_id, newer);
    // The newer recording is voice in both rounds, so a voice stop ends it.
    ASSERT_TRUE(workflow::stop_voice_transcription(app_).ok());
    EXPECT_EQ(current_state(), RecordingState::Idle);
  }
}

// Holds the requests of a route until it opens, at the latest when it goes.
class Gate {
 public:
  // Opening on destruction frees any request still held, so neither the service nor a waiting
  // future hangs.
  ~Gate() { open(); }
  // The handler holds Held through a shared_ptr, so it stays valid as long as the service keeps
  // the handler. Each call marks reached and then waits until open.
  FakeService::Handler holding(FakeReply reply) {
    return [held = held_, reply](const FakeRequest&) {
      std::unique_lock lock(held->mutex);
      held->reached = true;
      held->changed.wait(lock, [&] { return held->open; });
      return reply;
    };
  }
  bool reached() {
    std::lock_guard lock(held_->mutex);
    return held_->reached;
  }
  void open() {
    std::lock_guard lock(held_->mutex);
    held_->open = true;
    held_->changed.notify_all();
  }

 private:
  // State shared by a Gate and its handlers. Both flags are read and written under mutex, and
  // changed wakes held requests once open turns true.
  struct Held {
    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false;
    bool open = false;
  };
  std::shared_ptr<Held> held_ = std::make_shared<Held>();
};

// A newer start that fails before it changed anything (a dual start whose
// capture cannot begin) takes nothing from the stop it overtook: that stop
// still ends idle with the LED off, whether it ends before or after the
// start fails.
TEST_F(Recording, AStopOvertakenByAStartThatFailsStillEnds) {
  ScopedEnv any_length("QUILLOVOX_MIN_HISTORY_SECONDS", "0");
  // One fake microphone, made default each round so the old recording can start, and taken away
  // again before the newer start.
  const auto mic = fake_host_.host->add_device(audio::FakeDeviceScript{});
  for (bool voice : {true, false}) {
    for (bool stop_ends_first : {false, true}) {
      SCOPED_TRACE(std::string(voice ? "voice" : "dual") +
                   (stop_ends_first ? ", the stop ends first" : ", the start fails first"));
      std::future<bool> old_stop;
      std::future<Result<std::optional<std::string>>> newer;
      Gate upload, begin;  // opened before the futures wait, whatever happens
      fake_host_.host->set_default(mic);
      svc_.on("POST", "/transcriptions/context/begin", FakeReply::json_reply(200, json::object()));
      svc_.on("POST", "/transcriptions",
              upload.holding(FakeReply::json_reply(200, {{"text", "late"}})));
      ASSERT_TRUE(voice ? workflow::voice_transcription_start(app_, 1).ok()
                        : workflow::start_recording_workflow(app_).ok());
      old_stop = std::async(std::launch::async, [&] {
        return voice ? workflow::stop_voice_transcription(app_).ok()
                     : workflow::stop_recording_workflow(app_, std::nullopt).ok();
      });
      // Held in its upload, the stop has given the slot up.
      ASSERT_TRUE(wait_until([&] { return upload.reached(); }));
      ASSERT_FALSE(slot().session);

      // Without a default device, the newer dual start fails at its capture, after its
      // announcement has been let through.
      fake_host_.host->set_default(nullptr);
      svc_.on("POST", "/transcriptions/context/begin",
              begin.holding(FakeReply::json_reply(200, json::object())));
      newer =
          std::async(std::launch::async, [&] { return workflow::start_recording_workflow(app_); });
      ASSERT_TRUE(wait_until([&] { return begin.reached(); }));  // the slot is reserved
      if (stop_ends_first) {
        // The stop finishes while the newer start still holds the slot.
        upload.open();
        ASSERT_TRUE(old_stop.get());
        // The newer start may still record: its state is not the stop's.
        EXPECT_EQ(current_state(), RecordingState::Processing);
      }
      begin.open();
      EXPECT_FALSE(newer.get().ok());  // no microphone
      if (!stop_ends_first) {
        upload.open();
        ASSERT_TRUE(old_stop.get());
      }

      // In both orders the stop's ending stands: a dual start failing at its capture writes no
      // state or LED line, as the test above shows.
      EXPECT_EQ(current_state(), RecordingState::Idle);
      std::string led, state;
      for (const auto& line : journal_.lines()) {
        // Keeps only the last LED line and the last state line of the journal.
        if (line.rfind("led ", 0) == 0) led = line;
        if (line.rfind("state ", 0) == 0) state = line;
      }
      EXPECT_EQ(led, "led off");
      EXPECT_EQ(state, "state idle");
      journal_.clear();
    }
  }
}

TEST_F(Recording, AServiceClientLockFailureAtTheVoiceStopEndsInTheErrorState) {
  ASSERT_TRUE(workflow::voice_transcription_start(app_, 2).ok());
  record_for(150ms);
  // Poisoning the service client lock makes the stop fail with "lock" and leaves the error state.
  st_->backend.poison();
  EXPECT_EQ(workflow::stop_voice_transcription(app_).error(), "lock");
  EXPECT_EQ(current_state(), RecordingState::Error);
}

TEST_F(Recording, HistoryOffStillPushesWithoutARowAndSaveAudioKeepsAPrivateCopy) {
  set("history_enabled", false);
  set("sync_enabled", true);
  // The value with spaces and a capital still turns saving on, as the copy below shows.
  ScopedEnv save("QUILLOVOX_SAVE_AUDIO", " Yes ");
  std::filesystem::create_directories(recordings());
  std::vector<std::pair<std::optional<std::int64_t>, json>> pushes;
  // Records each push with its row id. With history off no row is written, so the id is empty.
  st_->sync_push = [&](state::App&, const history::SyncPush& p, std::optional<std::int64_t> row) {
    pushes.push_back({row, p.metadata});
    return Result<void>();
  };
  ASSERT_TRUE(workflow::voice_transcription_start(app_, 9).ok());
  record_for(150ms);
  ASSERT_TRUE(workflow::stop_voice_transcription(app_).ok());
  st_->sync_push = nullptr;
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_FALSE(pushes[0].first);
  EXPECT_EQ(pushes[0].second["filename"], "recording.mp3");
  EXPECT_EQ(pushes[0].second["profile_id"], 9);
  EXPECT_EQ(pushes[0].second["source"], "desktop");

  // The copy sits in the recordings folder under a fixed name, readable and writable by its owner
  // alone, and has the uploaded file's size.
  const auto copy = std::filesystem::path(recordings()) / "quillovox-last.mp3";
  struct stat st {};
  // lstat inspects the name itself, not what a link there would point to.
  ASSERT_EQ(::lstat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(copy).size(),
            static_cast<std::size_t>(
                svc_.requests_to("POST", "/transcriptions")[0].part("file")->data.size()));

  // A link planted at the name is not followed.
  std::filesystem::remove(copy);
  write_file(dir_ / "victim", "keep");
  // The planted link points to victim outside the folder. The save must leave victim as it is and
  // log a warning, while the stop still succeeds.
  std::filesystem::create_symlink(dir_ / "victim", copy);
  ASSERT_TRUE(workflow::voice_transcription_start(app_, 9).ok());
  record_for(150ms);
  ASSERT_TRUE(workflow::stop_voice_transcription(app_).ok());
  EXPECT_EQ(read_file(dir_ / "victim"), "keep");
  EXPECT_NE(log_.text().find("[WARN][app_lib::commands] Failed to save audio to " + copy.string()),
            std::string::npos);
}

class MockHardware : public WorkflowTest {
 protected:
  // With WorkflowTest(true) the dual stop skips the upload, as the test below shows.
  MockHardware() : WorkflowTest(true) {}
};

TEST_F(MockHardware, DualStopSkipsTheUploadAndStoresASilentRow) {
  ASSERT_TRUE(workflow::start_recording_workflow(app_).ok());
  record_for(200ms);
  journal_.clear();
  auto r = workflow::stop_recording_workflow(app_, 3);
  ASSERT_TRUE(r.ok()) << r.error();
  // A mocked stop reports mock, carries no service reply and sends no upload.
  EXPECT_TRUE(r->mock);
  EXPECT_FALSE(r->backend_response);
  EXPECT_EQ(svc_.requests_to("POST", "/transcriptions").size(), 0u);
  // There is no history_updated line here, though a row is stored with no text.
  EXPECT_EQ(journal_.lines(),
            (std::vector<std::string>{"state processing", "led off", "state idle"}));
  EXPECT_EQ(sqlite3_cli(db(), "SELECT count(*), transcribed_text IS NULL FROM Transcriptions"),
            "1|1\n");
}

}  // namespace
}  // namespace qv::test
