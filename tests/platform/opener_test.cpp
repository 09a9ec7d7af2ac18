// The opener runs xdg-open with the address as its only argument.
#include "platform/opener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/env.h"
#include "support/temp_dir.h"

namespace qv::test {
namespace {

// The fake xdg-open writes each argument on its own line and exits 3. A record equal to the URL
// shows it arrived as one argument, unsplit, with the `$(...)` not run. The result also carries
// the exit code 3 through.
TEST(Opener, PassesTheAddressAsOneArgumentWithoutAShell) {
  TempDir bin;
  std::string record = (bin / "argv.txt").string();
  write_file(bin / "xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                   record + "'\nexit 3\n");
  ::chmod((bin / "xdg-open").c_str(), 0755);
  // Puts the fake first on PATH, falling back to "/usr/bin:/bin" when PATH is unset.
  ScopedEnv path("PATH", (bin.str() + ":" + env_raw("PATH").value_or("/usr/bin:/bin")).c_str());

  std::string url = "https://example.invalid/a b?x=1&y=$(touch /tmp/qv-never);";
  auto r = platform::open_with_system(url);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(read_file(record), url + "\n");
}

// Accepted: http and https addresses, whatever the scheme's case, and mailto addresses with a
// colon. Refused: other schemes, "https:relative" without its slashes, a bare "mailto" and the
// empty string.
TEST(Opener, HandsWebAddressesAndMailDraftsToTheSystemOnly) {
  for (const char* url : {"https://example.invalid/support", "HTTP://example.invalid",
                          "mailto:?subject=QuilloVox%20-%20Rapport&body=x", "MailTo:a@b.invalid"}) {
    EXPECT_TRUE(platform::opened_by_system(url)) << url;
  }
  for (const char* url :
       {"javascript:alert(1)", "file:///etc/passwd", "data:text/html,x",
        "quillovox://localhost/index.html", "https:relative", "mailto", "", "smb://host/share"}) {
    EXPECT_FALSE(platform::opened_by_system(url)) << url;
  }
}

}  // namespace
}  // namespace qv::test
