/*
 * Starts the headless program as a child process with a pared-down environment, a fresh or given
 * profile root, and its standard error in a file. It then exchanges lines with the program. Calls
 * go out as JSON objects with a growing numeric id. Every line read back is parsed and kept in
 * lines_, so answers and events are found by scanning everything seen so far, not only new lines.
 * read_more is the one place that pulls a line within a deadline, and wait_answer, wait_event,
 * events and wait_exit all loop over it. The exit status is cached once taken, so finish and
 * wait_exit may be called repeatedly.
 */
#include "support/headless_driver.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "core/process.h"

namespace qv::test {

namespace {

// The scrubbed base environment: what a test session needs, nothing of the
// developer's QUILLOVOX_* variables or proxies.
Child::Options base_options(const std::map<std::string, std::string>& extra,
                            const std::string& workdir) {
  // The listed names are the ones passed through from the test's own environment; entries of extra
  // are added on top, and workdir becomes the child's current folder.
  Child::Options o;
  o.pass_env = std::vector<std::string>{"PATH",
                                        "HOME",
                                        "TMPDIR",
                                        "LANG",
                                        "DISPLAY",
                                        "XDG_RUNTIME_DIR",
                                        "DBUS_SESSION_BUS_ADDRESS",
                                        "PULSE_SERVER",
                                        "TZ",
                                        "ASAN_OPTIONS",
                                        "UBSAN_OPTIONS",
                                        "TSAN_OPTIONS"};
  o.env = extra;
  o.workdir = workdir;
  return o;
}

std::vector<std::string> command(const std::vector<std::string>& args) {
  // argv[0] is always QV_HEADLESS_BIN, so callers pass only the program's arguments.
  std::vector<std::string> argv = {QV_HEADLESS_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace

HeadlessDriver::HeadlessDriver(HeadlessOptions options) {
  // An empty profile_root makes the driver own a temporary folder that goes away with it; a given
  // root is used as is and left in place.
  if (options.profile_root.empty()) {
    own_profile_.emplace();
    profile_root_ = own_profile_->str();
  } else {
    profile_root_ = options.profile_root;
  }
  // Explicit args replace the default entirely, so a test passing its own args must add
  // --quillovox-profile-root itself if the profile should be used.
  std::vector<std::string> args =
      options.args.value_or(std::vector<std::string>{"--quillovox-profile-root", profile_root_});
  // workdir_ is a member built before this body runs, so its folder already exists; the error file
  // lives there and stderr_text reads it back.
  err_path_ = (workdir_ / "stderr.txt").string();
  Child::Options o = base_options(options.env, workdir_.str());
  // Standard input stays open for send_line and standard output is captured for read_line, while
  // standard error goes to the file.
  o.open_input = true;
  o.capture_output = true;
  o.error_file = err_path_;
  process_ = Child(command(args), o);
}

HeadlessDriver::~HeadlessDriver() {
  // Does nothing once a status was taken; otherwise closes input and waits up to ten seconds, and
  // only a timeout (-1) leads to stop.
  if (!exit_status_ && finish(std::chrono::seconds(10)) == -1) process_.stop();
}

void HeadlessDriver::send_line(const std::string& line) {
  // The appended newline makes each message exactly one line.
  process_.write_input(line + "\n");
}

bool HeadlessDriver::read_more(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // A passed deadline returns false without reading, which is what ends the callers' loops; the
  // time left, in milliseconds, bounds the read.
  if (left.count() <= 0) return false;
  auto line = process_.read_line(left);
  if (!line) return false;
  auto parsed = parse_json(*line);
  // A line that is not JSON is kept as {"unparsed": text}: it counts as read but never matches an
  // answer or event lookup, having neither id nor event.
  lines_.push_back(parsed ? *parsed : json{{"unparsed", *line}});
  return true;
}

json HeadlessDriver::call(const std::string& cmd, const json& args,
                          std::chrono::milliseconds timeout) {
  // The id is taken before incrementing, so a driver's calls carry 1, 2, 3 and so on, and each
  // call waits for its own.
  json id = next_id_++;
  send_line(dump(json{{"id", id}, {"cmd", cmd}, {"args", args}}));
  return wait_answer(id, timeout);
}

json HeadlessDriver::wait_answer(const json& id, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Every stored line is scanned from the start each round, so an answer read during an earlier
    // wait is still found; a line with the id but neither ok nor error is not an answer.
    for (const auto& line : lines_) {
      if (line.is_object() && line.contains("id") && line["id"] == id &&
          (line.contains("ok") || line.contains("error"))) {
        return line;
      }
    }
    if (!read_more(deadline)) {
      // A failed read alone does not end the wait; only a passed deadline or closed output does,
      // and the made-up error answer then makes ok() fail the test.
      if (std::chrono::steady_clock::now() >= deadline || !process_.output_open()) {
        return json{{"id", id}, {"error", "test driver: no answer"}};
      }
    }
  }
}

std::optional<json> HeadlessDriver::wait_event(const std::string& name,
                                               std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (const auto& line : lines_) {
      // The first matching line is returned each time, so waiting twice for the same name yields
      // the same event.
      if (line.is_object() && line.value("event", "") == name) return line;
    }
    if (!read_more(deadline) &&
        (std::chrono::steady_clock::now() >= deadline || !process_.output_open())) {
      return std::nullopt;
    }
  }
}

std::vector<json> HeadlessDriver::events() {
  // Keeps reading until 50 ms pass with no line, then keeps only objects that carry an event key.
  while (read_more(std::chrono::steady_clock::now() + std::chrono::milliseconds(50))) {
  }
  std::vector<json> out;
  for (const auto& line : lines_) {
    if (line.is_object() && line.contains("event")) out.push_back(line);
  }
  return out;
}

std::vector<std::string> HeadlessDriver::broadcast_payloads(const std::string& name) {
  // The program answers this call after the earlier ones, so their events have been read by the
  // time events() filters; the answer itself is ignored.
  call("get_default_backend_url");
  std::vector<std::string> out;
  for (const auto& e : events()) {
    // Only events whose target is "*" count, and each payload is dumped as compact JSON text.
    if (e.value("event", "") == name && e.value("target", "") == "*")
      out.push_back(dump(e["payload"]));
  }
  return out;
}

int HeadlessDriver::finish(std::chrono::milliseconds timeout) {
  if (exit_status_) return *exit_status_;
  // Closing standard input comes first; wait_exit then drains output until the process stops.
  process_.close_input();
  return wait_exit(timeout);
}

int HeadlessDriver::wait_exit(std::chrono::milliseconds timeout) {
  if (exit_status_) return *exit_status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Reads until 20 ms pass with no line, so output written just before exit is kept.
  auto drain = [&] {
    while (read_more(std::chrono::steady_clock::now() + std::chrono::milliseconds(20))) {
    }
  };
  for (;;) {
    drain();
    if (!process_.running()) {
      // A second drain after the process stopped picks up lines written at the very end.
      drain();
      // The process has already ended, so a zero wait only reaps it and yields its status.
      exit_status_ = process_.wait(std::chrono::milliseconds(0));
      // A failing program says why on its error output (a sanitizer's
      // report too): shown with the test's output.
      if (*exit_status_ != 0) {
        std::string err = stderr_text();
        // Keeps only the last 8192 bytes, where a final error or sanitizer report ends; a
        // 10000-byte text loses its first 1808 bytes.
        if (err.size() > 8192) err.erase(0, err.size() - 8192);
        std::fprintf(stderr, "the headless program ended with %d; its error output ends:\n%s\n",
                     *exit_status_, err.c_str());
      }
      return *exit_status_;
    }
    // A timeout returns -1 and leaves exit_status_ empty, so a later finish or the destructor
    // tries again.
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string HeadlessDriver::stderr_text() {
  return read_file(err_path_);
}

HeadlessRun run_headless(const std::vector<std::string>& args, const std::string& input,
                         const std::map<std::string, std::string>& env,
                         const std::string& workdir) {
  // io holds the input, output and error files and, without a given workdir, is also the working
  // folder; it is removed on return, after the files have been read.
  TempDir io;
  Child::Options o = base_options(env, workdir.empty() ? io.str() : workdir);
  o.input_file = (io / "in").string();
  o.output_file = (io / "out").string();
  o.error_file = (io / "err").string();
  // The whole input is written beforehand and given as a file, so the program reads it followed by
  // end of input.
  write_file(o.input_file, input);
  HeadlessRun run;
  {
    Child process(command(args), o);
    run.status = process.wait(std::chrono::minutes(10));
  }
  run.out = read_file(o.output_file);
  run.err = read_file(o.error_file);
  return run;
}

json ok(const json& answer) {
  // A missing ok records a failure without stopping the test, and a default json value is
  // returned.
  EXPECT_TRUE(answer.contains("ok")) << answer.dump();
  return answer.value("ok", json());
}

std::string jq(const std::string& filter, const std::string& file) {
  // With -c, each jq result is one compact line; if jq cannot be started, a failure is added and
  // an empty string returned.
  auto r = run_process({"jq", "-c", filter, file});
  if (!r) {
    ADD_FAILURE() << r.error();
    return "";
  }
  EXPECT_EQ(r->exit_code, 0) << r->err;
  return r->out;
}

}  // namespace qv::test
