// get_platform_capabilities under Xvfb, called through the command table as
// the pages poll it (every 2.5 s, on the main thread): each call opens the
// display for the live trust and key-access flags. Target: median < 5 ms.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <exception>
#include <optional>

#include "commands/table.h"
#include "desktop/commands.h"
#include "hotkeys/modifier_listener.h"
#include "support/fake_shell.h"
#include "support/x_session.h"

namespace {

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
  std::optional<qv::test::XSession> x;
  try {
    x.emplace();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_desktop: the X session did not start: %s\n", e.what());
    return 1;
  }
  // The first call of a run starts the modifier listener, once; the pages'
  // polls find it running.
  qv::hotkeys::start_modifier_listener();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  qv::hotkeys::stop_modifier_listener();
  benchmark::Shutdown();
  return 0;
}
