// The client beside the floor: what the desktop program costs at launch and
// while it waits, measured against what WebKitGTK costs on its own for the
// same two windows (the floor program, bench/floor/), and against the
// floor answering the pages' polls as the interface makes them. Alternating
// runs on one Xvfb + openbox display (client, floor, floor with polls,
// repeated), each a new user's first start with fresh folders, no sound
// server and no service; medians of the rounds, and the ratios the targets
// are set in:
//   launch to both windows painted   <= 1.25 x the floor
//   idle CPU, all processes          <= 1.25 x the floor with polls
//   wake-ups, every thread           <= 1.1 x the floor with polls
//   PSS, all processes               <= 1.2 x the floor
// It prints figures and fails only when a program cannot run.
//
// QV_BENCH_ROUNDS (3), QV_BENCH_SETTLE_SECONDS (10, after painting, before
// measuring) and QV_BENCH_IDLE_SECONDS (20, the measuring window) set the
// length of a run.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "measure/painted.h"
#include "measure/tree_usage.h"
#include "state/app_context.h"
#include "support/child.h"
#include "support/process_tree.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "support/x_session.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;
using Clock = std::chrono::steady_clock;

int setting(const char* name, int fallback) {
  const char* v = std::getenv(name);
  int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : fallback;
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "bench_floor: %s\n", why.c_str());
  std::exit(1);
}

// Whether the process runs (a zombie that no one reaps has ended).
bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// One of the compared programs as a new user starts it: its own runtime
// folder, home and profile, the display of the session, nothing else of
// ours in its environment; no sound server, and none started on demand.
class Started {
 public:
  Started(const test::XSession& session, std::vector<std::string> argv, bool with_profile) {
    ::chmod(runtime_.str().c_str(), 0700);
    if (with_profile) {
      argv.insert(argv.end(), {"--quillovox-profile-root", profile_.str()});
      fs::create_directories(logs());
    }
    test::Child::Options o;
    o.pass_env = std::vector<std::string>{"PATH", "LANG", "TZ"};
    o.env = {{"DISPLAY", session.display()},
             {"XDG_RUNTIME_DIR", runtime_.str()},
             {"HOME", home_.str()},
             {"TMPDIR", home_.str()},
             {"PULSE_SERVER", "unix:" + (home_ / "no-sound-server").string()}};
    o.workdir = home_.str();
    process_ = test::Child(argv, o);
  }
  // Stopped with every process it started, so that none of them weighs on
  // the next run.
  ~Started() {
    auto tree = test::process_tree(process_.pid());
    process_.stop();
    test::wait_until(
        [&] {
          return std::none_of(tree.begin(), tree.end(),
                              [](const test::ProcessInfo& p) { return running(p.pid); });
        },
        std::chrono::seconds(10));
  }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  pid_t pid() const { return process_.pid(); }
  fs::path logs() const { return profile_.path() / "logs"; }

 private:
  test::TempDir runtime_, home_, profile_;
  test::Child process_;
};

struct Program {
  std::string name;
  std::vector<std::string> argv;
  bool client = false;
};

struct Run {
  double launch_ms = 0;
  bench::TreeUsage idle;
  long log_growth = 0;
};

std::vector<std::string> window_titles() {
  std::vector<std::string> titles;
  for (const auto& w : state::build_app_context().windows) titles.push_back(w.title);
  return titles;
}

