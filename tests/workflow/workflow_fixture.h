// In-process set-up of the workflow suites: an application whose shell
// records events, a fake microphone (or the mock capture), a fake desktop
// that records pastes, a fake record LED, the fake service answering the
// context calls and the upload, and a private history.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_support.h"
#include "audio/capture.h"
#include "backend/client.h"
#include "core/tasks.h"
#include "desktop/injection.h"
#include "fakes/fake_service.h"
#include "platform/clipboard.h"
#include "speechmike/manager.h"
#include "state/app.h"
#include "support/fake_desktop.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "workflow/context_prefetch.h"
#include "workflow/max_duration.h"
#include "workflow/session.h"

namespace qv::test {

// Builds, for each test, an application wired to in-process fakes: a temporary folder for the
// store, history and recordings, environment overrides, a backend client aimed at the fake
// service, memory clipboards, and a fake desktop and an LED stub that write into one shared
// journal. Broadcast shell events for recording state, results and history updates go into the
// same journal, so a test can read the whole order of events from one list. Without mock hardware,
// a 440 Hz tone microphone becomes the default device. The destructor stops timers, tasks,
// clipboard restores and capture before any member is destroyed.
class FakeLed final : public speechmike::SpeechMikeDevice {
 public:
  explicit FakeLed(Journal& j) : j_(j) {}
  std::optional<speechmike::Report> read_report() override { return std::nullopt; }
  Result<void> set_led(bool on) override {
    j_.add(on ? "led on" : "led off");
    return result;
  }
  bool is_connected() override { return true; }
  Result<void> result = Ok();

 private:
  Journal& j_;
};

class WorkflowTest : public ::testing::Test {
 protected:
  // With mock_hardware true no fake microphone is added, so capture relies on the mock path
  // instead.
  explicit WorkflowTest(bool mock_hardware = false)
      : disable_env_("QUILLOVOX_HISTORY_DISABLE", nullptr),
        min_env_("QUILLOVOX_MIN_HISTORY_SECONDS", "0.1"),
        save_env_("QUILLOVOX_SAVE_AUDIO", nullptr),
        telemetry_env_("QUILLOVOX_TELEMETRY", nullptr),
        app_(shell_, paths(), state::build_app_context(), app_storage()),
        st_(std::make_shared<state::AppState>()) {
    st_->mock_hardware = mock_hardware;
    st_->clipboard = std::make_shared<platform::MemoryClipboard>();
    st_->text_holder = std::make_shared<platform::MemoryTextHolder>();
    st_->desktop = desktop_;
    st_->speechmike = std::make_shared<speechmike::SpeechMikePart>();
    st_->speechmike->manager =
        std::make_shared<speechmike::SpeechMikeManager>(speechmike::ButtonMap{}, led_);
    *st_->backend.lock() = backend::new_backend_client(svc_.url(), "test-key");
    app_.manage(st_);
    set("advanced_paste_delay_ms", 0);
    set("advanced_insert_delay_ms", 0);
    set("sync_enabled", false);
    // Both context calls answer with an empty object and the upload with "hello world", which is
    // the text a finished recording is expected to produce.
    svc_.on("POST", "/transcriptions/context/begin", FakeReply::json_reply(200, json::object()));
    svc_.on("POST", "/transcriptions/context/complete", FakeReply::json_reply(200, json::object()));
    svc_.on("POST", "/transcriptions", FakeReply::json_reply(200, {{"text", "hello world"}}));
    shell_.on_emit = [this](const FakeShell::Emitted& e) {
      // Only broadcasts, where the target is "*", are journaled; events sent to a single window
      // are ignored.
      if (e.target != "*") return;
      if (e.event == "recording_state") {
        journal_.add("state " + e.payload["state"].get<std::string>());
      } else if (e.event == "transcription_result" || e.event == "history_updated") {
        journal_.add(e.event + " " + dump(e.payload));
      }
    };
    if (!mock_hardware) {
      audio::FakeDeviceScript mic;
      // Each sample is 0.3·sin(2π·440·frame/16000); for example, frame 9 gives an angle of about
      // 1.555 rad and a sample of about 0.30. The channel argument is ignored, so every channel
      // carries the same tone.
      mic.generator = [](std::uint64_t frame, std::uint16_t) {
        return 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * frame / 16000.0));
      };
      fake_host_.host->set_default(fake_host_.host->add_device(mic));
    }
  }

  // Nothing of the test outlives it: timers and tasks stopped, clipboard
  // restores joined, before the application goes.
  ~WorkflowTest() override {
    workflow::stop_max_duration_timers();
    // The wait is a non-fatal EXPECT with a 60-second limit, so teardown goes on even if tasks
    // hang.
    wait_for_tasks();
    workflow::stop_max_duration_timers();  // armed by a task that was still running
    desktop::finish_clipboard_restores();
    // Clears the context sources so the next test starts with none.
    workflow::set_context_sources({});
    audio::stop_audio_capture_at_exit(app_);
  }

  static void wait_for_tasks() {
    EXPECT_TRUE(
        wait_until([] { return TaskRunner::global().pending() == 0; }, std::chrono::seconds(60)))
        << "tasks still running";
  }

  void set(const std::string& key, json value) {
    auto store = app_.store();
    // The ASSERT returns from this void method when the store can't be opened, so the key is then
    // left unset.
    ASSERT_TRUE(store.ok()) << store.error();
    (*store)->set(key, std::move(value));
  }

  std::string recordings() const { return (dir_ / "audio_records").string(); }
  std::string db() const { return (dir_ / "history.db").string(); }

  // Lets the microphone run for a while.
  static void record_for(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

  workflow::SessionSlot slot() {
    auto g = st_->recording_session.lock();
    // Copies the slot while the lock is held, so the caller gets a snapshot that later changes
    // can't alter.
    return *g;
  }
  workflow::RecordingState current_state() { return *st_->recording_state.lock(); }
  bool capture_running() { return *st_->capture.lock() != nullptr; }

  // Members are built in declaration order: dir_ must exist before app_, whose constructor calls
  // paths(), and journal_ before desktop_ and led_, which hold it.
  TempDir dir_;
  ScopedEnv disable_env_;
  ScopedEnv min_env_;
  ScopedEnv save_env_;
  ScopedEnv telemetry_env_;
  LogCapture log_;
  FakeService svc_;
  ScopedFakeHost fake_host_;
  Journal journal_;
  std::shared_ptr<FakeDesktop> desktop_ = std::make_shared<FakeDesktop>(&journal_);
  std::shared_ptr<FakeLed> led_ = std::make_shared<FakeLed>(journal_);
  FakeShell shell_;
  state::App app_;
  std::shared_ptr<state::AppState> st_;

 private:
  storage::RuntimeStoragePaths paths() const {
    storage::RuntimeStoragePaths p;
    p.store_path = (dir_ / "quillovox-store.json").string();
    p.history_db_path = db();
    p.recordings_dir = recordings();
    return p;
  }
  // The history of `paths`, and the telemetry file in the test's folder.
  state::AppStorage app_storage() const {
    auto s = state::storage_of(paths());
    // The telemetry file is kept inside the temporary folder so it goes away with the test.
    s.telemetry_path = (dir_ / "telemetry.jsonl").string();
    return s;
  }
};

}  // namespace qv::test
