// Drives a real quillovox-headless process: JSON calls on its standard
// input, answers and events read from its standard output. Every driver runs
// in its own working folder with a scrubbed environment and its own profile
// root, so nothing of the developer's leaks in.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace qv::test {

struct HeadlessOptions {
  // Extra environment (added to the scrubbed base: PATH, HOME, TMPDIR,
  // LANG, and DISPLAY/XDG_RUNTIME_DIR/DBUS_SESSION_BUS_ADDRESS when set).
  std::map<std::string, std::string> env;
  // Arguments; by default --quillovox-profile-root <profile>.
  std::optional<std::vector<std::string>> args;
  // Profile root (a fresh temporary folder when empty).
  std::string profile_root;
};

class HeadlessDriver {
 public:
  explicit HeadlessDriver(HeadlessOptions options = {});
  ~HeadlessDriver();
  HeadlessDriver(const HeadlessDriver&) = delete;
  HeadlessDriver& operator=(const HeadlessDriver&) = delete;

  const std::string& profile_root() const { return profile_root_; }
  pid_t pid() const { return process_.pid(); }
  std::string store_path() const { return profile_root_ + "/config/quillovox-store.json"; }
  std::string log_path() const { return profile_root_ + "/logs/Quillovox.log"; }
  // The program's working folder.
  std::string workdir() const { return workdir_.str(); }

  // Sends a raw line.
  void send_line(const std::string& line);
  // Sends a call and waits for its answer line ({"id":…,"ok"|"error":…}).
  json call(const std::string& cmd, const json& args = json::object(),
            std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits for the answer with the given id.
  json wait_answer(const json& id, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits for an event line with this name (already seen ones count).
  std::optional<json> wait_event(const std::string& name,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Every event line seen so far.
  std::vector<json> events();
  // The payloads of one event sent to every window, as compact JSON texts,
  // after a round trip so that the events of earlier calls have been read.
  std::vector<std::string> broadcast_payloads(const std::string& name);

  // Closes standard input and waits for the exit status (-1 on timeout).
  int finish(std::chrono::milliseconds timeout = std::chrono::seconds(70));
  // Waits for the program to end by itself, its input still open (-1 on
  // timeout).
  int wait_exit(std::chrono::milliseconds timeout);
  std::string stderr_text();

 private:
  bool read_more(std::chrono::steady_clock::time_point deadline);

  std::optional<TempDir> own_profile_;
  TempDir workdir_;
  std::string profile_root_;
  std::string err_path_;
  Child process_;
  std::vector<json> lines_;
  int next_id_ = 1;
  std::optional<int> exit_status_;
};

// Runs quillovox-headless to completion with `input` and returns its exit
// status, standard output and standard error.
struct HeadlessRun {
  int status = -1;
  std::string out;
  std::string err;
};
HeadlessRun run_headless(const std::vector<std::string>& args, const std::string& input,
                         const std::map<std::string, std::string>& env = {},
                         const std::string& workdir = "");

// The "ok" part of an answer; an error answer fails the test.
json ok(const json& answer);
// jq's compact output of `filter` over a file; a failing jq fails the test.
std::string jq(const std::string& filter, const std::string& file);

}  // namespace qv::test
