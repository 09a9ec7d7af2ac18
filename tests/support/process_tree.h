// The processes a program started, read from /proc: what the desktop tests
// and the resource benchmarks count and measure.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qv::test {

struct ProcessInfo {
  pid_t pid = 0;
  pid_t parent = 0;
  std::string name;  // the kernel's short name (15 characters at most)
};

// `root` itself (when it runs) and every process below it.
std::vector<ProcessInfo> process_tree(pid_t root);

// How many of them are web processes.
int web_process_count(pid_t root);

}  // namespace qv::test
