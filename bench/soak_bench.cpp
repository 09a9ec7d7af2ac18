// Soak: 1 000 dictations in a row (the recording workflow: start, stop,
// history row, sync push) through quillovox-headless with the mock
// microphone and the fake service. The program's resident memory, open
// descriptors and threads after 10, 100 and 1 000 must stay flat: growth
// with the number of dictations is a leak.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fakes/fake_service.h"
#include "rss.h"
#include "support/headless_driver.h"

namespace {

using namespace qv;
using namespace std::chrono_literals;

struct Sample {
  int dictations = 0;
  long rss_kib = 0;
  long fds = 0;
  long threads = 0;
};
std::vector<Sample> g_samples;

long entries(const std::string& dir) {
  std::error_code ec;
  long n = 0;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

Sample sample(pid_t pid, int dictations) {
  const std::string proc = "/proc/" + std::to_string(pid);
  return {dictations, bench::status_kib("VmRSS:", proc + "/status"), entries(proc + "/fd"),
          entries(proc + "/task")};
}

void soak(benchmark::State& state) {
  test::FakeService svc;
  svc.serve_context();
  svc.on("POST", "/transcriptions",
         test::FakeReply::json_reply(200, {{"text", "Soak text."}, {"model_used", "m"}}));
  svc.on("POST", "/sync/push", test::FakeReply::json_reply(200, {{"status", "ok"}}));

  test::HeadlessOptions o;
  o.env = {{"QUILLOVOX_MOCK_HARDWARE", "1"},
           {"QUILLOVOX_BACKEND_URL", svc.url()},
           {"QUILLOVOX_MIN_HISTORY_SECONDS", "0"}};
  test::HeadlessDriver d(o);
  g_samples.clear();
  const std::vector<int> checkpoints = {10, 100, 1000};

  for (auto _ : state) {
    int done = 0;
    for (int checkpoint : checkpoints) {
      for (; done < checkpoint; ++done) {
        json started = d.call("start_recording_workflow");
        json stopped = d.call("stop_recording_workflow", {{"profileId", 1}});
        if (!started.contains("ok") || !stopped.contains("ok")) {
          state.SkipWithError(
              ("dictation failed: " + started.dump() + " " + stopped.dump()).c_str());
          return;
        }
      }
      // A round trip, so the work of the last dictation's answer is done.
      d.call("get_recording_state");
      svc.clear_requests();
      g_samples.push_back(sample(d.pid(), done));
    }
  }
  const Sample& last = g_samples.back();
  state.counters["rss_kib"] = static_cast<double>(last.rss_kib);
  state.counters["fds"] = static_cast<double>(last.fds);
  state.counters["threads"] = static_cast<double>(last.threads);
}
BENCHMARK(soak)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_samples.empty()) return 0;
  std::printf("quillovox-headless after N dictations (target: flat)\n");
  std::printf("%12s %12s %8s %8s\n", "dictations", "VmRSS KiB", "fds", "threads");
  for (const auto& s : g_samples) {
    std::printf("%12d %12ld %8ld %8ld\n", s.dictations, s.rss_kib, s.fds, s.threads);
  }
  return 0;
}
