// The in-memory clipboard and text holder of the mock mode.
#include "platform/clipboard.h"

#include <gtest/gtest.h>

namespace qv::test {
namespace {

TEST(MemoryClipboard, CopyPasteAndPoisoning) {
  platform::MemoryClipboard c;
  EXPECT_EQ(*c.get_text(), "");
  ASSERT_TRUE(c.set_text("copied").ok());
  EXPECT_EQ(*c.get_text(), "copied");
  c.poison();
  EXPECT_EQ(c.get_text().error(), "clipboard unavailable");
  EXPECT_EQ(c.set_text("x").error(), "clipboard unavailable");

  platform::MemoryTextHolder h;
  h.poison();
  auto refused = h.take_text("x");
  EXPECT_FALSE(refused.accepted);
  EXPECT_EQ(refused.message, "lock");
}

}  // namespace
}  // namespace qv::test
