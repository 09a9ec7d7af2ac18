/*
 * Writes formatted log lines to an optional append-mode file and an optional console stream,
 * behind a process-wide level threshold. init swaps the sink's file and console under the sink
 * mutex, starting the file anew when it has grown past the size limit, and only then stores the
 * new level. write checks the level, formats the line, then writes and flushes it to both outputs
 * under the lock, so lines from different threads never interleave. shutdown only closes the file:
 * the level and console stay, so later lines still reach the console.
 */
#include "core/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "core/env.h"
#include "core/regular_file.h"
#include "core/text.h"
#include "core/time.h"

namespace qv::log {

namespace {

// Shared by init, shutdown and write; file and console are only read or changed while mutex is
// held.
struct Sink {
  std::mutex mutex;
  std::FILE* file = nullptr;
  Console console = Console::None;
};

Sink& sink() {
  static Sink* s = new Sink();  // never destroyed: logging may run during exit
  return *s;
}

// Off until init: nothing is logged before log output is configured.
std::atomic<int> g_level{static_cast<int>(Level::Off)};

// Appends to the log file when it is a regular file; a FIFO or a device at
// its name would hold the start up, so it is reported and left unwritten.
std::FILE* open_log_file(const std::string& path) {
  // O_APPEND puts each write at the current end of the file; a failure for any reason other than
  // the name not being a regular file returns null without a message.
  auto opened = open_regular_fd(AT_FDCWD, path, O_WRONLY | O_APPEND | O_CREAT, 0666);
  if (!opened.ok()) {
    if (opened.not_regular) {
      std::fprintf(stderr,
                   "quillovox: the log file %s is not a regular file; nothing is logged to it\n",
                   path.c_str());
    }
    return nullptr;
  }
  // When fdopen fails no FILE owns the descriptor, so it is closed here.
  std::FILE* file = ::fdopen(opened.fd, "a");
  if (file == nullptr) ::close(opened.fd);
  return file;
}

}  // namespace

// Example: " WARNING " trims and lowercases to "warning" and gives Warn; "verbose" gives Info.
Level level_from_text(const std::optional<std::string>& value) {
  if (!value) return Level::Info;
  std::string v = to_lower_ascii(trim(*value));
  if (v == "trace") return Level::Trace;
  if (v == "debug") return Level::Debug;
  if (v == "warn" || v == "warning") return Level::Warn;
  if (v == "error") return Level::Error;
  if (v == "off") return Level::Off;
  return Level::Info;
}

Level log_level_from_env() {
  return level_from_text(env_text("QUILLOVOX_LOG_LEVEL"));
}

const char* level_name(Level level) {
  switch (level) {
    case Level::Off:
      return "OFF";
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  // Reached only for a value outside the enumerators.
  return "INFO";
}

void init(const Config& config) {
  Sink& s = sink();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Closing the previous file first keeps a repeated init from leaking it.
  if (s.file != nullptr) {
    std::fclose(s.file);
    s.file = nullptr;
  }
  s.console = config.console;
  if (config.dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path dir(*config.dir);
    fs::create_directories(dir, ec);
    fs::path file = dir / config.file_name;
    // A missing file sets ec, so its size is not compared and nothing is removed. Example: with
    // the default limit of 40000 a 40001-byte file is removed and reopened empty, while a
    // 40000-byte one is kept.
    auto size = fs::file_size(file, ec);
    if (!ec && size > config.size_limit) fs::remove(file, ec);
    s.file = open_log_file(file.string());
  }
  g_level.store(static_cast<int>(config.level));
}

void shutdown() {
  Sink& s = sink();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.file != nullptr) {
    std::fclose(s.file);
    s.file = nullptr;
  }
}

bool enabled(Level level) {
  // Off as a message level is never enabled, and a threshold of Off (0) is below every real level.
  // Example: threshold Info (3) passes Error (1), Warn (2) and Info (3) but not Debug (4).
  return level != Level::Off && static_cast<int>(level) <= g_level.load();
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::int64_t ms) {
  // Four bracketed fields: local date, local time, level name, target, then the message.
  return fmt::format("[{}][{}][{}][{}] {}", format_local(ms, "%Y-%m-%d"),
                     format_local(ms, "%H:%M:%S"), level_name(level), target, message);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  // The time is taken and the line formatted before the lock, so the critical section covers only
  // the writes.
  std::string line =
      format_line(level, target, message, static_cast<std::int64_t>(now_ms())) + "\n";
  Sink& s = sink();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.file != nullptr) {
    std::fwrite(line.data(), 1, line.size(), s.file);
    std::fflush(s.file);
  }
  std::FILE* console = s.console == Console::Stdout   ? stdout
                       : s.console == Console::Stderr ? stderr
                                                      : nullptr;
  if (console != nullptr) {
    std::fwrite(line.data(), 1, line.size(), console);
    std::fflush(console);
  }
}

}  // namespace qv::log
