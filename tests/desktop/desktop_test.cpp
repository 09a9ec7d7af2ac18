// The desktop program on a private X display with openbox: its windows,
// the page and its bridge, the single-instance guard and the window events.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "core/json.h"
#include "desktop/desktop_session.h"

namespace qv::test {
namespace {

struct Windows {
  std::string main;
  std::string badge;
};

Windows wait_windows(const VirtualDesktop& d, DesktopApp& app) {
  auto main = d.wait_window("Quillovox");
  auto badge = d.wait_window("Quillovox Badge");
  if (!main || !badge) {
    ADD_FAILURE() << "windows did not appear; output:\n" << app.output();
    return {};
  }
  return {*main, *badge};
}

std::string screenshot_path(const std::string& name) {
  std::string dir = std::string(QV_BINARY_DIR) + "/screenshots";
  std::filesystem::create_directories(dir);
  return dir + "/" + name;
}

int field(const std::string& text, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(name + ":\\s+(-?\\d+)"))) return -1;
  return std::stoi(m[1]);
}

TEST(Desktop, WindowsHaveTheirTitlesSizesAndFlags) {
  VirtualDesktop d;
  DesktopApp app(d);
  auto w = wait_windows(d, app);
  ASSERT_FALSE(w.main.empty());

  auto main_info = d.tool({"xwininfo", "-id", w.main}).out;
  EXPECT_EQ(field(main_info, "Width"), 980) << main_info;
  EXPECT_EQ(field(main_info, "Height"), 720) << main_info;
  auto badge_info = d.tool({"xwininfo", "-id", w.badge}).out;
  EXPECT_EQ(field(badge_info, "Width"), 220) << badge_info;
  EXPECT_EQ(field(badge_info, "Height"), 60) << badge_info;
  // Transparent: the badge has an alpha channel.
  EXPECT_EQ(field(badge_info, "Depth"), 32) << badge_info;
  EXPECT_EQ(field(main_info, "Depth"), 24) << main_info;

  auto badge_props = d.tool({"xprop", "-id", w.badge}).out;
  EXPECT_NE(badge_props.find("_NET_WM_STATE_ABOVE"), std::string::npos) << badge_props;
  EXPECT_NE(badge_props.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << badge_props;
  // Not resizable: minimum and maximum sizes are the window's size.
  EXPECT_NE(badge_props.find("program specified minimum size: 220 by 60"), std::string::npos) << badge_props;
  EXPECT_NE(badge_props.find("program specified maximum size: 220 by 60"), std::string::npos) << badge_props;
  // Undecorated: Motif hints with the decorations flag set and none asked for.
  EXPECT_TRUE(std::regex_search(badge_props, std::regex(R"(_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = 0x[0-9a-f]*[2367abef], 0x[0-9a-f]+, 0x0,)")))
      << badge_props;

  auto main_props = d.tool({"xprop", "-id", w.main}).out;
  EXPECT_EQ(main_props.find("_NET_WM_STATE_ABOVE"), std::string::npos) << main_props;
  EXPECT_EQ(main_props.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << main_props;
  EXPECT_EQ(main_props.find("program specified maximum size"), std::string::npos) << main_props;
  EXPECT_EQ(main_props.find("_MOTIF_WM_HINTS"), std::string::npos) << main_props;
}

TEST(Desktop, PagesRunAndReachTheCoreThroughTheBridge) {
  VirtualDesktop d;
  DesktopApp app(d);
  auto w = wait_windows(d, app);
  ASSERT_FALSE(w.main.empty());
  // Each page's script ran under the page's policy: its first calls came
  // back through the bridge (the main page shows the storage paths).
  EXPECT_TRUE(eventually([&] {
    auto out = app.output();
    return out.find("bridge main: get_runtime_storage_paths answered ok") != std::string::npos &&
           out.find("bridge main: plugin:app|version answered ok") != std::string::npos &&
           out.find("bridge badge: get_recording_state answered") != std::string::npos;
  })) << app.output();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the answer paint
  auto shot = screenshot_path("desktop-main.png");
  auto r = d.tool({"import", "-window", w.main, shot});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_GT(std::filesystem::file_size(shot), 1000u);
  d.tool({"import", "-window", "root", screenshot_path("desktop-screen.png")});
}

TEST(Desktop, ClosingMainHidesItAndASecondLaunchShowsItAgain) {
  VirtualDesktop d;
  DesktopApp first(d);
  auto w = wait_windows(d, first);
  ASSERT_FALSE(w.main.empty());

  // The window manager's close (WM_DELETE_WINDOW through openbox's Alt+F4).
  d.tool({"xdotool", "windowactivate", "--sync", w.main});
  d.tool({"xdotool", "key", "alt+F4"});
  EXPECT_TRUE(eventually([&] { return !d.viewable(w.main); })) << "main still shown";
  EXPECT_TRUE(first.running());
  EXPECT_TRUE(d.viewable(w.badge));

  DesktopApp second(d, first.runtime_dir());
  EXPECT_EQ(second.wait_exit(std::chrono::seconds(20)), 0) << second.output();
  EXPECT_TRUE(first.running());
  EXPECT_TRUE(eventually([&] { return d.viewable(w.main); })) << "main not shown again";
}

TEST(Desktop, MovingTheBadgeStoresItsPosition) {
  VirtualDesktop d;
  DesktopApp app(d);
  auto w = wait_windows(d, app);
  ASSERT_FALSE(w.main.empty());
  auto stored = [&]() -> json {
    std::error_code ec;
    if (!std::filesystem::exists(app.store_path(), ec)) return json::object();
    return parse_json(read_file(app.store_path())).value_or(json::object());
  };
  // Appearing on screen is no move.
  ASSERT_TRUE(eventually([&] { return stored().contains("device_id"); }));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_FALSE(stored().contains("badge_position_x")) << stored().dump();

  d.tool({"xdotool", "windowmove", w.badge, "310", "420"});
  EXPECT_TRUE(eventually([&] {
    json s = stored();
    return s.value("badge_position_x", json()) == json(310) && s.value("badge_position_y", json()) == json(420);
  })) << stored().dump();
}

}  // namespace
}  // namespace qv::test
