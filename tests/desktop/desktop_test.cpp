// The desktop program on a private X display with openbox: its windows,
// the page and its bridge, the single-instance guard and the window events.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <regex>
#include <thread>

#include "core/json.h"
#include "desktop/desktop_app.h"
#include "fakes/fake_service.h"
#include "support/key_driver.h"
#include "support/process_tree.h"
#include "support/pulse_server.h"
#include "support/wait.h"
#include "support/x_session.h"

namespace qv::test {
namespace {

struct Windows {
  std::string main;
  std::string badge;
};

// The id of the window titled `title`, as the X tools take it; none when it
// did not appear.
std::optional<std::string> wait_window(const std::string& title) {
  try {
    // A loaded machine takes long to start the web views.
    return std::to_string(x::wait_window(title, std::chrono::seconds(90)));
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

bool viewable(const std::string& window) {
  return x::viewable(std::stoul(window));
}

Windows wait_windows(DesktopApp& app) {
  auto main = wait_window("Quillovox");
  auto badge = wait_window("Quillovox Badge");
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

// Waits until the program's output holds every one of `lines` (a loaded
// machine may take long to start the pages' web processes).
bool logged(DesktopApp& app, const std::vector<std::string>& lines) {
  return wait_until(
      [&] {
        auto out = app.output();
        return std::all_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return out.find(l) != std::string::npos; });
      },
      60s);
}

// Both windows up and both pages talking to the core: the pages listen
// (the badge for a drop, the main window for its requests) from then on.
Windows wait_ready(DesktopApp& app) {
  auto w = wait_windows(app);
  if (!w.main.empty() && !logged(app, {"bridge main: get_recording_state answered",
                                       "bridge badge: get_recording_state answered"})) {
    ADD_FAILURE() << "the pages did not call the core; output:\n" << app.output();
    return {};
  }
  return w;
}

int field(const std::string& text, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(name + ":\\s+(-?\\d+)"))) return -1;
  return std::stoi(m[1]);
}

TEST(Desktop, WindowsHaveTheirTitlesSizesAndFlags) {
  XSession d;
  DesktopApp app(d);
  auto w = wait_windows(app);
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
  EXPECT_NE(badge_props.find("program specified minimum size: 220 by 60"), std::string::npos)
      << badge_props;
  EXPECT_NE(badge_props.find("program specified maximum size: 220 by 60"), std::string::npos)
      << badge_props;
  // Undecorated: Motif hints with the decorations flag set and none asked for.
  EXPECT_TRUE(std::regex_search(
      badge_props,
      std::regex(
          R"(_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = 0x[0-9a-f]*[2367abef], 0x[0-9a-f]+, 0x0,)")))
      << badge_props;

  auto main_props = d.tool({"xprop", "-id", w.main}).out;
  EXPECT_EQ(main_props.find("_NET_WM_STATE_ABOVE"), std::string::npos) << main_props;
  EXPECT_EQ(main_props.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << main_props;
  EXPECT_EQ(main_props.find("program specified maximum size"), std::string::npos) << main_props;
  EXPECT_EQ(main_props.find("_MOTIF_WM_HINTS"), std::string::npos) << main_props;
}

TEST(Desktop, PagesRunAndReachTheCoreThroughTheBridge) {
  XSession d;
  DesktopApp app(d);
  auto w = wait_windows(app);
  ASSERT_FALSE(w.main.empty());
  // Each page's script ran under the page's policy: its first calls came
  // back through the bridge (answered, whether or not the core has a body).
  EXPECT_TRUE(logged(
      app, {"bridge main: get_recording_state answered", "bridge main: get_backend_config answered",
            "bridge badge: get_recording_state answered",
            "bridge badge: list_audio_input_devices answered"}))
      << app.output();
  // The page paints after its answers arrive; on a loaded machine that
  // takes a while, and a blank window captures as a tiny image.
  auto shot = screenshot_path("desktop-main.png");
  bool painted = false;
  for (int i = 0; i < 40 && !painted; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    auto r = d.tool({"import", "-window", w.main, shot});
    painted =
        r.success() && std::filesystem::exists(shot) && std::filesystem::file_size(shot) > 1000u;
  }
  EXPECT_TRUE(painted) << "the main window stayed blank";
  d.tool({"import", "-window", "root", screenshot_path("desktop-screen.png")});
}

TEST(Desktop, OneWebProcessServesBothWindowsAndTheBadgeStaysTransparent) {
  XSession d;
  DesktopApp app(d);
  auto w = wait_ready(app);
  ASSERT_FALSE(w.main.empty());
  EXPECT_EQ(web_process_count(app.pid()), 1);
  auto badge_info = d.tool({"xwininfo", "-id", w.badge}).out;
  EXPECT_EQ(field(badge_info, "Depth"), 32) << badge_info;
}

TEST(Desktop, WithoutASessionBusNoBusDaemonIsStarted) {
  XSession d;
  // Neither the environment nor the runtime folder names a session bus; a
  // dbus-launch first on PATH records being run.
  TempDir bin;
  const auto record = bin / "dbus-launch.txt";
  write_file(bin / "dbus-launch", "#!/bin/sh\necho \"$@\" >> '" + record.string() + "'\nexit 1\n");
  ::chmod((bin / "dbus-launch").c_str(), 0755);
  DesktopOptions o;
  o.env["PATH"] = bin.str() + ":/usr/bin:/bin";
  DesktopApp app(d, o);
  // By then the toolkit, the key store and both pages have started.
  ASSERT_FALSE(wait_ready(app).main.empty());
  EXPECT_FALSE(std::filesystem::exists(record)) << read_file(record);
}

TEST(Desktop, ClosingMainHidesItAndASecondLaunchShowsItAgain) {
  XSession d;
  DesktopApp first(d);
  auto w = wait_windows(first);
  ASSERT_FALSE(w.main.empty());

  // The window manager's close (WM_DELETE_WINDOW through openbox's Alt+F4).
  d.tool({"xdotool", "windowactivate", "--sync", w.main});
  d.tool({"xdotool", "key", "alt+F4"});
  EXPECT_TRUE(wait_until([&] { return !viewable(w.main); }, 15s)) << "main still shown";
  EXPECT_TRUE(first.running());
  EXPECT_TRUE(viewable(w.badge));

  DesktopApp second(d, first.runtime_dir());
  EXPECT_EQ(second.wait_exit(std::chrono::seconds(20)), 0) << second.output();
  EXPECT_TRUE(first.running());
  EXPECT_TRUE(wait_until([&] { return viewable(w.main); }, 15s)) << "main not shown again";
}

// Where a window is on the screen: its absolute upper-left corner.
std::pair<int, int> origin(const XSession& d, const std::string& window) {
  auto info = d.tool({"xwininfo", "-id", window}).out;
  return {field(info, "Absolute upper-left X"), field(info, "Absolute upper-left Y")};
}

TEST(Desktop, MovingTheBadgeStoresItsPosition) {
  XSession d;
  DesktopApp app(d);
  auto w = wait_windows(app);
  ASSERT_FALSE(w.main.empty());
  auto stored = [&]() -> json {
    std::error_code ec;
    if (!std::filesystem::exists(app.store_path(), ec)) return json::object();
    return parse_json(read_file(app.store_path())).value_or(json::object());
  };
  // Appearing on screen is no move. The move waits until the badge shows:
  // a move that reached the client before its map would count as the
  // placement of a window still appearing.
  ASSERT_TRUE(wait_until([&] { return viewable(w.badge); }, 90s));
  ASSERT_TRUE(wait_until([&] { return stored().contains("device_id"); }, 15s));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_FALSE(stored().contains("badge_position_x")) << stored().dump();

  // The client reads the badge's place from the server when it handles the
  // map; on a very busy machine it may handle it only after this move, take
  // the moved place as where the badge appeared, and store nothing. A user
  // cannot drag a badge that has not appeared yet, so the test then moves it
  // away and back, and the last move counts.
  auto moved = [&] {
    json s = stored();
    return s.value("badge_position_x", json()) == json(310) &&
           s.value("badge_position_y", json()) == json(420);
  };
  bool stored_move = false;
  for (int attempt = 0; attempt < 3 && !stored_move; ++attempt) {
    if (attempt > 0) d.tool({"xdotool", "windowmove", w.badge, "300", "410"});
    d.tool({"xdotool", "windowmove", w.badge, "310", "420"});
    stored_move = wait_until(moved, 15s);
  }
  auto [x, y] = origin(d, w.badge);
  EXPECT_TRUE(stored_move) << stored().dump() << "\nbadge at " << x << "," << y;
}

TEST(Desktop, FilesDroppedOnTheBadgeReachTheMainWindowWithTheirPaths) {
  XSession d;
  DesktopApp app(d);
  auto w = wait_ready(app);
  ASSERT_FALSE(w.main.empty());
  TempDir files;
  std::string first = (files / "first take.wav").string();
  write_file(first, "RIFF");
  write_file(files / "second.wav", "RIFF");
  Child::Options so;
  so.output_file = (files / "source.txt").string();
  Child source_program({QV_DRAG_SOURCE_BIN, first, (files / "second.wav").string()}, so);
  auto source_says = [&](const std::string& line) {
    return wait_until([&] { return read_file(so.output_file).find(line) != std::string::npos; },
                      60s);
  };
  auto source = wait_window("qv-drag-source");
  ASSERT_TRUE(source);
  d.tool({"xdotool", "windowmove", "--sync", *source, "40", "600"});
  d.tool({"xdotool", "windowmove", "--sync", w.badge, "600", "650"});

  // Press on the source and pull until its drag begins; then move over the
  // badge in steps and release once the badge has accepted the drag (a
  // release before its answer cancels the drop).
  auto [sx, sy] = origin(d, *source);
  auto [bx, by] = origin(d, w.badge);
  auto move = [&](int x, int y) {
    d.tool({"xdotool", "mousemove", std::to_string(x), std::to_string(y)});
  };
  move(sx + 80, sy + 80);
  d.tool({"xdotool", "mousedown", "1"});
  for (int i = 1; i <= 4; ++i) move(sx + 80 + 10 * i, sy + 80 - 10 * i);
  ASSERT_TRUE(source_says("drag begun")) << "the drag did not begin";
  for (int i = 1; i <= 20; ++i) {
    move(sx + 120 + (bx + 110 - sx - 120) * i / 20, sy + 40 + (by + 30 - sy - 40) * i / 20);
  }
  EXPECT_TRUE(source_says("drag accepted")) << "the badge did not accept the drag";
  d.tool({"xdotool", "mouseup", "1"});

  // The badge page got the paths and emitted request_transcription through
  // the native side; the main page received it and asked for the focus.
  EXPECT_TRUE(logged(app, {"bridge badge: plugin:event|emit answered ok",
                           "bridge main: plugin:window|set_focus answered ok"}))
      << app.output();
  d.tool({"import", "-window", w.main, screenshot_path("desktop-after-drop.png")});
}

TEST(Desktop, QuittingFromTheBadgeEndsTheProcessWithStatusZero) {
  XSession d;
  DesktopApp app(d);
  auto w = wait_ready(app);
  ASSERT_FALSE(w.main.empty());
  // The power button shows at the right end of the pill while the pointer is
  // over the badge.
  EXPECT_EQ(app.quit_from_badge(d, w.badge), 0) << app.output();
  EXPECT_NE(app.output().find("bridge badge: plugin:process|exit"), std::string::npos);
}

// The colour of the badge's pill, right of its texts, as {r, g, b}; none
// while the window cannot be captured.
std::optional<std::array<int, 3>> badge_colour(const XSession& d, const std::string& badge) {
  auto r = d.tool({"import", "-window", badge, "-format", "%[pixel:p{160,30}]", "info:"});
  std::smatch m;
  if (!r.success() || !std::regex_search(r.out, m, std::regex(R"(\((\d+),(\d+),(\d+))")))
    return std::nullopt;
  return std::array<int, 3>{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3])};
}

