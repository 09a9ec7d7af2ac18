// The status-bar and window handlers, driven through a fake shell.
#include "app/window_events.h"

#include <gtest/gtest.h>

#include "settings/store.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace qv::test {
namespace {

using shell::MouseButton;
using shell::TrayIconEvent;
using shell::WindowEvent;

// Unlike the setup harness, this fixture writes no store file, so any store on disk afterwards was
// written by a handler.
struct Fixture {
  TempDir dir;
  FakeShell shell;
  storage::RuntimeStoragePaths paths;
  std::optional<state::App> app;
  Fixture() {
    paths.store_path = (dir / "quillovox-store.json").string();
    app.emplace(shell, paths, state::build_app_context());
  }
  // Gives a null json when the file is missing or does not parse, so lookups in a test fail as
  // mismatches rather than throwing.
  json stored() { return parse_json(read_file(paths.store_path)).value_or(json()); }
};

TEST(TrayMenu, EachItemDoesItsAction) {
  struct Case {
    std::string id;
    std::vector<std::string> calls;
    std::optional<std::string> navigate;
    std::optional<int> exit;
  };
  // Ids are matched exactly: "TRAY_OPEN" and the empty id make no call, emit nothing and set no
  // exit code.
  std::vector<Case> cases = {
      {"tray_open", {"show main", "focus main"}, std::nullopt, std::nullopt},
      {"tray_settings", {"show main", "focus main"}, "settings", std::nullopt},
      {"tray_history", {"show main", "focus main"}, "history", std::nullopt},
      {"tray_quit", {}, std::nullopt, 0},
      {"TRAY_OPEN", {}, std::nullopt, std::nullopt},
      {"", {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Fixture f;
    // Main starts hidden, so a visible main after a navigation shows that the handler showed it.
    f.shell.windows["main"].visible = false;
    auto tray = app::tray_spec(*f.app);
    tray.on_menu(c.id);
    EXPECT_EQ(f.shell.calls, c.calls) << c.id;
    // Only "tray_quit" sets an exit code, and it sets it to 0 without touching any window.
    EXPECT_EQ(f.shell.exit_code, c.exit) << c.id;
    if (c.navigate) {
      // Settings and history each emit exactly one "tray_navigate" event to main, carrying the
      // page name as a json string; open emits nothing.
      ASSERT_EQ(f.shell.emitted.size(), 1u) << c.id;
      EXPECT_EQ(f.shell.emitted[0].target, "main");
      EXPECT_EQ(f.shell.emitted[0].event, "tray_navigate");
      EXPECT_EQ(f.shell.emitted[0].payload, json(*c.navigate));
      EXPECT_TRUE(f.shell.windows["main"].visible);
    } else {
      EXPECT_TRUE(f.shell.emitted.empty()) << c.id;
    }
  }
}

TEST(TrayMenu, SpecMatchesTheMenuAndFailuresAreIgnored) {
  Fixture f;
  auto tray = app::tray_spec(*f.app);
  // Four items are checked here, the same list the setup test finds on the built tray.
  ASSERT_EQ(tray.items.size(), 4u);
  std::vector<std::pair<std::string, std::string>> items;
  for (const auto& i : tray.items) items.emplace_back(i.id, i.label);
  EXPECT_EQ(items,
            (std::vector<std::pair<std::string, std::string>>{{"tray_open", "Ouvrir"},
                                                              {"tray_settings", "Parametres"},
                                                              {"tray_history", "Historique"},
                                                              {"tray_quit", "Quitter"}}));
  EXPECT_EQ(tray.tooltip, "Quillovox");
  EXPECT_FALSE(tray.menu_on_left_click);

  // A failing show still goes on to focus and navigate; a missing main
  // window makes both a no-op.
  f.shell.fail_window_ops = true;
  tray.on_menu("tray_history");
  // Both calls are still recorded while the window operations fail, and the navigation event is
  // still emitted.
  EXPECT_EQ(f.shell.calls, (std::vector<std::string>{"show main", "focus main"}));
  EXPECT_EQ(f.shell.emitted.size(), 1u);
  // Once main is gone, the settings item makes no shell call and emits no event, so the count
  // stays at the earlier one.
  f.shell.windows.erase("main");
  f.shell.calls.clear();
  tray.on_menu("tray_settings");
  EXPECT_TRUE(f.shell.calls.empty());
  EXPECT_EQ(f.shell.emitted.size(), 1u);
}

// Only a double click with the left button shows and focuses main; a double right click, single
// clicks and the enter, move and leave events leave it hidden and unfocused.
TEST(TrayIcon, OnlyALeftDoubleClickShowsMain) {
  using K = TrayIconEvent::Kind;
  struct Case {
    K kind;
    MouseButton button;
    bool shows;
  };
  for (auto c :
       {Case{K::DoubleClick, MouseButton::Left, true},
        Case{K::DoubleClick, MouseButton::Right, false}, Case{K::Click, MouseButton::Left, false},
        Case{K::Click, MouseButton::Right, false}, Case{K::Enter, MouseButton::Left, false},
        Case{K::Move, MouseButton::Left, false}, Case{K::Leave, MouseButton::Left, false}}) {
    Fixture f;
    f.shell.windows["main"].visible = false;
    app::tray_spec(*f.app).on_icon(TrayIconEvent{c.kind, c.button});
    EXPECT_EQ(f.shell.windows["main"].visible, c.shows);
    EXPECT_EQ(f.shell.windows["main"].focused, c.shows);
  }
}

TEST(WindowEvents, ClosingMainHidesItAndOtherClosesPassThrough) {
  Fixture f;
  // The handler cancels a close by setting prevent_close on the event it is given, so the test
  // reads the flag back from the same object.
  WindowEvent close{WindowEvent::Kind::CloseRequested};
  app::on_window_event(*f.app, "main", close);
  EXPECT_TRUE(close.prevent_close);
  EXPECT_FALSE(f.shell.windows["main"].visible);

  WindowEvent badge_close{WindowEvent::Kind::CloseRequested};
  app::on_window_event(*f.app, "badge", badge_close);
  // A close request for any window other than main is not cancelled, and the handler does not hide
  // that window.
  EXPECT_FALSE(badge_close.prevent_close);
  EXPECT_TRUE(f.shell.windows["badge"].visible);

  // Even when the hide fails the close stays cancelled.
  f.shell.fail_window_ops = true;
  WindowEvent again{WindowEvent::Kind::CloseRequested};
  app::on_window_event(*f.app, "main", again);
  EXPECT_TRUE(again.prevent_close);
}

TEST(WindowEvents, BadgeMovesAreSavedAtOnceOthersAreNot) {
  Fixture f;
  // A move of main and a resize of the badge write nothing, so no store file exists afterwards.
  WindowEvent main_move{WindowEvent::Kind::Moved, 5, 6};
  app::on_window_event(*f.app, "main", main_move);
  WindowEvent resize{WindowEvent::Kind::Resized, 300, 80};
  app::on_window_event(*f.app, "badge", resize);
  EXPECT_FALSE(std::filesystem::exists(f.paths.store_path));

  WindowEvent move{WindowEvent::Kind::Moved, -140, 25};
  app::on_window_event(*f.app, "badge", move);
  json saved = f.stored();  // written now, not by the automatic save
  EXPECT_EQ(saved["badge_position_x"], json(-140));
  EXPECT_EQ(saved["badge_position_y"], json(25));
  // Each later badge move overwrites the saved position at once.
  WindowEvent next{WindowEvent::Kind::Moved, 10, 20};
  app::on_window_event(*f.app, "badge", next);
  EXPECT_EQ(f.stored()["badge_position_x"], json(10));
}

TEST(WindowEvents, AStoreThatCannotBeOpenedIsIgnored) {
  Fixture f;
  // A directory at the store path makes opening the store fail; the handler must return normally,
  // and the path is still a directory afterwards.
  std::filesystem::create_directories(f.paths.store_path);  // a folder cannot be read as a store
  WindowEvent move{WindowEvent::Kind::Moved, 1, 2};
  app::on_window_event(*f.app, "badge", move);
  EXPECT_TRUE(std::filesystem::is_directory(f.paths.store_path));
}

}  // namespace
}  // namespace qv::test
