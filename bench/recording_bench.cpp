// The headless core while one recording runs: 16 kHz capture from the
// tests' sound server and encoding, measured from 2 s in over 60 s (CPU of
// every process, wake-ups of every thread, PSS and its growth, log growth).
// The desktop program's launch and idle figures are measured beside the
// floor (floor_bench.cpp).
//
// QV_BENCH_RECORDING_SECONDS shortens the measuring window for a quick look.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "fakes/fake_service.h"
#include "measure/tree_usage.h"
#include "support/headless_driver.h"
#include "support/pulse_server.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;
using namespace qv::test;

int measure_seconds() {
  const char* v = std::getenv("QV_BENCH_RECORDING_SECONDS");
  int s = v != nullptr ? std::atoi(v) : 0;
  return s > 0 ? s : 60;
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "bench_recording: %s\n", why.c_str());
  std::exit(1);
}

void recording() {
  // The mock hardware switch records nothing at all, so the microphone is
  // the sound server's test source: the capture and the encoder run for real.
  PulseServer pulse;
  if (!pulse.error().empty()) fail("the sound server did not start: " + pulse.error());
  if (!pulse.load_microphone()) fail("the test microphone could not be loaded");
  FakeService svc;  // the context calls a recording's start makes
  svc.serve_context();
  HeadlessOptions options;
  // A minimum length no recording reaches: the stop then drops it before any
  // upload and still answers the encoded size.
  options.env = {{"PULSE_SERVER", pulse.server()},
                 {"QUILLOVOX_BACKEND_URL", svc.url()},
                 {"QUILLOVOX_MIN_HISTORY_SECONDS", "1000000"}};
  HeadlessDriver d(options);
  if (!d.call("get_recording_state").contains("ok")) fail("the headless program did not answer");
  fs::path logs = fs::path(d.profile_root()) / "logs";
  auto started = d.call("start_recording_workflow");
  if (!started.contains("ok")) fail("the recording did not start: " + started.dump());
  // From 2 s in: the stream, the encoder and their buffers are set up once.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long logs_before = bench::bytes_under(logs);
  auto usage = bench::measure_tree(d.pid(), std::chrono::seconds(measure_seconds()));
  std::printf(
      "during %d s of a recording (from 2 s in), 16 kHz from the test sound server (headless "
      "core):\n",
      measure_seconds());
  bench::print_tree_usage(usage);
  std::printf("    PSS growth: %ld KB\n", usage.pss_end_kib - usage.pss_start_kib);
  std::printf("    log growth: %ld bytes\n", bench::bytes_under(logs) - logs_before);
  auto stopped = d.call("stop_recording_workflow", {{"profileId", 1}});
  const auto& bytes = stopped["ok"]["bytes"];
  if (!bytes.is_number_unsigned()) fail("the recording did not stop: " + stopped.dump());
  std::printf("    encoded bytes: %lu KB\n", bytes.get<unsigned long>() / 1024);
  std::printf("    targets: CPU < 3 %% of one core, PSS growth no more than the encoded bytes\n");
  (void)d.finish();
}

}  // namespace

int main() {
  recording();
  return 0;
}
