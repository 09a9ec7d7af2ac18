// The update commands through the real headless program, whose release host
// is the build's (never reachable in a development build).
#include <gtest/gtest.h>

#include "support/headless_driver.h"

namespace qv::test {
namespace {

TEST(UpdatesHeadless, CommandsAnswer) {
  HeadlessDriver d;
  json install = d.call("updater_install_channel");
  EXPECT_EQ(install["error"], "No pending update. Run an update check first.") << install.dump();
  json check =
      d.call("updater_check_channel", {{"channel", " Beta "}, {"allowDowngrades", nullptr}},
             std::chrono::seconds(60));
  ASSERT_TRUE(check.contains("error")) << check.dump();
  EXPECT_EQ(check["error"].get<std::string>().rfind("Failed to check updates: ", 0), 0u)
      << check.dump();
  json bad = d.call("updater_check_channel", {{"allowDowngrades", "yes"}});
  EXPECT_EQ(bad["error"],
            "invalid args `allowDowngrades` for command `updater_check_channel`: invalid type: "
            "string \"yes\", expected a boolean");
  EXPECT_EQ(d.finish(), 0);
}

}  // namespace
}  // namespace qv::test
