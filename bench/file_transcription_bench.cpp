// File transcription: the upload of a 1 GiB ".mp3" (random bytes, so not
// measured) to a fake service that counts the body without keeping it —
// peak resident memory growth of the client and its throughput beside
// `curl -F` to the same receiver — and the duration probe of a 20-minute
// WebM without a duration in its header (the packet scan).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "audio/duration_probe.h"
#include "core/log.h"
#include "core/process.h"
#include "fakes/fake_service.h"
#include "shell/headless/headless_shell.h"
#include "state/app.h"
#include "state/app_state.h"
#include "workflow/file_transcription.h"

namespace {

using namespace qv;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kUploadBytes = 1ULL << 30;

const std::filesystem::path& bench_dir() {
  static const auto dir = [] {
    auto d = std::filesystem::temp_directory_path() / "qv-bench-file";
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

// A field of /proc/self/status in KiB.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

// Written in small pieces, so making it costs no memory of its own.
std::filesystem::path random_file() {
  const auto path = bench_dir() / "random.mp3";
  std::error_code ec;
  if (std::filesystem::file_size(path, ec) == kUploadBytes) return path;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 rng(42);
  std::vector<std::uint64_t> block(1 << 16);
  for (std::uint64_t written = 0; written < kUploadBytes; written += block.size() * 8) {
    for (auto& v : block) v = rng();
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(block.size() * 8));
  }
  return path;
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

void upload_1gib(benchmark::State& state) {
  log::init(log::Config{log::Level::Warn, std::nullopt, "", log::Console::Stderr});
  const auto file = random_file();
  test::FakeService svc;
  svc.count_bodies("POST", "/transcriptions");
  svc.on("POST", "/transcriptions", test::FakeReply::json_reply(200, {{"text", "ok"}}));

  std::FILE* null_out = std::fopen("/dev/null", "w");
  shell::HeadlessShell shell(stdin, null_out);
  storage::RuntimeStoragePaths paths;
  paths.store_path = (bench_dir() / "quillovox-store.json").string();
  {
    std::ofstream store(paths.store_path);
    store << R"({"history_enabled":false,"sync_enabled":false})";
  }
  state::App app(shell, paths, state::build_app_context());
  auto st = std::make_shared<state::AppState>();
  *st->backend.lock() = backend::new_backend_client(svc.url(), "bench-key");
  app.manage(st);

  double ours = 0, theirs = 0;
  long growth_kib = 0;
  for (auto _ : state) {
    // Writing 5 resets the peak, so the figure is this upload's alone.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long before = status_kib("VmRSS");
    const auto t0 = Clock::now();
    auto answer = workflow::backend_transcribe_file(app, file.string(), std::nullopt, 1);
    ours = seconds_since(t0);
    growth_kib = status_kib("VmHWM") - before;
    if (!answer) {
      state.SkipWithError(answer.error().c_str());
      break;
    }
    const auto t1 = Clock::now();
    auto curl = run_process({"curl", "-sS", "-o", "/dev/null", "-F",
                             "file=@" + file.string() + ";type=audio/mpeg", "-F", "profile_id=1",
                             svc.url() + "/transcriptions"});
    theirs = seconds_since(t1);
    if (!curl || !curl->success()) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  auto reqs = svc.requests_to("POST", "/transcriptions");
  state.counters["body_bytes"] = reqs.empty() ? 0 : static_cast<double>(reqs.front().body_size);
  state.counters["peak_rss_growth_MiB"] = growth_kib / 1024.0;
  state.counters["ours_MiB_per_s"] = kUploadBytes / 1048576.0 / ours;
  state.counters["curl_MiB_per_s"] = kUploadBytes / 1048576.0 / theirs;
  state.counters["time_ratio_ours_to_curl"] = ours / theirs;
  std::fclose(null_out);
}

void probe_20min_webm_scan(benchmark::State& state) {
  const auto file = bench_dir() / "twenty-minutes.webm";
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    // Through a pipe the muxer cannot write a duration: the probe must scan.
    auto made = run_process({"sh", "-c",
                             "ffmpeg -v error -f lavfi -i sine=duration=1200:sample_rate=48000 "
                             "-c:a libopus -b:a 24k -f webm - > " +
                                 file.string()});
    if (!made || !made->success()) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
  }
  double seconds = 0;
  for (auto _ : state) {
    auto d = audio::probe_audio_duration(file.string());
    if (!d) {
      state.SkipWithError(d.error().c_str());
      return;
    }
    seconds = *d;
  }
  state.counters["probed_s"] = seconds;
}

BENCHMARK(upload_1gib)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(probe_20min_webm_scan)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
