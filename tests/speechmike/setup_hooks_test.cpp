// The devices' steps of the setup hook in-process: the SpeechMike part in
// the state, the stored maps applied, one debounce table for both triggers.
#include "speechmike/setup_hooks.h"

#include <gtest/gtest.h>

#include "app/devices.h"
#include "app/setup.h"
#include "core/tasks.h"
#include "hotkeys/modifier_listener.h"
#include "settings/store.h"
#include "speechmike/callbacks.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace qv::speechmike {
namespace {

TEST(DevicesSetup, MockHardwareGetsAListeningManagerAndSharedCallbacks) {
  test::ScopedEnv hw("QUILLOVOX_MOCK_HARDWARE", "1");
  test::ScopedEnv no_display("DISPLAY", nullptr);
  settings::reset_stores_for_tests();
  test::TempDir dir;
  test::FakeShell shell;
  storage::RuntimeStoragePaths paths;
  paths.store_path = (dir / "store.json").string();
  test::write_file(paths.store_path, R"({"double_tap_profile_map": {"ctrl": 4, "shift": 4}})");
  std::vector<std::string> dispatched;
  set_trigger_dispatcher([&](state::App&, const std::string& a) { dispatched.push_back(a); });
  TaskRunner::global().set_inline(true);
  {
    state::App app(shell, paths, state::build_app_context());
    ASSERT_TRUE(app::setup_app(app, paths, app::default_setup_services()).ok());
    auto st = app.state();
    ASSERT_TRUE(st && st->speechmike && st->speechmike->manager && st->speechmike->mock);
    EXPECT_EQ(st->speechmike->vendor_id, 0x0911);
    EXPECT_EQ(st->speechmike->product_id, 0x0C1C);
    EXPECT_EQ(st->speechmike->button_map.size(), 15u);
    EXPECT_TRUE(st->speechmike->manager->listener_running());
    EXPECT_EQ(
        st->speechmike->manager->actions(),
        (ActionMap{
            {"F1", "profile:1"}, {"F2", "profile:2"}, {"F3", "profile:3"}, {"F4", "profile:4"}}));
    EXPECT_EQ(hotkeys::double_tap_map(),
              (std::map<std::string, std::string>{{"ctrl", "profile:4"}, {"shift", "profile:4"}}));
    // A double tap and a button press of the same action within 250 ms
    // start one dispatch: both triggers share the debounce table.
    hotkeys::trigger_double_tap("ctrl");
    st->speechmike->trigger_callback("profile:4");
    EXPECT_EQ(dispatched, std::vector<std::string>{"profile:4"});
    EXPECT_TRUE(speechmike_connected(*st));
    EXPECT_TRUE(set_record_led(*st->speechmike->manager, true).ok());
    EXPECT_TRUE(st->speechmike->mock->led());
    app::stop_device_listeners(app);
    EXPECT_FALSE(st->speechmike->manager->listener_running());
  }
  TaskRunner::global().set_inline(false);
  set_trigger_dispatcher([](state::App&, const std::string&) {});
  hotkeys::reset_modifier_listener_for_tests();
  settings::reset_stores_for_tests();
}

}  // namespace
}  // namespace qv::speechmike
