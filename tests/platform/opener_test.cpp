// The opener runs xdg-open with the address as its only argument.
#include "platform/opener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/env.h"
#include "support/temp_dir.h"

namespace qv::test {
namespace {

TEST(Opener, PassesTheAddressAsOneArgumentWithoutAShell) {
  TempDir bin;
  std::string record = (bin / "argv.txt").string();
  write_file(bin / "xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                   record + "'\nexit 3\n");
  ::chmod((bin / "xdg-open").c_str(), 0755);
  ScopedEnv path("PATH", (bin.str() + ":" + env_raw("PATH").value_or("/usr/bin:/bin")).c_str());

  std::string url = "https://example.invalid/a b?x=1&y=$(touch /tmp/qv-never);";
  auto r = platform::open_with_system(url);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(read_file(record), url + "\n");
}

}  // namespace
}  // namespace qv::test
