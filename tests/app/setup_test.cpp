// The setup hook in-process, with a recording shell.
#include "app/setup.h"

#include <gtest/gtest.h>

#include "app/devices.h"
#include "hotkeys/modifier_listener.h"
#include "settings/store.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace qv::app {
namespace {

struct Harness {
  test::TempDir dir;
  test::FakeShell shell;
  storage::RuntimeStoragePaths paths;
  std::unique_ptr<state::App> app;

  explicit Harness(json store_content = json::object()) {
    // Stores are cleared both here and in the destructor, so each harness starts without stores
    // left over by an earlier case.
    settings::reset_stores_for_tests();
    paths.store_path = (dir / "config/quillovox-store.json").string();
    paths.history_db_path = (dir / "data/history.db").string();
    // The store file is written before the application is built, so setup() reads exactly this
    // content; the default empty object leaves every setting unset.
    test::write_file(paths.store_path, store_content.dump());
    // Building the application runs no setup; the hook runs only when setup() is called.
    app = std::make_unique<state::App>(shell, paths, state::build_app_context());
  }
  // The set-up started the device listeners: stopped and joined before
  // the application they hold goes.
  ~Harness() {
    stop_device_listeners(*app);
    hotkeys::reset_modifier_listener_for_tests();
    app.reset();
    settings::reset_stores_for_tests();
  }
  Result<void> setup() { return setup_app(*app, paths, default_setup_services()); }
};

// Only a pair of integers that fit in 32 bits moves the badge: a fractional x, a string y, or an x
// of 2147483648 (one past the largest signed 32-bit value) leaves the shell with no calls at all.
TEST(SetupHook, BadgePositionOnlyFromTwoIntegers) {
  struct Case {
    json x, y;
    std::vector<std::string> ops;
  } cases[] = {
      {100, -20, {"move badge"}},
      {100.5, -20, {}},
      {100, "5", {}},
      {2147483648LL, 0, {}},
  };
  for (const auto& c : cases) {
    Harness r(json{{"badge_position_x", c.x}, {"badge_position_y", c.y}});
    ASSERT_TRUE(r.setup().ok());
    EXPECT_EQ(r.shell.calls, c.ops) << c.x.dump();
    if (!c.ops.empty()) {
      // The stored position is applied as it stands, with the negative y kept.
      EXPECT_EQ(r.shell.windows["badge"].x, 100);
      EXPECT_EQ(r.shell.windows["badge"].y, -20);
    }
  }
}

TEST(SetupHook, StartMinimisedHidesMainAndTrayIsBuilt) {
  Harness r(json{{"start_minimized_to_tray", true}});
  ASSERT_TRUE(r.setup().ok());
  // Hiding the main window is the only shell call, so building the tray is not recorded in calls.
  EXPECT_EQ(r.shell.calls, std::vector<std::string>{"hide main"});
  ASSERT_TRUE(r.shell.tray);
  EXPECT_EQ(r.shell.tray->tooltip, "Quillovox");
  EXPECT_FALSE(r.shell.tray->menu_on_left_click);
  std::vector<std::pair<std::string, std::string>> items;
  for (const auto& i : r.shell.tray->items) items.emplace_back(i.id, i.label);
  EXPECT_EQ(items,
            (std::vector<std::pair<std::string, std::string>>{{"tray_open", "Ouvrir"},
                                                              {"tray_settings", "Parametres"},
                                                              {"tray_history", "Historique"},
                                                              {"tray_quit", "Quitter"}}));
}

TEST(SetupHook, StateIsRegisteredWithAFreshSessionAndMockHolders) {
  test::ScopedEnv hw("QUILLOVOX_MOCK_HARDWARE", "yes");
  // The hotkey mapped to the number 7 is dropped, and only the string-valued entry reaches the
  // state.
  Harness a(json{{"hotkeys", {{"Ctrl+1", "trigger_voice_transcription"}, {"Ctrl+2", 7}}}});
  ASSERT_TRUE(a.setup().ok());
  auto s = a.app->state();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->mock_hardware);
  EXPECT_EQ(s->app_version, "0.2.52");
  EXPECT_EQ(*s->hotkeys.lock(),
            (std::map<std::string, std::string>{{"Ctrl+1", "trigger_voice_transcription"}}));
  // Mock hardware keeps injected texts in memory; the next one replaces it.
  EXPECT_TRUE(s->text_holder->take_text("one").accepted);
  EXPECT_TRUE(s->text_holder->take_text("two").accepted);
  EXPECT_EQ(std::dynamic_pointer_cast<platform::MemoryTextHolder>(s->text_holder)->last_text(),
            "two");
  // A second registration is dropped.
  a.app->manage(std::make_shared<state::AppState>());
  EXPECT_EQ(a.app->state(), s);

  // With the variable unset, the real holder is used, and here it refuses the text.
  test::ScopedEnv real("QUILLOVOX_MOCK_HARDWARE", nullptr);
  Harness b;
  ASSERT_TRUE(b.setup().ok());
  // Each setup starts its own session, so two harnesses get different session ids.
  EXPECT_NE(b.app->state()->session_id, s->session_id);
  EXPECT_FALSE(b.app->state()->text_holder->take_text("x").accepted);
}

TEST(SetupHook, UnopenableStoreFailsTheSetup) {
  Harness r;
  // Making "file" a regular file turns the store's parent directory into a file, so the store
  // cannot be opened.
  test::write_file(r.dir / "file", "x");
  r.paths.store_path = (r.dir / "file/quillovox-store.json").string();
  auto result = r.setup();
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().find("failed to open settings store"), std::string::npos);
  // A failed setup registers no state.
  EXPECT_FALSE(r.app->state());
}

}  // namespace
}  // namespace qv::app
