// Sends the log to a file of its own while it lives, so a test can read the
// lines the code wrote.
#pragma once

#include <optional>
#include <string>

#include "core/log.h"
#include "support/temp_dir.h"

namespace qv::test {

struct LogCapture {
  explicit LogCapture(log::Level level = log::Level::Info) {
    log::Config c;
    c.level = level;
    c.dir = dir.str();
    c.file_name = "test.log";
    c.console = log::Console::Stderr;
    log::init(c);
  }
  ~LogCapture() {
    log::init(log::Config{log::Level::Info, std::nullopt, "", log::Console::Stderr});
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string text() const { return read_file(dir / "test.log"); }

  TempDir dir;
};

}  // namespace qv::test
