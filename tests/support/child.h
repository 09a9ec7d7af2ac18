// A program started by a test (fixtures, drivers, the programs under test):
// an argument vector looked up on PATH, never a shell; stopped by its pid
// (SIGTERM, then SIGKILL) when the object goes. `run_process` of the core
// serves the short commands a test runs to completion.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qv::test {

class Child {
 public:
  struct Options {
    // The environment: ours, or only our variables named here; then `env`
    // added (or replacing).
    std::optional<std::vector<std::string>> pass_env;
    std::map<std::string, std::string> env;
    // Standard input: `input` written, then closed; or read from
    // `input_file`; or left open for `write_input` when `open_input`.
    std::optional<std::string> input;
    std::string input_file;
    bool open_input = false;
    // Standard output readable with `output` / `read_line`; else appended
    // to `output_file` (else nowhere).
    bool capture_output = false;
    std::string output_file;
    // Standard error appended here (may be `output_file`); else nowhere.
    std::string error_file;
    std::string workdir;  // the working folder (else ours)
  };
  Child() = default;
  // Throws when the program cannot be started.
  Child(const std::vector<std::string>& argv, const Options& options);
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;

  pid_t pid() const { return pid_; }
  bool running();
  // Waits for the exit status (128 + N after signal N; -1 on timeout).
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Standard output read until the process closes it (or the timeout).
  std::string output(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The next line of standard output, without its newline; none at the end
  // of the output or on timeout.
  std::optional<std::string> read_line(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Whether standard output can still deliver.
  bool output_open() const { return out_fd_ >= 0; }
  // Writes to the open standard input; throws when it cannot.
  void write_input(const std::string& text);
  void close_input();
  void stop();

 private:
  // Reads what is there (waiting until `deadline`); false at the end of
  // the output or past the deadline.
  bool fill(std::chrono::steady_clock::time_point deadline);
  bool write_all(const std::string& text);
  void close_fds();

  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::string buffered_;
  std::optional<int> status_;
};

}  // namespace qv::test
