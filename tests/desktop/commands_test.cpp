// The desktop and platform commands: the pure rules, the permission answers
// with a scripted microphone, the capabilities with and without a display,
// the clipboard against xclip, and links and reveals against a fake
// xdg-open and a fake file manager on a private session bus.
#include "desktop/commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "audio/capture.h"
#include "core/env.h"
#include "desktop/capabilities.h"
#include "hotkeys/modifier_listener.h"
#include "platform/clipboard.h"
#include "platform/microphone_permission.h"
#include "support/bus_session.h"
#include "support/child.h"
#include "support/fake_shell.h"
#include "support/fake_xdg_open.h"
#include "support/headless_driver.h"
#include "support/wait.h"
#include "support/x_session.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

TEST(DesktopRules, AdvancedSettingsSwitchLastDecidingArgumentWins) {
  using Args = std::vector<std::string>;
  // Only arguments with a recognised value decide the result, and a later deciding argument
  // overrides an earlier one. A bare switch or TRUE/on/yes turns the setting on, while off/no/0
  // turn it off. The value maybe, other flags, a longer name, a missing dash and an empty value
  // leave the result as it was, which starts out false.
  const std::vector<std::pair<Args, bool>> cases = {
      {{}, false},
      {{"--advanced-settings"}, true},
      {{" --Show-Advanced-Settings "}, true},
      {{"--advanced-settings", "--advanced-settings=off"}, false},
      {{"--show-advanced-settings=maybe"}, false},
      {{"--advanced-settings", "--show-advanced-settings=maybe"}, true},
      {{"--ADVANCED-SETTINGS=TRUE"}, true},
      {{"--show-advanced-settings=on", "--other", "--advanced-settings=0"}, false},
      {{"--advanced-settings=no", "--show-advanced-settings=yes"}, true},
      {{"--advanced-settings-extra", "advanced-settings", "--advanced-settings="}, false},
  };
  // For example, with {--advanced-settings, --show-advanced-settings=maybe} the first argument
  // sets true and the second does not decide, so the result is true.
  for (const auto& [args, expected] : cases) {
    EXPECT_EQ(desktop::advanced_settings_enabled(args), expected) << ::testing::PrintToString(args);
  }
}

TEST(DesktopRules, ComposeReportEmailAlwaysFailsWithTheFirstReason) {
  struct Case {
    std::string subject, plain;
    std::optional<std::string> html;
    std::string error;
  };
  // The checks run in a fixed order: a subject that is blank after trimming comes first, even when
  // a body and html are given. A blank plain part comes next, whatever the html holds. Only then
  // comes the platform-support error, as for " text " with no html.
  const std::vector<Case> cases = {
      {" ", "", std::nullopt, "email subject is empty"},
      {"", "body", "<p>x</p>", "email subject is empty"},
      {"Bug", " text ", std::nullopt, "Rich e-mail composition is only supported on Windows"},
      {"Bug", "  ", "<p>only html</p>", "email body is empty"},
      {"Bug", "", "  ", "email body is empty"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desktop::compose_report_email(c.subject, c.plain, c.html).message, c.error);
  }
}

// A shell whose badge drag fails, or that has no badge.
class DragShell : public FakeShell {
 public:
  // Records the label and then fails, so the command's error text comes from the shell.
  Result<void> start_window_drag(const std::string& label) override {
    calls.push_back("drag " + label);
    return Err("no pointer grab");
  }
};

// Builds an App over DragShell with an in-memory clipboard and registers the desktop commands. It
// also swaps the microphone settings opener for a counter that fails whenever pane_error is set.
struct Harness {
  DragShell shell;
  std::unique_ptr<state::App> app;
  std::shared_ptr<state::AppState> state = std::make_shared<state::AppState>();
  commands::CommandTable table;
  int panes = 0;
  std::optional<std::string> pane_error;

