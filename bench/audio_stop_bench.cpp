// Stop latency: a 10-minute recording is fed through the scripted capture
// layer faster than real time while the encoder drains it; once it has
// caught up, the time from the stop call to the returned bytes is measured.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "audio/active_capture.h"
#include "audio/capture.h"
#include "core/log.h"
#include "fakes/fake_audio_host.h"
#include "settings/store.h"
#include "shell/headless/headless_shell.h"
#include "state/app.h"

namespace {

using namespace qv;
using namespace qv::audio;

// 10 min × 60 s × 16000 Hz = 9,600,000 frames of mono audio.
constexpr std::uint64_t kFrames = 10 * 60 * 16000;

struct BenchApp {
  // A separate folder per format, so the MP3 and Ogg runs never share a store file.
  explicit BenchApp(const std::string& format)
      : dir(std::filesystem::temp_directory_path() / ("qv-bench-stop-" + format)),
        null_out(std::fopen("/dev/null", "w")),
        shell(stdin, null_out),
        app(shell, paths(dir), state::build_app_context()),
        state(std::make_shared<state::AppState>()) {
    app.manage(state);
    // The format is written only when the app has a store.
    if (auto store = app.store()) (*store)->set("recording_audio_format", format);
  }
  ~BenchApp() {
    std::fclose(null_out);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // Creates the folder before the App opens the store path inside it.
  static storage::RuntimeStoragePaths paths(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    storage::RuntimeStoragePaths p;
    p.store_path = (dir / "quillovox-store.json").string();
    return p;
  }

  std::filesystem::path dir;
  std::FILE* null_out;
  shell::HeadlessShell shell;
  state::App app;
  std::shared_ptr<state::AppState> state;
};

// True once every frame was delivered and the encoder has taken it all.
bool drained(state::AppState& st) {
  auto slot = st.capture.lock();
  // No capture in the slot yet, for example right after the start call, counts as not drained.
  if (!*slot) return false;
  // Both conditions are needed: all frames delivered, and the buffer emptied by the encoder.
  return (*slot)->samples_seen->load() == kFrames && (*slot)->buffer->lock()->size() == 0;
}

void stop_latency(benchmark::State& state, const std::string& format) {
  auto host = std::make_shared<FakeHost>();
  FakeDeviceScript script;
  // Blocks are not paced to real time, so 10 minutes of audio arrive in far less.
  script.realtime = false;
  script.total_frames = kFrames;
  // 320 frames are 20 ms at 16 kHz; the recording is 9,600,000 / 320 = 30,000 blocks.
  script.block_frames = 320;
  script.generator = [](std::uint64_t frame, std::uint16_t) {
    return 0.3f *
           static_cast<float>(std::sin(2.0 * M_PI * 220.0 * static_cast<double>(frame) / 16000.0));
  };
  host->set_default(host->add_device(script));
  // The fake host has to be the default before the capture starts; it is reset to null once the
  // loop ends.
  set_default_host(host);
  BenchApp b(format);
  for (auto _ : state) {
    if (auto r = start_audio_capture(b.app, 16000, 1); !r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    while (!drained(*b.state)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto t0 = std::chrono::steady_clock::now();
    auto r = stop_audio_capture(b.app);
    const auto t1 = std::chrono::steady_clock::now();
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    // Only the stop call is measured.
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    // The size of the last recording's returned audio, as a check on what was measured.
    state.counters["bytes"] = static_cast<double>(r->audio.size());
  }
  set_default_host(nullptr);
}

void BM_StopLatency_10min_Mp3(benchmark::State& s) {
  stop_latency(s, "mp3");
}
void BM_StopLatency_10min_Opus(benchmark::State& s) {
  stop_latency(s, "ogg");
}

// Each iteration feeds the whole 10-minute recording, so one iteration per repetition, seven
// repetitions, and medians reported.
BENCHMARK(BM_StopLatency_10min_Mp3)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StopLatency_10min_Opus)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  log::init(log::Config{log::Level::Off, std::nullopt, "", log::Console::None});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
