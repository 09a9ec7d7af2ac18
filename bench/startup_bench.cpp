// Start-up to exit of the headless program: .env search, storage paths, log,
// settings store (first start and warm start), setup hook, one call.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/child.h"

namespace {

void run_once(const std::string& profile) {
  // No input: the program ends once it has started up.
  qv::test::Child program({QV_HEADLESS_BIN, "--quillovox-profile-root", profile}, {});
  if (program.wait(std::chrono::seconds(60)) < 0) std::abort();
}

std::string fresh_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qvbench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

void BM_StartupFirstRun(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = fresh_dir();
    state.ResumeTiming();
    run_once(dir);
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartupFirstRun)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StartupWarm(benchmark::State& state) {
  std::string dir = fresh_dir();
  run_once(dir);
  for (auto _ : state) run_once(dir);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StartupWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
