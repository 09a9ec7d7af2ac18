// Resident memory of this process, for the benchmarks' growth figures.
#pragma once

#include <fstream>
#include <string>

namespace qv::bench {

// A "VmRSS:"/"VmHWM:" line of /proc/self/status (or another process's
// status file), in KiB.
inline long status_kib(const char* key, const std::string& status = "/proc/self/status") {
  std::ifstream in(status);
  std::string k;
  long v = 0;
  while (in >> k) {
    if (k == key) {
      in >> v;
      return v;
    }
  }
  return 0;
}

// Starts the peak (VmHWM) afresh from the current resident size.
inline void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace qv::bench
