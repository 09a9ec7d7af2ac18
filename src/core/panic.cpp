/*
 * Turns exceptions that escape a body, or reach std::terminate, into error-level log entries with
 * a message, the raise location when the exception is a Panic, and a demangled backtrace. panic
 * throws a Panic that captures its caller's source_location. run_guarded and the terminate handler
 * installed by install_panic_hook both pass the exception to log_panic, which rethrows it once for
 * its message and once to look for a location. The handler then chains to the handler installed
 * before it and aborts.
 */
#include "core/panic.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>

#include "core/log.h"

namespace qv {

void panic(const std::string& message, std::source_location where) {
  throw Panic(message, where);
}

std::string panic_message(std::exception_ptr e) {
  try {
    // The exception is rethrown only to inspect its type; a null pointer, or a thrown value that
    // is not a std::exception, string or C string, ends at the fixed text.
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
  }
  return "unknown panic payload";
}

namespace {
std::string demangle_frame(const char* frame) {
  // Frames look like "binary(mangled+0x1f) [0xaddr]".
  std::string text(frame);
  auto open = text.find('(');
  auto plus = text.find('+', open == std::string::npos ? 0 : open);
  // The text between '(' and the first '+' after it is the mangled name; a frame lacking either,
  // or with nothing between them, is returned unchanged.
  if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return text;
  std::string mangled = text.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
  // A name that does not demangle (nonzero status) also leaves the frame as it was.
  if (status != 0 || !name) return text;
  return text.substr(0, open + 1) + name.get() + text.substr(plus);
}
}  // namespace

std::string capture_backtrace() {
  void* frames[64];
  // At most 64 frames are captured; deeper ones are dropped.
  int n = ::backtrace(frames, 64);
  std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames, n), std::free);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (!out.empty()) out += '\n';
    // Each frame is prefixed by its index right-aligned in four columns; if symbol lookup failed
    // every frame shows "?".
    out += fmt::format("{:>4}: {}", i, symbols ? demangle_frame(symbols.get()[i]) : "?");
  }
  return out;
}

void log_panic(std::exception_ptr e) {
  std::string message = panic_message(e);
  const Panic* located = nullptr;
  try {
    if (e) std::rethrow_exception(e);
  } catch (const Panic& p) {
    // located serves only as a flag that the exception was a Panic.
    located = &p;
    log::error("app_lib", "panic at {}:{}:{}: {}", p.where().file_name(), p.where().line(),
               p.where().column(), message);
  } catch (...) {
  }
  if (located == nullptr) log::error("app_lib", "panic: {}", message);
  // Checking first avoids capturing a backtrace when error lines would be dropped.
  if (log::enabled(log::Level::Error)) {
    log::error("app_lib", "panic backtrace: {}", capture_backtrace());
  }
}

namespace {
std::terminate_handler g_previous = nullptr;

void on_terminate() {
  // Guards against a terminate raised while logging on this thread: the second entry skips logging
  // and goes straight to the previous handler.
  static thread_local bool inside = false;
  if (!inside) {
    inside = true;
    log_panic(std::current_exception());
  }
  if (g_previous != nullptr) g_previous();
  // Reached when no previous handler was set or it returned.
  std::abort();
}
}  // namespace

void install_panic_hook() {
  g_previous = std::set_terminate(on_terminate);
}

std::optional<std::string> run_guarded(const std::function<void()>& body) {
  try {
    body();
    return std::nullopt;
  } catch (...) {
    auto e = std::current_exception();
    log_panic(e);
    return panic_message(e);
  }
}

}  // namespace qv
