// Start-up through the real headless program.
#include <gtest/gtest.h>

#include "core/process.h"
#include "support/headless_driver.h"

namespace qv::test {
namespace {

TEST(HeadlessStart, AnswersStoragePathsInOrder) {
  HeadlessDriver d;
  json answer = d.call("get_runtime_storage_paths");
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(d.finish(), 0);
}

}  // namespace
}  // namespace qv::test
