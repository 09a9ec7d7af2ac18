// A fake xdg-open first on PATH: records its arguments, one call a line
// ("<count> [<arg>]..."), then sleeps and exits as its environment says
// (FAKE_OPENER_SLEEP, FAKE_OPENER_EXIT).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace qv::test {

struct FakeXdgOpen {
  TempDir bin;
  std::string record = (bin / "calls.txt").string();
  FakeXdgOpen() {
    write_file(bin / "xdg-open",
               "#!/bin/sh\nprintf '%s' \"$#\" >> '" + record +
                   "'\nfor a in \"$@\"; do printf ' [%s]' \"$a\" >> '" + record +
                   "'; done\nprintf '\\n' >> '" + record +
                   "'\n[ -n \"$FAKE_OPENER_SLEEP\" ] && sleep \"$FAKE_OPENER_SLEEP\"\n"
                   "exit \"${FAKE_OPENER_EXIT:-0}\"\n");
    ::chmod((bin / "xdg-open").c_str(), 0755);
  }
  std::string calls() { return std::filesystem::exists(record) ? read_file(record) : ""; }
  // PATH with the fake first.
  std::string path() const { return bin.str() + ":/usr/bin:/bin"; }
};

}  // namespace qv::test