  Harness() {
    app = std::make_unique<state::App>(shell, storage::RuntimeStoragePaths{},
                                       state::build_app_context());
    // Clipboard commands in these tests then act on memory instead of a display server.
    state->clipboard = std::make_shared<platform::MemoryClipboard>();
    app->manage(state);
    desktop::register_desktop_commands(table);
    audio::set_microphone_settings_opener([this]() -> Result<void> {
      ++panes;
      if (pane_error) return Err(*pane_error);
      return Ok();
    });
  }
  // The opener and the permission provider are process-wide hooks, so each Harness clears them or
  // a later test would inherit its fakes.
  ~Harness() {
    audio::set_microphone_settings_opener(nullptr);
    platform::set_microphone_permission(nullptr);
  }
  // The answer as compact JSON text (key order kept), or the error text; a
  // command that runs as a task is waited for.
  std::string text(const std::string& name, json args = json::object()) {
    // The shared_ptr keeps the promise alive if the callback fires after text has already given up
    // on a timeout.
    auto answer = std::make_shared<std::promise<commands::Answer>>();
    auto future = answer->get_future();
    table.dispatch(*app, name, commands::Payload{std::move(args)},
                   [answer](commands::Answer a) { answer->set_value(std::move(a)); });
    // The 60 s bound turns a command that never answers into a failed comparison instead of a hung
    // test.
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      return "(no answer)";
    }
    auto a = future.get();
    // A successful answer is dumped as compact JSON, so unit results read null and booleans read
    // true or false.
    return a ? a->dump() : a.error();
  }
};

// The double tap is offered exactly where the key listener can run, which
// is what input monitoring stands for here.
std::string capabilities(bool accessibility, bool input, bool microphone, const char* status) {
  // Builds the expected get_platform_capabilities text with the fields in the order the command
  // emits them. input fills both the double-tap support flag and the input monitoring grant.
  auto b = [](bool v) { return v ? "true" : "false"; };
  return std::string(
             R"({"platform":"linux","api_key_storage_mode":"keychain","supports_global_hotkeys":true,)"
             R"("supports_modifier_double_tap":)") +
         b(input) +
         R"(,"supports_text_injection":true,"supports_speechmike":true,)"
         R"("supported_double_tap_keys":["ctrl","shift"],)"
         R"("requires_accessibility_permission":false,"requires_input_monitoring_permission":false,)"
         R"("requires_microphone_permission":false,"accessibility_permission_granted":)" +
         b(accessibility) + R"(,"input_monitoring_permission_granted":)" + b(input) +
         R"(,"microphone_permission_granted":)" + b(microphone) +
         R"(,"microphone_permission_status":")" + status + R"("})";
}

TEST(DesktopCommands, PermissionsWithoutADisplayFollowTheMicrophone) {
  // With DISPLAY unset, accessibility and input monitoring report not granted, so only the
  // microphone state varies between the blocks.
  ScopedEnv display("DISPLAY", nullptr);
  using Fake = platform::FakeMicrophonePermission;
  {
    Harness h;
    // With no fake installed, the microphone counts as authorized.
    EXPECT_EQ(h.text("get_platform_capabilities"), capabilities(false, false, true, "authorized"));
    EXPECT_EQ(h.text("open_accessibility_settings"), "false");
    EXPECT_EQ(h.text("request_input_monitoring_permission"), "false");
    EXPECT_EQ(h.text("request_microphone_permission"), "true");
    // This call goes through the replaced opener, which is why exactly one pane is counted.
    EXPECT_EQ(h.text("open_microphone_settings"), "true");
    EXPECT_EQ(h.panes, 1);
    EXPECT_FALSE(hotkeys::modifier_listener_running());
  }
  {
    Harness h;
    auto fake = std::make_shared<Fake>(0, Fake::Answer::Deny);
    platform::set_microphone_permission(fake);
    EXPECT_EQ(h.text("get_platform_capabilities"),
              capabilities(false, false, false, "not_determined"));
    // A denied request answers false, asks the fake once and then opens the settings pane.
    EXPECT_EQ(h.text("request_microphone_permission"), "false");
    EXPECT_EQ(fake->requests(), 1);
    EXPECT_EQ(h.panes, 1);
    h.pane_error = "failed to open Microphone settings: no pane";
    // When the pane cannot be opened, its error replaces the false answer, both after a request
    // and on a direct open.
    EXPECT_EQ(h.text("request_microphone_permission"), *h.pane_error);
    EXPECT_EQ(h.text("open_microphone_settings"), *h.pane_error);
  }
  {
    Harness h;
    platform::set_microphone_permission(std::make_shared<Fake>(0, Fake::Answer::TimeOut));
    // A request that times out returns its error and opens no pane.
    EXPECT_EQ(h.text("request_microphone_permission"),
              "Timed out waiting for macOS Microphone permission");
    EXPECT_EQ(h.panes, 0);
  }
  {
    Harness h;
    platform::set_microphone_permission(std::make_shared<Fake>(5, Fake::Answer::Grant));
    EXPECT_EQ(h.text("get_platform_capabilities"), capabilities(false, false, false, "unknown"));
    EXPECT_EQ(h.text("request_microphone_permission"), "true");
    // After a granted request, the same fake reports authorized.
    EXPECT_EQ(h.text("get_platform_capabilities"), capabilities(false, false, true, "authorized"));
    EXPECT_EQ(h.panes, 0);
    platform::set_microphone_permission(std::make_shared<Fake>(2, Fake::Answer::Deny));
    EXPECT_EQ(h.text("get_platform_capabilities"), capabilities(false, false, false, "denied"));
  }
}

