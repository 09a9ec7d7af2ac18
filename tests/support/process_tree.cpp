/*
 * Takes a snapshot of every process in /proc with its parent and short name, then keeps those
 * whose parent chain reaches the given root. Processes that end during the scan are skipped, so
 * the result reflects one moment.
 */
#include "support/process_tree.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace qv::test {

namespace {

std::map<pid_t, ProcessInfo> all_processes() {
  std::map<pid_t, ProcessInfo> out;
  std::error_code ec;
  // An iterator error ends the scan quietly with what was read so far.
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename();
    // Only all-digit entries are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto open = stat.find('(');
    // The name lies between the first ( and the last ), since a name may itself contain
    // parentheses; the state and parent pid follow the last ) and a space.
    auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > stat.size())
      continue;  // gone meanwhile
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    ProcessInfo p;
    p.pid = static_cast<pid_t>(std::stol(name));
    rest >> state >> p.parent;
    p.name = stat.substr(open + 1, close - open - 1);
    out[p.pid] = p;
  }
  return out;
}

}  // namespace

std::vector<ProcessInfo> process_tree(pid_t root) {
  auto procs = all_processes();
  std::vector<ProcessInfo> out;
  for (const auto& [pid, info] : procs) {
    // Walks up parents until it reaches root, pid 1, or a pid missing from the snapshot (taken as
    // 0), so root itself matches at the first step. With 300 under 200 under root 100, pid 300 is
    // kept on the third step.
    for (pid_t p = pid; p > 1; p = procs.count(p) != 0 ? procs[p].parent : 0) {
      if (p == root) {
        out.push_back(info);
        break;
      }
    }
  }
  return out;
}

int web_process_count(pid_t root) {
  int count = 0;
  for (const auto& p : process_tree(root)) {
    // rfind at position 0 is a prefix test, and the prefix is cut to the kernel's 15-character
    // short name.
    if (p.name.rfind("WebKitWebProces", 0) == 0) ++count;
  }
  return count;
}

}  // namespace qv::test
