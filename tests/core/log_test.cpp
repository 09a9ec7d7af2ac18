/*
 * Checks the logger's level parsing, its line format and how it treats its file. Level text is
 * matched without regard to case or surrounding spaces, and anything unrecognised falls back to
 * Info. Each file test calls init, logs, then calls shutdown before reading the file back.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace qv::log {
namespace {

TEST(LogLevel, TableFromText) {
  struct Case {
    std::optional<std::string> value;
    Level level;
  } cases[] = {
      {"trace", Level::Trace},  {"DEBUG", Level::Debug}, {"  Warning  ", Level::Warn},
      {"warn", Level::Warn},    {"error", Level::Error}, {"OFF", Level::Off},
      {"verbose", Level::Info}, {"", Level::Info},       {std::nullopt, Level::Info},
  };
  // The message after the comparison names the failing input, with <unset> standing for the
  // nullopt case.
  for (const auto& c : cases) {
    EXPECT_EQ(level_from_text(c.value), c.level) << c.value.value_or("<unset>");
  }
}

TEST(LogLine, Format) {
  // 2024-01-02 03:04:05 UTC; the line uses local time, so pin the zone.
  test::ScopedEnv tz("TZ", "UTC");
  // tzset makes the C library reread TZ after ScopedEnv changed it; without it a zone read earlier
  // could still be in use.
  tzset();
  EXPECT_EQ(format_line(Level::Warn, "app_lib::audio", "hello", 1704164645000),
            "[2024-01-02][03:04:05][WARN][app_lib::audio] hello");
}

TEST(LogFile, SizeLimitCheckedAtStart) {
  test::TempDir dir;
  auto file = dir / "Quillovox.log";
  // A file of 40001 bytes at init is over the limit, so it is started afresh and ends shorter than
  // before. A file of 40000 bytes is within the limit, so the new line is appended and the file
  // grows past its old size.
  for (auto [size, kept] : {std::pair{40001, false}, std::pair{40000, true}}) {
    test::write_file(file, std::string(static_cast<size_t>(size), 'x'));
    Config c;
    c.level = Level::Info;
    c.dir = dir.str();
    c.file_name = "Quillovox.log";
    c.console = Console::None;
    init(c);
    info("app_lib", "line");
    // The file is read only after shutdown, and the next pass calls init again.
    shutdown();
    auto content = test::read_file(file);
    EXPECT_EQ(content.size() > static_cast<size_t>(size), kept) << size;
    EXPECT_NE(content.find("[INFO][app_lib] line\n"), std::string::npos);
  }
}

// Even at level Off, init creates the missing nested folders and an empty file, while the error
// call writes nothing.
TEST(LogFile, CreatesItsFolderAndRespectsOff) {
  test::TempDir dir;
  Config c;
  c.level = Level::Off;
  c.dir = (dir / "nested/logs").string();
  c.file_name = "Quillovox.log";
  c.console = Console::None;
  init(c);
  error("app_lib", "not written");
  shutdown();
  EXPECT_TRUE(std::filesystem::exists(dir / "nested/logs/Quillovox.log"));
  EXPECT_EQ(test::read_file(dir / "nested/logs/Quillovox.log"), "");
}

}  // namespace
}  // namespace qv::log