TEST(DesktopCommands, ClipboardInMemoryBadgeDragAndFlags) {
  Harness h;
  // clipboard_copy stores the text untouched, spaces included.
  EXPECT_EQ(h.text("clipboard_copy", {{"text", "  as given "}}), "null");
  EXPECT_EQ(h.text("clipboard_paste"), R"("  as given ")");
  // clipboard_copy_rich trims the plain part and rejects it when it is blank.
  EXPECT_EQ(h.text("clipboard_copy_rich", {{"plainText", " \n "}, {"html", "<b>x</b>"}}),
            "clipboard content is empty");
  // A wrongly typed argument is rejected before the command body runs, with an error that names
  // the key and the command.
  EXPECT_EQ(h.text("clipboard_copy_rich", {{"plainText", "plain"}, {"html", 3}}),
            "invalid args `html` for command `clipboard_copy_rich`: invalid type: integer `3`, "
            "expected a string");
  // Neither failed rich copy changed what was stored.
  EXPECT_EQ(h.text("clipboard_paste"), R"("  as given ")");
  EXPECT_EQ(h.text("clipboard_copy_rich", {{"plainText", "  plain\n"}, {"html", "<b>rich</b>"}}),
            "null");
  // A successful rich copy stores the trimmed plain text.
  EXPECT_EQ(h.text("clipboard_paste"), R"("plain")");
  // poison makes the memory clipboard fail, and that failure comes back as the paste error.
  std::static_pointer_cast<platform::MemoryClipboard>(h.state->clipboard)->poison();
  EXPECT_EQ(h.text("clipboard_paste"), "clipboard unavailable");

  EXPECT_EQ(h.text("compose_report_email", {{"subject", "s"}, {"plainText", ""}}),
            "email body is empty");
  // A missing required key is reported the same way as a wrongly typed one.
  EXPECT_EQ(h.text("compose_report_email", {{"subject", "s"}}),
            "invalid args `plainText` for command `compose_report_email`: command "
            "compose_report_email missing required key plainText");
  EXPECT_EQ(h.text("is_packaged_app"), "false");

  // While the badge window exists, the shell's drag error is returned. Once it is removed the
  // command answers null without calling the shell, so calls holds a single drag.
  EXPECT_EQ(h.text("badge_start_drag"), "no pointer grab");
  h.shell.windows.erase(shell::kBadgeWindow);
  EXPECT_EQ(h.text("badge_start_drag"), "null");
  EXPECT_EQ(h.shell.calls, (std::vector<std::string>{"drag badge"}));
}

TEST(DesktopCommands, UnderXvfbEverythingIsGrantedAndTheListenerRuns) {
  // XSession provides a display and WAYLAND_DISPLAY is cleared, so the session is treated as plain
  // X. Every permission then reads as granted and the listener is running.
  XSession x;
  ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  Harness h;
  hotkeys::set_modifier_listener_app(h.app.get());
  EXPECT_EQ(h.text("get_platform_capabilities"), capabilities(true, true, true, "authorized"));
  EXPECT_TRUE(hotkeys::modifier_listener_running());
  EXPECT_EQ(h.text("open_accessibility_settings"), "true");
  EXPECT_EQ(h.text("request_input_monitoring_permission"), "true");
  // The listener is process-wide, so it is stopped and reset to keep later tests from seeing it.
  hotkeys::stop_modifier_listener();
  hotkeys::reset_modifier_listener_for_tests();
}

// A Wayland session keeps the listener off even with XWayland's display at
// hand, so no double tap is offered; pasting into X applications still is.
TEST(DesktopCommands, UnderWaylandTheDoubleTapIsNotOffered) {
  XSession x;
  ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
  Harness h;
  hotkeys::set_modifier_listener_app(h.app.get());
  EXPECT_EQ(h.text("get_platform_capabilities"), capabilities(true, false, true, "authorized"));
  EXPECT_FALSE(hotkeys::modifier_listener_running());
  hotkeys::reset_modifier_listener_for_tests();
}

