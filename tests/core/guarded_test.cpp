#include "core/guarded.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qv {
namespace {

TEST(Guarded, UnwindingHolderPoisonsTheValue) {
  Guarded<int> value(1);
  {
    auto ok = value.lock_or("lock");
    ASSERT_TRUE(ok.ok());
    **ok = 2;
  }
  EXPECT_FALSE(value.poisoned());
  try {
    auto g = value.lock();
    *g = 3;
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(value.poisoned());
  auto refused = value.lock_or("backend lock poisoned");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "backend lock poisoned");
  // Callers that may use a poisoned value still can.
  auto g = value.lock();
  EXPECT_TRUE(g.poisoned());
  EXPECT_EQ(*g, 3);
}

TEST(Guarded, GuardTakenDuringUnwindingDoesNotPoison) {
  Guarded<int> value(0);
  struct Cleanup {
    Guarded<int>& v;
    ~Cleanup() { *v.lock() = 7; }  // runs while an exception unwinds, but is not its cause
  };
  try {
    Cleanup c{value};
    throw std::runtime_error("elsewhere");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(value.poisoned());
  EXPECT_EQ(*value.lock(), 7);
}

}  // namespace
}  // namespace qv
