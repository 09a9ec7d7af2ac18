// Client overhead of one dictation, with a fake service that answers at
// once: the time from the stop to the upload arriving at the service for a
// 60-second recording, and the time from the service's answer to the paste
// keystroke on a real X server (Xvfb + openbox) with zenity entries as the
// windows: the remembered window still active, or another one active when
// the answer comes (then the client waits until the window manager gave
// the focus back). Both include the 120 ms paste delay of the default
// settings; the rest is the client's own overhead.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "audio/capture.h"
#include "backend/client.h"
#include "core/log.h"
#include "core/process.h"
#include "core/tasks.h"
#include "desktop/injection.h"
#include "fakes/fake_audio_host.h"
#include "fakes/fake_service.h"
#include "platform/clipboard.h"
#include "platform/desktop.h"
#include "shell/headless/headless_shell.h"
#include "state/app.h"
#include "support/child.h"
#include "support/x_session.h"
#include "workflow/max_duration.h"
#include "workflow/voice.h"

namespace {

using namespace qv;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kFrames = 60 * 16000;
constexpr double kPasteDelayMs = 120.0;  // the default paste delay

std::atomic<Clock::rep> g_upload_at{0};
std::atomic<Clock::rep> g_answer_at{0};
std::atomic<Clock::rep> g_paste_at{0};

Clock::rep now_ticks() {
  return Clock::now().time_since_epoch().count();
}
double ms_between(Clock::rep a, Clock::rep b) {
  return std::chrono::duration<double, std::milli>(Clock::duration(b - a)).count();
}

// The X11 desktop, noting when the paste keystroke goes out.
class TimedDesktop final : public platform::Desktop {
 public:
  bool accessibility_trusted() override { return x_->accessibility_trusted(); }
  std::optional<std::string> active_window() override { return x_->active_window(); }
  platform::Activation activate_window(const std::string& id) override {
    return x_->activate_window(id);
  }
  Result<void> send_chord(platform::Chord chord) override {
    g_paste_at = now_ticks();
    return x_->send_chord(chord);
  }

 private:
  std::shared_ptr<platform::Desktop> x_ = platform::system_desktop();
};

// Two entries on the display: the dictation's target and another window.
struct Windows {
  Windows() {
    test::Child::Options o;
    target = test::Child({"zenity", "--entry", "--title", "Bench target"}, o);
    target_id = test::x::wait_window("Bench target");
    other = test::Child({"zenity", "--entry", "--title", "Bench other"}, o);
    other_id = test::x::wait_window("Bench other");
  }
  static void activate(unsigned long window) {
    (void)run_process({"xdotool", "windowactivate", "--sync", std::to_string(window)});
  }
  test::XSession session;
  test::Child target, other;
  unsigned long target_id = 0, other_id = 0;
};

bool drained(state::AppState& st) {
  auto slot = st.capture.lock();
  if (!*slot) return false;
  return (*slot)->samples_seen->load() == kFrames && (*slot)->buffer->lock()->size() == 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void dictation_overhead(benchmark::State& state, bool switched) {
  static Windows windows;
  ::setenv("QUILLOVOX_MIN_HISTORY_SECONDS", "0", 1);
  ::setenv("QUILLOVOX_HISTORY_DISABLE", "1", 1);
  log::init(log::Config{log::Level::Warn, std::nullopt, "", log::Console::Stderr});

  auto host = std::make_shared<audio::FakeHost>();
  audio::FakeDeviceScript script;
  script.realtime = false;
  script.total_frames = kFrames;
  script.generator = [](std::uint64_t frame, std::uint16_t) {
    return 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 220.0 * frame / 16000.0));
  };
  host->set_default(host->add_device(script));
  audio::set_default_host(host);

  test::FakeService svc;
  svc.on("POST", "/transcriptions/context/begin", test::FakeReply::json_reply(200, json::object()));
  svc.on("POST", "/transcriptions/context/complete",
         test::FakeReply::json_reply(200, json::object()));
  svc.on("POST", "/transcriptions", [](const test::FakeRequest&) {
    g_answer_at = now_ticks();
    return test::FakeReply::json_reply(200, {{"text", "benchmark text"}});
  });
  svc.set_observer([](const test::FakeRequest& r) {
    if (r.path == "/transcriptions") g_upload_at = now_ticks();
  });

  const auto dir = std::filesystem::temp_directory_path() / "qv-bench-workflow";
  std::filesystem::create_directories(dir);
  std::FILE* null_out = std::fopen("/dev/null", "w");
  shell::HeadlessShell shell(stdin, null_out);
  storage::RuntimeStoragePaths paths;
  paths.store_path = (dir / "quillovox-store.json").string();
  state::App app(shell, paths, state::build_app_context());
  auto st = std::make_shared<state::AppState>();
  st->clipboard = std::make_shared<platform::MemoryClipboard>();
  st->text_holder = std::make_shared<platform::MemoryTextHolder>();
  st->desktop = std::make_shared<TimedDesktop>();
  *st->backend.lock() = backend::new_backend_client(svc.url(), "bench-key");
  app.manage(st);

  std::vector<double> to_upload, to_paste;
  for (auto _ : state) {
    Windows::activate(windows.target_id);
    if (auto r = workflow::voice_transcription_start(app, 1); !r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    while (!drained(*st)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (switched) Windows::activate(windows.other_id);
    const auto stop_at = now_ticks();
    auto answer = workflow::stop_voice_transcription(app);
    if (!answer) {
      state.SkipWithError(answer.error().c_str());
      break;
    }
    to_upload.push_back(ms_between(stop_at, g_upload_at));
    to_paste.push_back(ms_between(g_answer_at, g_paste_at));
  }
  state.counters["stop_to_upload_ms"] = median(to_upload);
  state.counters["answer_to_paste_ms"] = median(to_paste);
  state.counters["paste_overhead_ms"] = median(to_paste) - kPasteDelayMs;

  workflow::stop_max_duration_timers();
  for (int i = 0; i < 200 && TaskRunner::global().pending() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  desktop::finish_clipboard_restores();
  audio::set_default_host(nullptr);
  std::fclose(null_out);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// Target: answer to paste under 130 ms with the window still active.
BENCHMARK_CAPTURE(dictation_overhead, target_active, false)
    ->Iterations(15)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(dictation_overhead, target_inactive, true)
    ->Iterations(15)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
