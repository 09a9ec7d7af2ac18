// A bug-report bundle of realistic size: three logs, a telemetry file, five
// recordings and four screenshots. The log tails must make the size of the
// logs irrelevant, and the memory used beyond the screenshots (which arrive
// in the request) must stay small.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "audio/capture.h"
#include "backend/config.h"
#include "bug_report/bundle.h"
#include "core/base64.h"
#include "core/env.h"
#include "core/process.h"
#include "history/database.h"
#include "rss.h"
#include "state/app.h"
#include "support/fake_shell.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;
using bench::reset_peak;
using bench::status_kib;

// Bytes are filled eight at a time, so when n is not a multiple of 8 the tail stays zero (n = 10
// leaves the last 2); the sizes used here are all multiples of 8.
std::string random_bytes(std::size_t n, std::uint64_t seed) {
  std::string out(n, '\0');
  std::mt19937_64 rng(seed);
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    std::uint64_t v = rng();
    std::memcpy(&out[i], &v, 8);
  }
  return out;
}

// Log-like text written in blocks, so making it costs no memory.
void write_log(const fs::path& p, std::size_t size) {
  std::ofstream out(p, std::ios::binary);
  std::string line =
      "[2026-01-01][10:00:00][INFO][app_lib] a line of the log with a number 12345\n";
  std::string block;
  while (block.size() < (1 << 20)) block += line;
  for (std::size_t done = 0; done < size; done += block.size()) {
    // The last write is cut to size − done, so the file is exactly size bytes.
    out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - done)));
  }
}

struct Rig {
  fs::path root;
  std::unique_ptr<test::FakeShell> shell;
  std::unique_ptr<state::App> app;
  bug_report::CreateBugReportBundleInput input;
  std::size_t screenshot_bytes = 0;

  // Read when the member is initialised, before the constructor changes TMPDIR, so the destructor
  // can restore it.
  std::optional<std::string> old_tmpdir = env_raw("TMPDIR");

  explicit Rig(std::size_t log_size) {
    std::string tmpl = (fs::temp_directory_path() / "qvbench-bundle-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the buffer must be writable; without a folder the rig
    // cannot run.
    if (!mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
    fs::create_directories(root / "logs");
    fs::create_directories(root / "tmp");
    fs::create_directories(root / "rec");
    for (int i = 0; i < 3; ++i)
      write_log(root / "logs" / ("app" + std::to_string(i) + ".log"), log_size);
    write_log(root / "telemetry.jsonl", 10 * 1000 * 1000);
    // Anything that honours TMPDIR now writes inside root, and run_bundles empties that folder
    // after each bundle.
    env_set("TMPDIR", (root / "tmp").string());
    const state::AppStorage app_storage{
        {(root / "history.db").string(), (root / "rec").string(), std::nullopt},
        (root / "telemetry.jsonl").string(),
        nullptr,
        std::nullopt};
    // The database has to open before the sqlite3 tool inserts rows into it.
    if (!history::open_history_db(app_storage.history)) std::abort();
    std::string sql;
    for (int i = 1; i <= 5; ++i) {
      fs::path rec = root / "rec" / ("r" + std::to_string(i) + ".ogg");
      std::ofstream(rec, std::ios::binary) << random_bytes(2 * 1000 * 1000, i);
      // Recording i pairs with transcription i, and each transcription is added to the selection
      // below.
      sql += "INSERT INTO AudioRecordings(id,file_path,timestamp_start,duration_seconds) VALUES (" +
             std::to_string(i) + ",'" + rec.string() + "','2026-01-01 10:00:00',1);";
      sql += "INSERT INTO Transcriptions(id,audio_recording_id,stt_model_used,timestamp) VALUES (" +
             std::to_string(i) + "," + std::to_string(i) + ",'m','2026-01-01 10:00:00');";
      input.selected_transcriptions.push_back({i, true});
    }
    // A single sqlite3 invocation runs all ten inserts.
    auto done = run_process({"sqlite3", "-batch", (root / "history.db").string(), sql});
    if (!done || !done->success()) std::abort();
    for (int i = 0; i < 4; ++i) {
      // Four random images of 1,000,000 bytes; the total of 4,000,000 bytes is reported as about
      // 3.81 MiB.
      std::string png = random_bytes(1000 * 1000, 100 + i);
      screenshot_bytes += png.size();
      input.clipboard_images.push_back(
          {"shot" + std::to_string(i) + ".png", "image/png", base64_encode(png), std::nullopt});
    }
    input.title = "Bench";
    input.description = "A bundle of realistic size.";
    input.locale = "en";

    storage::RuntimeStoragePaths paths;
    paths.log_dir = (root / "logs").string();
    paths.store_path = (root / "store.json").string();
    shell = std::make_unique<test::FakeShell>();
    // The App is built only after the database, recordings and logs exist.
    app = std::make_unique<state::App>(*shell, paths, state::build_app_context(), app_storage);
    auto st = std::make_shared<state::AppState>();
    st->mock_backend = true;
    st->mock_hardware = true;
    app->manage(st);
  }
  ~Rig() {
    fs::remove_all(root);
    if (old_tmpdir) {
      env_set("TMPDIR", *old_tmpdir);
    } else {
      env_unset("TMPDIR");
    }
  }
};

void run_bundles(benchmark::State& state, std::size_t log_size) {
  Rig rig(log_size);
  long growth_kib = 0;
  std::uint64_t zip_size = 0;
  for (auto _ : state) {
    // Reading memory and resetting the peak happen outside the timed part.
    state.PauseTiming();
    long before = status_kib("VmRSS:");
    reset_peak();
    state.ResumeTiming();
    auto r = bug_report::create_bug_report_bundle(*rig.app, rig.input);
    state.PauseTiming();
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    zip_size = r->zip_size_bytes;
    // Growth is the peak since the reset minus the resident size before, and the largest over all
    // iterations is kept.
    growth_kib = std::max(growth_kib, status_kib("VmHWM:") - before);
    std::error_code ec;
    // The temporary folder is emptied and recreated between bundles, untimed, so each bundle
    // starts from an empty folder.
    fs::remove_all(rig.root / "tmp", ec);
    fs::create_directories(rig.root / "tmp");
    state.ResumeTiming();
  }
  state.counters["zip_MB"] = static_cast<double>(zip_size) / 1e6;
  // Peak resident growth of a bundle, the decoded screenshots included.
  state.counters["growth_MiB"] = static_cast<double>(growth_kib) / 1024.0;
  state.counters["screens_MiB"] = static_cast<double>(rig.screenshot_bytes) / (1024.0 * 1024.0);
}

void BM_BundleLogs50MB(benchmark::State& state) {
  run_bundles(state, 50 * 1000 * 1000);
}
// Five bundles, timed by wall clock.
BENCHMARK(BM_BundleLogs50MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_BundleLogs1MiB(benchmark::State& state) {
  run_bundles(state, 1 << 20);
}
BENCHMARK(BM_BundleLogs1MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The configuration load the bundle makes twice (it reads the key store),
// for comparison with the above.
void BM_LoadBackendConfig(benchmark::State& state) {
  // A rig with 1 MiB logs; the logs' size does not enter this measurement.
  Rig rig(1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(backend::load_backend_config_from_app(*rig.app));
}
BENCHMARK(BM_LoadBackendConfig)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The device listing the manifest includes, for comparison with the above.
void BM_ListAudioInputDevices(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(audio::list_audio_input_devices());
}
BENCHMARK(BM_ListAudioInputDevices)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
