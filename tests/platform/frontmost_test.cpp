// The remembered frontmost window with a fake desktop.
#include "desktop/frontmost.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/fake_desktop.h"

namespace qv::test {
namespace {

using platform::Activation;

// Wires a FakeDesktop into a fresh AppState. Caching then reads `desktop->active`, and
// reactivation records each requested id in `desktop->activated`.
struct Fixture {
  Fixture() {
    desktop = std::make_shared<FakeDesktop>();
    state.desktop = desktop;
  }
  // Reads the remembered window under its lock; an empty optional means nothing has been
  // remembered yet.
  std::optional<std::string> remembered() { return *state.foreground_app.lock(); }
  state::AppState state;
  std::shared_ptr<FakeDesktop> desktop;
};

TEST(Frontmost, CacheKeepsThePreviousWindowWhenTheDesktopCannotTell) {
  Fixture f;
  // The padded id is stored trimmed, as the check against "0x2a" just below shows.
  f.desktop->active = " 0x2a ";
  ASSERT_TRUE(desktop::cache_foreground_window(f.state).ok());
  EXPECT_EQ(f.remembered(), "0x2a");
  // Both an absent answer and a blank one count as unknown. The call still succeeds, and the
  // window remembered before stays.
  for (std::optional<std::string> unknown :
       {std::optional<std::string>(), std::optional<std::string>("  ")}) {
    f.desktop->active = unknown;
    ASSERT_TRUE(desktop::cache_foreground_window(f.state).ok());
    EXPECT_EQ(f.remembered(), "0x2a");
  }
  // With `mock_hardware` set, caching succeeds but leaves the remembered window alone, although
  // the desktop now reports "0x3".
  f.state.mock_hardware = true;
  f.desktop->active = "0x3";
  ASSERT_TRUE(desktop::cache_foreground_window(f.state).ok());
  EXPECT_EQ(f.remembered(), "0x2a");
  f.state.mock_hardware = false;
  // Once the lock is poisoned, both calls fail with the text "lock" instead of reading or writing
  // the slot.
  f.state.foreground_app.poison();
  EXPECT_EQ(desktop::cache_foreground_window(f.state).error(), "lock");
  EXPECT_EQ(desktop::reactivate_frontmost_app(f.state).error(), "lock");
}

TEST(Frontmost, ReactivationActivatesOnlyWhatIsRemembered) {
  Fixture f;
  // With nothing remembered, reactivation succeeds without asking the desktop to activate
  // anything.
  ASSERT_TRUE(desktop::reactivate_frontmost_app(f.state).ok());
  EXPECT_TRUE(f.desktop->activated.empty());

  *f.state.foreground_app.lock() = "   ";
  ASSERT_TRUE(desktop::reactivate_frontmost_app(f.state).ok());
  EXPECT_TRUE(f.desktop->activated.empty());

  *f.state.foreground_app.lock() = " 0x2a ";
  // Activated and AlreadyActive both count as success. Each call asks for the trimmed id, hence
  // two "0x2a" entries.
  for (auto kind : {platform::Activation::Activated, platform::Activation::AlreadyActive}) {
    f.desktop->activation = {kind, {}};
    ASSERT_TRUE(desktop::reactivate_frontmost_app(f.state).ok());
  }
  EXPECT_EQ(f.desktop->activated, (std::vector<std::string>{"0x2a", "0x2a"}));
}

}  // namespace
}  // namespace qv::test
