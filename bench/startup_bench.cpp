// Start-up to exit of the headless program: .env search, storage paths, log,
// settings store (first start and warm start), setup hook, one call.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

void run_once(const std::string& profile) {
  std::string bin = QV_HEADLESS_BIN;
  std::vector<char*> argv = {bin.data(), const_cast<char*>("--quillovox-profile-root"),
                             const_cast<char*>(profile.c_str()), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  int status;
  waitpid(pid, &status, 0);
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