// Copies go to the real X clipboard and are checked with xclip, non-ASCII text included.
TEST(DesktopHeadless, ClipboardAgainstXclip) {
  XSession x;
  HeadlessDriver d;
  EXPECT_EQ(d.call("clipboard_copy", {{"text", "héllo wörld"}})["ok"], nullptr);
  EXPECT_EQ(xclip_read("clipboard"), "héllo wörld");
  {
    // While an outside xclip owns the selection, paste reads its text and a rich copy takes
    // ownership back.
    Child owner = xclip_own("clipboard", "from outside");
    EXPECT_TRUE(wait_until([&] { return xclip_read("clipboard") == "from outside"; }));
    EXPECT_EQ(d.call("clipboard_paste")["ok"], "from outside");
    EXPECT_EQ(d.call("clipboard_copy_rich",
                     {{"plainText", "\t plain text \n"}, {"html", "<p>rich</p>"}})["ok"],
              nullptr);
  }
  EXPECT_EQ(xclip_read("clipboard"), "plain text");
  // A rejected rich copy leaves the previous text in place.
  EXPECT_EQ(d.call("clipboard_copy_rich", {{"plainText", "  "}, {"html", "<p>rich</p>"}})["error"],
            "clipboard content is empty");
  EXPECT_EQ(xclip_read("clipboard"), "plain text");
  // finish is expected to return 0 after each headless session.
  EXPECT_EQ(d.finish(), 0);
}

TEST(DesktopHeadless, AdvancedSettingsSwitchComesFromTheStartArguments) {
  TempDir root;
  // The profile root keeps each run's files inside the temp folder. The extra start arguments
  // follow the same rule as above, with the last deciding argument winning.
  for (const auto& [extra, expected] : std::vector<std::pair<std::vector<std::string>, bool>>{
           {{}, false},
           {{"--advanced-settings"}, true},
           {{"--show-advanced-settings=TRUE", "--advanced-settings=off"}, false}}) {
    HeadlessOptions o;
    std::vector<std::string> args = {"--quillovox-profile-root", root.str()};
    args.insert(args.end(), extra.begin(), extra.end());
    o.args = args;
    HeadlessDriver d(o);
    EXPECT_EQ(d.call("is_advanced_settings_enabled")["ok"], expected);
    EXPECT_EQ(d.finish(), 0);
  }
}

// The fake xdg-open with no session bus at all, so reveals fall back to it.
struct FakeOpener : FakeXdgOpen {
  // PATH points at the fake xdg-open, and the bus address and runtime dir are emptied so that no
  // file manager can be reached over the session bus.
  HeadlessOptions options(std::map<std::string, std::string> env = {}) {
    HeadlessOptions o;
    env["PATH"] = path();
    env["DBUS_SESSION_BUS_ADDRESS"] = "";
    env["XDG_RUNTIME_DIR"] = "";
    o.env = std::move(env);
    return o;
  }
};

TEST(DesktopHeadless, OpenExternalUrlOnlyOpensWebAddressesAsGiven) {
  FakeOpener opener;
  {
    HeadlessDriver d(opener.options());
    // Only http and https pass, checked without regard to case and after trimming. The trimmed URL
    // is then passed on otherwise unchanged, spaces and shell characters included.
    const std::vector<std::pair<std::string, json>> cases = {
        {" HTTPS://Example.com/A b?q=$(x) ", nullptr},
        {"http://example.com", nullptr},
        {"javascript:alert(1)", "Only http/https URLs are allowed"},
        {"file:///etc/passwd", "Only http/https URLs are allowed"},
        {"ftp://example.com", "Only http/https URLs are allowed"},
        {" \t", "URL is empty"},
    };
    for (const auto& [url, error] : cases) {
      auto a = d.call("open_external_url", {{"url", url}});
      EXPECT_EQ(a.contains("error") ? a["error"] : a["ok"], error) << url << " " << a.dump();
    }
    EXPECT_EQ(d.finish(), 0);
  }
  // Two opener runs took place, each with the trimmed URL as its only argument; rejected URLs
  // never reached the opener.
  EXPECT_EQ(opener.calls(), "1 [HTTPS://Example.com/A b?q=$(x)]\n1 [http://example.com]\n");

  // A non-zero exit status from the opener is reported in the error.
  HeadlessDriver failing(opener.options({{"FAKE_OPENER_EXIT", "3"}}));
  EXPECT_EQ(failing.call("open_external_url", {{"url", "https://a.example"}})["error"],
            "Failed to open URL (exit status: 3)");
  EXPECT_EQ(failing.finish(), 0);

  TempDir empty;
  HeadlessOptions none = opener.options();
  // With an empty PATH the opener cannot be started, and the error begins with the launch prefix.
  none.env["PATH"] = empty.str();
  HeadlessDriver missing(none);
  auto a = missing.call("open_external_url", {{"url", "https://a.example"}});
  EXPECT_EQ(a.value("error", "").rfind("Failed to launch URL: ", 0), 0u) << a.dump();
  EXPECT_EQ(missing.finish(), 0);
}

