// The client's cost while it waits, as a new user runs it: the desktop
// program under Xvfb + openbox with a fresh profile, no SpeechMike, no sound
// server and no service. Launch time to both windows painted (median of 5
// warm starts); then, after a short settling, 60 s of idle: CPU time of
// every process of the client, wake-ups of the main process, PSS, web
// processes and log growth. Then the same figures for the core (the headless
// program) while one 60 s recording runs: 16 kHz capture from the tests'
// sound server and encoding.
//
// QV_BENCH_IDLE_SECONDS shortens both measuring windows for a quick look.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_service.h"
#include "support/child.h"
#include "support/headless_driver.h"
#include "support/process_tree.h"
#include "support/pulse_server.h"
#include "support/temp_dir.h"
#include "support/x_session.h"
// Xlib's macros (None, Bool…) last, after every other header.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

namespace fs = std::filesystem;
using namespace qv;
using namespace qv::test;
using Clock = std::chrono::steady_clock;

int measure_seconds() {
  const char* v = std::getenv("QV_BENCH_IDLE_SECONDS");
  int s = v != nullptr ? std::atoi(v) : 0;
  return s > 0 ? s : 60;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// utime + stime of one process, in clock ticks; none when it is gone.
std::optional<long> cpu_ticks(pid_t pid) {
  std::string stat = slurp(fs::path("/proc") / std::to_string(pid) / "stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 0; i < 13 && rest >> field; ++i) {
    if (i == 11) utime = std::stol(field);
    if (i == 12) stime = std::stol(field);
  }
  return utime + stime;
}

// A "Key:  N" line of a /proc status-like file.
long status_value(const fs::path& path, const std::string& key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  }
  return 0;
}

// Voluntary context switches of each thread of the process, with the
// thread's name: a thread that ends takes its count with it, so the wake-ups
// between two samples are summed over the threads of the second.
struct ThreadSwitches {
  std::string name;
  long count = 0;
};
std::map<std::string, ThreadSwitches> voluntary_switches(pid_t pid) {
  std::map<std::string, ThreadSwitches> counts;
  std::error_code ec;
  fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
  for (fs::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    std::getline(comm, name);
    counts[it->path().filename().string()] = {
        name, status_value(it->path() / "status", "voluntary_ctxt_switches:")};
  }
  return counts;
}

// Wake-ups between two samples by thread name; the process's threads are
// named after it unless they name themselves.
std::map<std::string, long> switches_between(const std::map<std::string, ThreadSwitches>& a,
                                             const std::map<std::string, ThreadSwitches>& b) {
  std::map<std::string, long> by_name;
  for (const auto& [tid, now] : b) {
    auto before = a.find(tid);
    by_name[now.name] += now.count - (before != a.end() ? before->second.count : 0);
  }
  return by_name;
}

long pss_kib(pid_t pid) {
  return status_value(fs::path("/proc") / std::to_string(pid) / "smaps_rollup", "Pss:");
}

long bytes_under(const fs::path& dir) {
  long sum = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) sum += static_cast<long>(it->file_size(ec));
  }
  return sum;
}

struct Sample {
  std::map<pid_t, std::pair<std::string, long>> ticks;  // pid: name, ticks
  std::map<std::string, ThreadSwitches> switches;       // per thread of the main process
  long pss = 0;
  int web = 0;
  long log_bytes = 0;
  Clock::time_point at;
};

Sample sample(pid_t root, const fs::path& log_dir) {
  Sample s;
  s.at = Clock::now();
  for (const auto& p : process_tree(root)) {
    if (auto t = cpu_ticks(p.pid)) s.ticks[p.pid] = {p.name, *t};
    s.pss += pss_kib(p.pid);
  }
  s.switches = voluntary_switches(root);
  s.web = web_process_count(root);
  s.log_bytes = bytes_under(log_dir);
  return s;
}

// Prints the figures between two samples (with the windows' own figures for
// the desktop program).
void report(const Sample& a, const Sample& b, pid_t root, bool desktop) {
  double seconds = std::chrono::duration<double>(b.at - a.at).count();
  double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  long total = 0;
  std::map<std::string, long> by_name;
  for (const auto& [pid, info] : b.ticks) {
    auto before = a.ticks.find(pid);
    long used = info.second - (before != a.ticks.end() ? before->second.second : 0);
    total += used;
    by_name[pid == root ? "main" : info.first] += used;
  }
  double share = 100.0 * total / tick / seconds;
  std::printf("  CPU over %.0f s, all processes: %.3f %% of one core\n", seconds, share);
  for (const auto& [name, used] : by_name) {
    std::printf("    %-16s %.3f %%\n", name.c_str(), 100.0 * used / tick / seconds);
  }
  auto wakes = switches_between(a.switches, b.switches);
  long wake_total = 0;
  for (const auto& [name, count] : wakes) wake_total += count;
  std::printf("  main process wake-ups: %.2f per second%s\n", wake_total / seconds,
              desktop ? " (target < 5)" : "");
  for (const auto& [name, count] : wakes) {
    if (count > 0) std::printf("    %-16s %.2f\n", name.c_str(), count / seconds);
  }
  std::printf("  PSS, all processes: %.0f MB%s\n", b.pss / 1024.0,
              desktop ? " (target < 220 MB)" : "");
  if (desktop) std::printf("  web processes: %d (target 1)\n", b.web);
  std::printf("  log growth: %ld bytes%s\n", b.log_bytes - a.log_bytes,
              desktop ? " (target 0)" : "");
}

