// get_platform_capabilities under Xvfb, called through the command table as
// the pages poll it (every 2.5 s, on the main thread): each call opens the
// display for the live trust and key-access flags. Target: median < 5 ms.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "commands/table.h"
#include "desktop/commands.h"
#include "hotkeys/modifier_listener.h"
#include "support/fake_shell.h"

extern char** environ;

namespace {

// Xvfb on a display it picks itself (-displayfd), stopped by its pid.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", 1, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", 1, 0);
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-nolisten",
                                     "tcp",  "-screen",    "0", "1280x800x24"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "Xvfb", &fa, nullptr, argv.data(), environ) != 0) {
      std::fprintf(stderr, "Xvfb could not start\n");
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) {
      std::fprintf(stderr, "Xvfb named no display\n");
      std::exit(1);
    }
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
  }
  ~Xvfb() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

void get_platform_capabilities(benchmark::State& state) {
  qv::test::FakeShell shell;
  qv::state::App app(shell, qv::storage::RuntimeStoragePaths{}, qv::state::build_app_context());
  app.manage(std::make_shared<qv::state::AppState>());
  qv::commands::CommandTable table;
  qv::desktop::register_desktop_commands(table);
  bool granted = true;
  for (auto _ : state) {
    table.dispatch(app, "get_platform_capabilities", qv::commands::Payload{},
                   [&](qv::commands::Answer a) {
                     granted = granted && a && (*a)["accessibility_permission_granted"] == true &&
                               (*a)["input_monitoring_permission_granted"] == true;
                   });
  }
  if (!granted) state.SkipWithError("a permission was not granted under Xvfb");
}
BENCHMARK(get_platform_capabilities)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  Xvfb x;
  // The first call of a run starts the modifier listener, once; the pages'
  // polls find it running.
  qv::hotkeys::start_modifier_listener();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  qv::hotkeys::stop_modifier_listener();
  benchmark::Shutdown();
  return 0;
}
