/*
 * Runs the key driver executable with the given steps and fails the test unless it exits with
 * status 0 within 15 seconds.
 */
#include "support/key_driver.h"

#include <gtest/gtest.h>

#include "support/child.h"

namespace qv::test {

using namespace std::chrono_literals;

void press_keys(const std::string& driver, const std::vector<std::string>& args) {
  std::vector<std::string> argv{driver};
  argv.insert(argv.end(), args.begin(), args.end());
  Child keys(argv, {});
  // ASSERT_EQ returns only from this function; the calling test goes on after a failure.
  ASSERT_EQ(keys.wait(15s), 0) << "the XTest key driver failed";
}

// Holds each Control for 30 ms, with 80 ms between them.
const std::vector<std::string> kControlDoubleTap{"+Control_L", "sleep:30", "-Control_L", "sleep:80",
                                                 "+Control_R", "sleep:30", "-Control_R"};

}  // namespace qv::test