// The desktop program as a new user starts it, on the session's display.
struct Client {
  explicit Client(const XSession& session) {
    fs::create_directories(profile.path() / "logs");
    Child::Options o;
    o.pass_env = std::vector<std::string>{"PATH", "LANG", "TZ"};
    o.env = {{"DISPLAY", session.display()},
             {"XDG_RUNTIME_DIR", runtime.str()},
             {"HOME", home.str()},
             {"TMPDIR", home.str()},
             // No sound server, and none started on demand.
             {"PULSE_SERVER", "unix:" + (home / "no-sound-server").string()}};
    o.workdir = home.str();
    process = Child({QV_DESKTOP_BIN, "--quillovox-profile-root", profile.str()}, o);
  }
  ~Client() {
    process.stop();
    process.wait(std::chrono::seconds(20));
  }
  TempDir runtime, home, profile;
  Child process;
};

int ignore_x_errors(Display*, XErrorEvent*) {
  return 0;
}

// Whether the window shows more than one colour (a page that painted).
bool painted(Display* d, unsigned long window) {
  XWindowAttributes attrs;
  if (XGetWindowAttributes(d, window, &attrs) == 0 || attrs.map_state != IsViewable) return false;
  XImage* image = XGetImage(d, window, 0, 0, static_cast<unsigned>(attrs.width),
                            static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  std::set<unsigned long> colours;
  for (int y = 0; y < attrs.height && colours.size() < 2; y += 4) {
    for (int x = 0; x < attrs.width && colours.size() < 2; x += 4) {
      colours.insert(XGetPixel(image, x, y));
    }
  }
  XDestroyImage(image);
  return colours.size() > 1;
}

// Waits until both windows painted; the time from `start`, or none.
std::optional<double> wait_painted(Clock::time_point start) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return std::nullopt;
  auto old = XSetErrorHandler(ignore_x_errors);
  std::optional<double> ms;
  bool main_done = false, badge_done = false;
  while (Clock::now() - start < std::chrono::seconds(90)) {
    auto main = x::find_window("Quillovox");
    auto badge = x::find_window("Quillovox Badge");
    main_done = main_done || (main && painted(d, *main));
    badge_done = badge_done || (badge && painted(d, *badge));
    if (main_done && badge_done) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  XSetErrorHandler(old);
  XCloseDisplay(d);
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "bench_idle: %s\n", why.c_str());
  std::exit(1);
}

void launch_and_idle() {
  XSession session;
  std::vector<double> launches;
  for (int run = 0; run < 6; ++run) {  // the first one warms the caches
    auto start = Clock::now();
    Client client(session);
    auto ms = wait_painted(start);
    if (!ms) fail("the windows did not paint");
    if (run > 0) launches.push_back(*ms);
  }
  std::printf("launch to both windows painted: median %.0f ms of 5 warm starts (target < 500 ms)\n",
              median(launches));

  Client client(session);
  if (!wait_painted(Clock::now())) fail("the windows did not paint");
  std::this_thread::sleep_for(std::chrono::seconds(10));  // start-up work settles
  std::printf("idle, desktop program:\n");
  fs::path logs = client.profile.path() / "logs";
  auto a = sample(client.process.pid(), logs);
  std::this_thread::sleep_for(std::chrono::seconds(measure_seconds()));
  auto b = sample(client.process.pid(), logs);
  report(a, b, client.process.pid(), true);
  std::printf("  targets: CPU < 0.1 %% of one core, all processes\n");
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
  auto a = sample(d.pid(), logs);
  std::this_thread::sleep_for(std::chrono::seconds(measure_seconds()));
  auto b = sample(d.pid(), logs);
  std::printf(
      "during %d s of a recording (from 2 s in), 16 kHz from the test sound server (headless "
      "core):\n",
      measure_seconds());
  report(a, b, d.pid(), false);
  std::printf("  PSS growth: %ld KB\n", b.pss - a.pss);
  auto stopped = d.call("stop_recording_workflow", {{"profileId", 1}});
  const auto& bytes = stopped["ok"]["bytes"];
  if (!bytes.is_number_unsigned()) fail("the recording did not stop: " + stopped.dump());
  std::printf("  encoded bytes: %lu KB\n", bytes.get<unsigned long>() / 1024);
  std::printf("  targets: CPU < 3 %% of one core, PSS growth no more than the encoded bytes\n");
  (void)d.finish();
}

}  // namespace

int main() {
  launch_and_idle();
  recording();
  return 0;
}
