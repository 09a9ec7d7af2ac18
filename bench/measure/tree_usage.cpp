/*
 * Measures what a process and its descendants cost over a span, reading per-process CPU clocks and
 * /proc: processor time, voluntary context switches of each thread, and PSS. measure_tree drives a
 * Watch. A first reading of processes and threads marks the start. Threads are then read every 250
 * ms and the process list every eighth tick, and a final reading of both ends the span. Watch
 * keeps a Counter of first and last readings for each pid and each thread id; the totals divide
 * the differences by the elapsed seconds.
 */
#include "measure/tree_usage.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "support/process_tree.h"

namespace qv::bench {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A "Key:  N" line of a /proc status-like file; 0 when it is not there.
long status_value(const fs::path& path, const std::string& key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // rfind(key, 0) tests for a prefix. atol then skips the spaces after the key, so "Pss:
    // 1234 kB" gives 1234.
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  }
  return 0;
}

std::string first_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Processor time of the whole process in nanoseconds (its ended threads
// included); none when it is gone.
std::optional<long long> cpu_ns(pid_t pid) {
  clockid_t clock;
  timespec ts{};
  // Fails when the process has ended or its clock cannot be read; the caller then skips that
  // process.
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &ts) != 0) return std::nullopt;
  // For example, 2 s and 5 ns give 2000000005.
  return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

// A count that grows over the span: its first and last readings.
struct Counter {
  std::string name;
  long long first = 0;
  long long last = 0;
};

class Watch {
 public:
  explicit Watch(pid_t root) : root_(root) {}

  // Reads the process list again, with each process's processor time.
  void read_processes(bool at_start) {
    processes_ = test::process_tree(root_);
    for (const auto& p : processes_) {
      auto ns = cpu_ns(p.pid);
      if (!ns) continue;
      // try_emplace keeps an existing entry untouched, so both the name and the first reading come
      // from when the pid was first seen.
      auto [it, added] = cpu_.try_emplace(p.pid, Counter{process_name(p), 0, 0});
      // A process started during the span spent all its time in it.
      if (added && at_start) it->second.first = *ns;
      // Updated only while the process can still be read, so a process that ends keeps its last
      // reading.
      it->second.last = *ns;
    }
  }

  void read_threads(bool at_start) {
    std::error_code ec;
    for (const auto& p : processes_) {
      fs::path tasks = fs::path("/proc") / std::to_string(p.pid) / "task";
      // ec is set once a process has gone; its threads are then skipped, and ec is cleared below
      // so the next process is still read.
      for (fs::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
        long count = status_value(it->path() / "status", "voluntary_ctxt_switches:");
        pid_t tid = static_cast<pid_t>(std::atol(it->path().filename().c_str()));
        auto [entry, added] = switches_.try_emplace(tid, Counter{});
        if (added) {
          entry->second.name = process_name(p) + ": " + first_line(it->path() / "comm");
          // A thread started during the span did all its switching in it.
          if (at_start) entry->second.first = count;
        }
        // status_value gives 0 when a thread's status vanishes between listing and reading; max
        // keeps that 0 from wiping out the count already read.
        entry->second.last = std::max<long long>(entry->second.last, count);
      }
      ec.clear();
    }
  }

  // Uses the processes from the last read_processes. A missing smaps_rollup adds 0.
  long pss_kib() const {
    long sum = 0;
    for (const auto& p : processes_) {
      sum += status_value(fs::path("/proc") / std::to_string(p.pid) / "smaps_rollup", "Pss:");
    }
    return sum;
  }

  int processes() const { return static_cast<int>(processes_.size()); }
  // Counted afresh from the root at call time, not from the stored list.
  int web_processes() const { return test::web_process_count(root_); }

  // Totals over the span, and by name.
  static double total(const std::map<pid_t, Counter>& counters,
                      std::map<std::string, double>& by_name, double scale) {
    double sum = 0;
    for (const auto& [_, c] : counters) {
      double used = static_cast<double>(c.last - c.first) * scale;
      sum += used;
      // Several processes or threads can share a name, so the values under one name are summed.
      by_name[c.name] += used;
    }
    return sum;
  }
  const std::map<pid_t, Counter>& cpu() const { return cpu_; }
  const std::map<pid_t, Counter>& switches() const { return switches_; }

