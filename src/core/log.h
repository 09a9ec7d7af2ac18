// The one log facade: per-module targets, one line format, a log file plus a
// console stream (standard output, or standard error under the headless shell).
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::log {

// The target of the command layer's lines, which many modules write.
inline constexpr const char* kCommandsTarget = "app_lib::commands";

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The level table: trimmed, lower-cased "trace", "debug", "warn"/"warning",
// "error", "off"; anything else (or nothing) is info.
Level level_from_text(const std::optional<std::string>& value);
// `level_from_text` of QUILLOVOX_LOG_LEVEL.
Level log_level_from_env();
// OFF, ERROR, WARN, INFO, DEBUG, TRACE.
const char* level_name(Level level);

enum class Console { Stdout, Stderr, None };

struct Config {
  Level level = Level::Info;
  // Folder of the log file; none writes no file.
  std::optional<std::string> dir;
  std::string file_name;
  Console console = Console::Stdout;
  // A file larger than this when logging starts is begun anew.
  std::uintmax_t size_limit = 40000;
};

// Starts log output (creating the folder). Safe to call again: the new
// configuration replaces the old one.
void init(const Config& config);
// Flushes and closes the log file.
void shutdown();
bool enabled(Level level);
void write(Level level, std::string_view target, std::string_view message);
// One log line without its line feed, at the given time (ms since the epoch).
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::int64_t ms);

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (enabled(Level::Error)) write(Level::Error, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (enabled(Level::Warn)) write(Level::Warn, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (enabled(Level::Info)) write(Level::Info, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (enabled(Level::Debug)) write(Level::Debug, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (enabled(Level::Trace)) write(Level::Trace, target, fmt::format(f, std::forward<A>(args)...));
}

// Renders an optional value the way debug output shows it: Some(v) or None.
template <class T>
std::string some_or_none(const std::optional<T>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}
inline std::string some_or_none(const std::optional<std::string>& v) {
  return v ? fmt::format("Some(\"{}\")", *v) : std::string("None");
}

}  // namespace qv::log
