// What a program and every process it started cost over a stretch of time,
// read from /proc: processor time, wake-ups and proportional memory (PSS).
// The resource benchmarks measure the client, the floor and the headless
// core with it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

namespace qv::bench {

struct TreeUsage {
  double seconds = 0;
  // Processor time of every process, in % of one core, and by process name
  // ("main" for the root).
  double cpu_percent = 0;
  std::map<std::string, double> cpu_percent_by_process;
  // Voluntary context switches (a thread going to sleep, to be woken
  // later) of every thread of every process, per second, and by
  // "process: thread" name.
  double wakeups_per_second = 0;
  std::map<std::string, double> wakeups_by_thread;
  // PSS of every process at the start and at the end, in KiB.
  long pss_start_kib = 0;
  long pss_end_kib = 0;
  int processes = 0;
  int web_processes = 0;
};

// Watches `root` and the processes below it for `span`. Threads are read
// every quarter of a second, so that those that end meanwhile still count
// what they did until their last reading; processor time is the kernel's
// own total of each process, ended threads included.
TreeUsage measure_tree(pid_t root, std::chrono::milliseconds span);

// The size of the files under `dir` (a program's logs), in bytes.
long bytes_under(const std::filesystem::path& dir);

// Prints the figures, indented, with the `top` busiest processes and
// threads.
void print_tree_usage(const TreeUsage& usage, int top = 8);

}  // namespace qv::bench