 private:
  std::string process_name(const test::ProcessInfo& p) const {
    // The root is shown as "main" whatever its own name is.
    return p.pid == root_ ? "main" : p.name;
  }

  pid_t root_;
  std::vector<test::ProcessInfo> processes_;
  std::map<pid_t, Counter> cpu_;
  std::map<pid_t, Counter> switches_;
};

}  // namespace

TreeUsage measure_tree(pid_t root, std::chrono::milliseconds span) {
  constexpr auto kThreadPeriod = std::chrono::milliseconds(250);
  // 8 × 250 ms means the process list is read every 2 s, which picks up processes started during
  // the span.
  constexpr int kProcessEvery = 8;  // thread readings between process-list readings
  Watch watch(root);
  TreeUsage usage;
  auto start = Clock::now();
  watch.read_processes(true);
  watch.read_threads(true);
  usage.pss_start_kib = watch.pss_kib();
  auto next = start;
  for (int tick = 1;; ++tick) {
    next += kThreadPeriod;
    // Stops before any tick that would reach the end. With a 20 s span, ticks run at 0.25 s
    // through 19.75 s (79 of them), and the final reading comes at 20 s.
    if (next >= start + span) break;
    std::this_thread::sleep_until(next);
    if (tick % kProcessEvery == 0) watch.read_processes(false);
    watch.read_threads(false);
  }
  std::this_thread::sleep_until(start + span);
  watch.read_processes(false);
  watch.read_threads(false);
  // The elapsed time actually measured, not `span`, is what the rates below are divided by.
  usage.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  usage.pss_end_kib = watch.pss_kib();
  usage.processes = watch.processes();
  usage.web_processes = watch.web_processes();
  // For example, 200000000 ns over 20 s × 100 / 1e9 / 20 gives 1 % of one core.
  usage.cpu_percent =
      Watch::total(watch.cpu(), usage.cpu_percent_by_process, 100.0 / 1e9 / usage.seconds);
  usage.wakeups_per_second =
      Watch::total(watch.switches(), usage.wakeups_by_thread, 1.0 / usage.seconds);
  return usage;
}

long bytes_under(const fs::path& dir) {
  long sum = 0;
  std::error_code ec;
  // A missing folder or an unreadable entry sets ec and ends the walk, which returns whatever was
  // summed so far (0 for a missing folder).
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) sum += static_cast<long>(it->file_size(ec));
  }
  return sum;
}

namespace {

void print_top(const std::map<std::string, double>& by_name, int top, const char* unit) {
  std::vector<std::pair<std::string, double>> rows(by_name.begin(), by_name.end());
  // Sorted from largest to smallest, so the first rows printed are the busiest.
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });
  int shown = 0;
  for (const auto& [name, value] : rows) {
    // Prints at most `top` rows and stops at the first value that is not positive; with top 8,
    // rows 0 to 7 can be shown.
    if (shown++ == top || value <= 0) break;
    std::printf("      %-36s %8.3f%s\n", name.c_str(), value, unit);
  }
}

}  // namespace

// Takes both the per-process and per-thread lists from one TreeUsage, and the PSS shown is the
// reading at the end of the span.
void print_tree_usage(const TreeUsage& usage, int top) {
  std::printf("    CPU over %.0f s, all processes: %.3f %% of one core\n", usage.seconds,
              usage.cpu_percent);
  print_top(usage.cpu_percent_by_process, top, " %");
  std::printf("    wake-ups, all threads: %.2f per second\n", usage.wakeups_per_second);
  print_top(usage.wakeups_by_thread, top, "/s");
  std::printf("    PSS, all processes: %.1f MB (%d processes, %d web)\n",
              usage.pss_end_kib / 1024.0, usage.processes, usage.web_processes);
}

}  // namespace qv::bench
