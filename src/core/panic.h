// Panics: an exception escaping a thread or task body, or std::terminate.
// Every thread and task body goes through `run_guarded`, which logs the panic
// with its location and a backtrace.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>

namespace qv {

// An exception that carries where it was raised.
class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& message,
                 std::source_location where = std::source_location::current())
      : std::runtime_error(message), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

[[noreturn]] void panic(const std::string& message,
                        std::source_location where = std::source_location::current());

// The message of a caught exception: its text, or "unknown panic payload".
std::string panic_message(std::exception_ptr e);
// Logs "panic at {file:line:column}: {msg}" (or "panic: {msg}") and the
// backtrace, at error level under target `app_lib`.
void log_panic(std::exception_ptr e);
// The current call stack, demangled, one frame per line.
std::string capture_backtrace();
// Installs the terminate handler that logs, then calls the previous handler.
void install_panic_hook();

// Runs `body`; an escaping exception is logged as a panic and its message
// returned (none when the body finished).
std::optional<std::string> run_guarded(const std::function<void()>& body);

}  // namespace qv