// Starts the program and waits for both windows to paint; then, when
// `idle` is not zero, lets it settle and measures it for that long.
Run run(const test::XSession& session, const Program& program, std::chrono::seconds settle,
        std::chrono::seconds idle) {
  static const std::vector<std::string> titles = window_titles();
  Run r;
  auto start = Clock::now();
  Started started(session, program.argv, program.client);
  auto ms = bench::wait_painted(titles, start, std::chrono::seconds(90));
  if (!ms) fail("the windows of " + program.name + " did not paint");
  r.launch_ms = *ms;
  if (idle.count() == 0) return r;
  std::this_thread::sleep_for(settle);
  long logs_before = program.client ? bench::bytes_under(started.logs()) : 0;
  r.idle = bench::measure_tree(started.pid(), idle);
  if (program.client) r.log_growth = bench::bytes_under(started.logs()) - logs_before;
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Figure {
  const char* name;
  const char* unit;
  std::function<double(const Run&)> of;
  int against;  // the program the target compares with: 1 the floor, 2 with polls
  double target;
  int decimals;
};

// The median of one figure over a program's runs, and the smallest.
std::pair<double, double> median_and_least(const std::vector<Run>& runs, const Figure& f) {
  std::vector<double> v;
  for (const auto& r : runs) v.push_back(f.of(r));
  return {median(v), *std::min_element(v.begin(), v.end())};
}

void report(const std::vector<Program>& programs, const std::vector<std::vector<Run>>& runs) {
  const std::vector<Figure> figures = {
      {"launch to both windows painted", "ms", [](const Run& r) { return r.launch_ms; }, 1, 1.25,
       0},
      {"idle CPU, all processes", "% of a core", [](const Run& r) { return r.idle.cpu_percent; }, 2,
       1.25, 3},
      {"wake-ups, every thread", "per second",
       [](const Run& r) { return r.idle.wakeups_per_second; }, 2, 1.1, 2},
      {"PSS, all processes", "MB", [](const Run& r) { return r.idle.pss_end_kib / 1024.0; }, 1, 1.2,
       1},
  };
  std::printf("\nmedians of %zu rounds (least in brackets):\n", runs[0].size());
  std::printf("  %-40s", "");
  for (const auto& p : programs) std::printf(" %23s", p.name.c_str());
  std::printf("   client / yardstick (target)\n");
  for (const auto& f : figures) {
    std::printf("  %-40s", (std::string(f.name) + " (" + f.unit + ")").c_str());
    std::vector<double> medians;
    for (const auto& program_runs : runs) {
      auto [m, least] = median_and_least(program_runs, f);
      medians.push_back(m);
      std::printf(" %12.*f (%8.*f)", f.decimals, m, f.decimals, least);
    }
    double ratio = medians[f.against] > 0 ? medians[0] / medians[f.against] : 0;
    std::printf("   %.2f x %s (<= %.2f): %s\n", ratio, programs[f.against].name.c_str(), f.target,
                ratio <= f.target ? "met" : "not met");
  }
}

// The round whose idle CPU is the median of the program's, shown in full.
void details(const Program& program, const std::vector<Run>& program_runs) {
  std::vector<const Run*> sorted;
  for (const auto& r : program_runs) sorted.push_back(&r);
  std::sort(sorted.begin(), sorted.end(),
            [](const Run* a, const Run* b) { return a->idle.cpu_percent < b->idle.cpu_percent; });
  const Run& r = *sorted[sorted.size() / 2];
  std::printf("\n%s, the round of median CPU:\n", program.name.c_str());
  bench::print_tree_usage(r.idle);
  if (program.client) {
    std::printf("    web processes: %d (target 1)\n", r.idle.web_processes);
    std::printf("    log growth while idle: %ld bytes (target 0)\n", r.log_growth);
  }
}

}  // namespace

int main() {
  const int rounds = setting("QV_BENCH_ROUNDS", 3);
  const std::chrono::seconds settle(setting("QV_BENCH_SETTLE_SECONDS", 10));
  const std::chrono::seconds idle(setting("QV_BENCH_IDLE_SECONDS", 20));
  const std::vector<Program> programs = {
      {"client", {QV_DESKTOP_BIN}, true},
      {"floor", {QV_FLOOR_BIN}, false},
      {"floor + polls", {QV_FLOOR_BIN, "--polls"}, false},
  };
  std::optional<test::XSession> session;
  try {
    session.emplace();
  } catch (const std::exception& e) {
    fail(std::string("the X session did not start: ") + e.what());
  }
  std::printf("client beside the floor: %d rounds, %lld s to settle, %lld s idle each\n", rounds,
              static_cast<long long>(settle.count()), static_cast<long long>(idle.count()));
  // The first starts fill the file caches; they are not counted.
  for (size_t p = 0; p < 2; ++p) run(*session, programs[p], settle, std::chrono::seconds(0));

  std::vector<std::vector<Run>> runs(programs.size());
  for (int round = 1; round <= rounds; ++round) {
    for (size_t p = 0; p < programs.size(); ++p) {
      Run r = run(*session, programs[p], settle, idle);
      std::printf(
          "  round %d, %-14s launch %6.0f ms, CPU %6.3f %%, wake-ups %6.2f/s, PSS %5.1f MB\n",
          round, programs[p].name.c_str(), r.launch_ms, r.idle.cpu_percent,
          r.idle.wakeups_per_second, r.idle.pss_end_kib / 1024.0);
      std::fflush(stdout);
      runs[p].push_back(std::move(r));
    }
  }
  report(programs, runs);
  for (size_t p = 0; p < programs.size(); ++p) details(programs[p], runs[p]);
  return 0;
}