TEST(DesktopHeadless, AnOpenerThatKeepsRunningAnswersNullAndIsReapedLater) {
  FakeOpener opener;
  // The opener outlives the call: the command answers null without waiting for it, and the late
  // exit status shows up on stderr once the child is reaped.
  HeadlessDriver d(opener.options({{"FAKE_OPENER_SLEEP", "3"}, {"FAKE_OPENER_EXIT", "4"}}));
  EXPECT_EQ(d.call("open_external_url", {{"url", "https://slow.example"}}),
            json({{"id", 1}, {"ok", nullptr}}));
  EXPECT_TRUE(wait_until(
      [&] {
        return d.stderr_text().find("xdg-open ended late with exit status: 4") != std::string::npos;
      },
      20s))
      << d.stderr_text();
  EXPECT_EQ(d.finish(), 0);
}

TEST(DesktopHeadless, RevealWithoutAFileManagerOpensTheAbsoluteParent) {
  FakeOpener opener;
  TempDir dir;
  write_file(dir / "file.txt", "x");
  {
    HeadlessDriver d(opener.options());
    write_file(fs::path(d.workdir()) / "-x", "looks like an option");
    // A relative -x resolves against the working directory, which is opened as an absolute path so
    // it cannot pass for an option. A file opens its own folder, a folder given with a trailing
    // slash opens its parent, and failing paths never reach the opener.
    const std::vector<std::pair<std::string, json>> cases = {
        {"-x", nullptr},
        {"  " + (dir / "file.txt").string() + " \n", nullptr},
        {dir.str() + "/", nullptr},
        {(dir / "missing.txt").string(), "Path does not exist"},
        {"   ", "Path is empty"},
    };
    for (const auto& [path, error] : cases) {
      auto a = d.call("reveal_in_file_manager", {{"path", path}});
      EXPECT_EQ(a.contains("error") ? a["error"] : a["ok"], error) << path << " " << a.dump();
    }
    EXPECT_EQ(opener.calls(), "1 [" + d.workdir() + "]\n1 [" + dir.str() + "]\n1 [" +
                                  fs::path(dir.str()).parent_path().string() + "]\n");
    EXPECT_EQ(d.finish(), 0);
  }
  // The opener's exit status appears in the reveal error as well.
  HeadlessDriver failing(opener.options({{"FAKE_OPENER_EXIT", "3"}}));
  EXPECT_EQ(failing.call("reveal_in_file_manager", {{"path", dir.str()}})["error"],
            "Failed to reveal path (exit status: 3)");
  EXPECT_EQ(failing.finish(), 0);
}

TEST(DesktopHeadless, RevealAsksTheFileManagerOnTheSessionBus) {
  FakeOpener opener;
  // With a session bus present, reveal first asks the file manager over the bus and falls back to
  // opening the folder when nobody owns the name.
  BusSession bus(false);
  TempDir dir;
  const std::string odd = (dir / "a b#é.txt").string();
  write_file(odd, "x");
  HeadlessOptions o = opener.options();
  o.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  HeadlessDriver d(o);

  // Nobody owns the name yet: the folder is opened instead.
  EXPECT_EQ(d.call("reveal_in_file_manager", {{"path", odd}})["ok"], nullptr);
  EXPECT_EQ(opener.calls(), "1 [" + dir.str() + "]\n");

  const std::string shown = (dir / "shown.txt").string();
  Child::Options co;
  co.env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
  co.capture_output = true;
  // The fake file manager claims the name on the bus, prints ready, and writes whatever it is
  // asked to show into shown.
  Child manager({QV_FAKE_FILE_MANAGER_BIN, shown}, co);
  ASSERT_EQ(manager.read_line(10s), "ready");
  EXPECT_EQ(d.call("reveal_in_file_manager", {{"path", " " + odd + " "}})["ok"], nullptr);
  // The path arrives trimmed as a file URI, with the space, the hash and the non-ASCII letter
  // percent-encoded, followed by an empty startup value.
  EXPECT_EQ(read_file(shown), "file://" + dir.str() + "/a%20b%23%C3%A9.txt\nstartup=\n");
  // The opener was not run a second time.
  EXPECT_EQ(opener.calls(), "1 [" + dir.str() + "]\n");
  EXPECT_EQ(d.finish(), 0);
}

}  // namespace
}  // namespace qv::test