// A double tap while the service is down: nothing records, and the badge
// turns from its light ready face to the dark red of the error.
TEST(Desktop, ADoubleTapWithTheServiceStoppedShowsTheErrorOnTheBadge) {
  XSession d;
  PulseServer pulse;  // a microphone, so the badge shows the state, not "no device"
  ASSERT_EQ(pulse.error(), "") << "the pulseaudio fixture must start";
  DesktopOptions o;
  o.mock = false;
  o.env = {{"PULSE_SERVER", pulse.server()},
           {"QUILLOVOX_BACKEND_URL", "http://127.0.0.1:" + std::to_string(closed_local_port())}};
  DesktopApp app(d, o);
  auto w = wait_ready(app);
  ASSERT_FALSE(w.main.empty());
  ASSERT_TRUE(app.logged({"macOS modifier listener started"})) << app.output();
  std::optional<std::array<int, 3>> colour;
  auto ready = [&] {
    colour = badge_colour(d, w.badge);
    return colour && (*colour)[0] > 200 && (*colour)[1] > 200 && (*colour)[2] > 200;
  };
  ASSERT_TRUE(wait_until(ready, 90s))
      << "the badge never showed ready: " << (colour ? ::testing::PrintToString(*colour) : "none");

  ASSERT_NO_FATAL_FAILURE(press_keys(QV_XTEST_KEYS, kControlDoubleTap));
  ASSERT_TRUE(app.logged({"Voice transcription start requested"})) << app.output();
  auto error = [&] {
    colour = badge_colour(d, w.badge);
    if (!colour) return false;
    auto [r, g, b] = *colour;
    return r < 160 && r > g + 20 && r > b + 20;
  };
  EXPECT_TRUE(wait_until(error, 60s))
      << "the badge shows " << (colour ? ::testing::PrintToString(*colour) : "nothing");
  EXPECT_EQ(app.output().find("Audio input device:"), std::string::npos) << "a capture started";
}

// The signal sent at logout quits as the badge's power button does.
TEST(Desktop, TerminationSignalTakesTheQuitPathWithStatusZero) {
  XSession d;
  DesktopApp app(d);
  auto w = wait_ready(app);
  ASSERT_FALSE(w.main.empty());
  ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
  EXPECT_EQ(app.wait_exit(std::chrono::seconds(30)), 0) << app.output();
  EXPECT_NE(app.output().find("SIGTERM received: quitting"), std::string::npos) << app.output();
}

// Losing the display ends the program without a crash or a hang, saying
// why.
TEST(Desktop, AnXServerGoneEndsTheProgramCleanly) {
  XSession d;
  DesktopApp app(d);
  auto w = wait_ready(app);
  ASSERT_FALSE(w.main.empty());
  d.stop_server();
  EXPECT_EQ(app.wait_exit(std::chrono::seconds(60)), 0) << app.output();
  EXPECT_NE(app.output().find("lost the X display"), std::string::npos) << app.output();
}

}  // namespace
}  // namespace qv::test
