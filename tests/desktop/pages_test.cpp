// The interface pages in the real desktop program, without the mock
// switches: the service is the fake one on a non-default port, the key sits
// in a private Secret Service, and the pages are driven with the pointer and
// keyboard of the X session. Each check reads what lands outside the page
// (the service, the store file, the paste target) and the bridge's trace.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <regex>

#include "core/json.h"
#include "desktop/desktop_app.h"
#include "fakes/fake_service.h"
#include "history/history_fixture.h"
#include "support/bus_session.h"
#include "support/fake_xdg_open.h"
#include "support/wait.h"
#include "support/x_session.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kKeyTarget = "qv-desktop-pages-key";
constexpr const char* kKey = "qv-key-7f3a-secret";

std::string artifact(const std::string& name) {
  std::string dir = std::string(QV_BINARY_DIR) + "/test-artifacts";
  fs::create_directories(dir);
  return dir + "/" + name;
}

// One capture of the main window, once it has painted (a blank window
// captures as a tiny image).
bool capture(const XSession& d, const std::string& window, const std::string& name) {
  std::string path = artifact(name);
  return wait_until(
      [&] {
        auto r = d.tool({"import", "-window", window, path});
        return r.success() && fs::exists(path) && fs::file_size(path) > 1000u;
      },
      // One capture of the whole window can take seconds on a busy machine.
      90s);
}

// The colour at a point of a capture, as {r, g, b} (none when unreadable).
std::optional<std::array<int, 3>> pixel(const XSession& d, const std::string& path, int x, int y) {
  auto r = d.tool({"convert", path, "-format",
                   "%[pixel:p{" + std::to_string(x) + "," + std::to_string(y) + "}]", "info:"});
  std::smatch m;
  if (!r.success() || !std::regex_search(r.out, m, std::regex(R"(\((\d+),(\d+),(\d+)\))")))
    return std::nullopt;
  return std::array<int, 3>{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3])};
}

// What the main window shows at the start: the setup notice (a pale yellow
// box) undimmed, or the page dimmed behind a dialog's backdrop.
enum class Screen { Dimmed, NoticeShown, Other };

class DesktopPages : public XSessionSuite {
 protected:
  DesktopPages() {
    svc_.on("GET", "/health", FakeReply::json_reply(200, {{"status", "ok"}}));
    svc_.on("GET", "/profiles",
            FakeReply::json_reply(200, json::array({{{"id", 11}, {"name", "Lettre"}},
                                                    {{"id", 12}, {"name", "Compte rendu"}}})));
    svc_.on("GET", "/version", FakeReply::json_reply(200, {{"version", "4.2.1"}}));
    svc_.on(
        "GET", "/me",
        FakeReply::json_reply(200, {{"client_name", "Cabinet Dupont"}, {"key_expiry", nullptr}}));
    svc_.on("GET", "/sync/list", FakeReply::json_reply(200, json::array()));
    svc_.on("GET", "/sync/devices", FakeReply::json_reply(200, json::array()));
    svc_.serve_instructions();
    svc_.serve_websocket("/remote-dictations/listen");
  }

  // The store of a configured installation: the service's address, the
  // three profile ids and a device id; the key in the Secret Service.
  void seed_configured() {
    write_file(profile_ / "config/quillovox-store.json",
               dump(json{{"backend_url", svc_.url()},
                         {"api_key_present", true},
                         {"device_id", "dev-e2e"},
                         {"voice_profile_id", 11},
                         {"dual_profile_id", 12},
                         {"text_action_profile_id", 13}}));
    ASSERT_TRUE(keyring_.store(kKeyTarget, kKey));
  }

  DesktopOptions options() {
    DesktopOptions o;
    o.profile_root = profile_.str();
    o.mock = false;
    // English texts and layout; the fake opener first on PATH.
    o.env = {{"DBUS_SESSION_BUS_ADDRESS", keyring_.address()},
             {"LANG", "C.UTF-8"},
             {"PATH", opener_.path()}};
    o.args = {"--quillovox-api-key-target", kKeyTarget};
    return o;
  }

  json store() const {
    std::error_code ec;
    auto path = profile_ / "config/quillovox-store.json";
    if (!fs::exists(path, ec)) return json::object();
    return parse_json(read_file(path)).value_or(json::object());
  }

  std::string main_window(DesktopApp& app) {
    try {
      return std::to_string(x::wait_window("Quillovox", 30s));
    } catch (const std::runtime_error&) {
      ADD_FAILURE() << "the main window did not appear; output:\n" << app.output();
      return "";
    }
  }

  // A fresh capture of the window into this test's own folder (runs side by
  // side would read each other's), its path; empty when it failed.
  std::string probe(const std::string& window) {
    std::string path = (probes_ / "probe.png").string();
    return session_->tool({"import", "-window", window, path}).success() ? path : "";
  }

  Screen screen(const std::string& window) {
    std::string path = probe(window);
    if (path.empty()) return Screen::Other;
    auto edge = pixel(*session_, path, 960, 160);  // right of every box
    auto notice = pixel(*session_, path, 40, 230);
    if (!edge || !notice) return Screen::Other;
    if ((*edge)[0] < 200) return Screen::Dimmed;
    if ((*notice)[0] > 245 && (*notice)[2] < 243) return Screen::NoticeShown;
    return Screen::Other;
  }

  // The darkest and the lightest grey (0 black, 1 white) in the w×h box at
  // (x, y) of a fresh capture of the window.
  std::optional<std::pair<double, double>> greys(const std::string& window, int x, int y, int w,
                                                 int h) {
    std::string path = probe(window);
    if (path.empty()) return std::nullopt;
    auto box = std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" +
               std::to_string(y);
    auto r = session_->tool({"convert", path, "-crop", box, "+repage", "-colorspace", "Gray",
                             "-format", "%[fx:minima] %[fx:maxima]", "info:"});
    double darkest = 0, lightest = 0;
    if (!r.success() || std::sscanf(r.out.c_str(), "%lf %lf", &darkest, &lightest) != 2)
      return std::nullopt;
    return std::pair{darkest, lightest};
  }
  // Ink (text, a primary button, the selection bar) somewhere in the box.
  bool ink_in(const std::string& window, int x, int y, int w, int h) {
    auto g = greys(window, x, y, w, h);
    return g && g->first < 0.4;
  }
  // Ink all over the box.
  bool ink_fills(const std::string& window, int x, int y, int w, int h) {
    auto g = greys(window, x, y, w, h);
    return g && g->second < 0.4;
  }

  // A click at a point of the window (the page's layout is fixed at 980×720).
  void click(const std::string& window, int x, int y) {
    session_->tool({"xdotool", "windowactivate", "--sync", window});
    session_->tool(
        {"xdotool", "mousemove", "--window", window, std::to_string(x), std::to_string(y)});
    session_->tool({"xdotool", "click", "1"});
  }

  // How many times the bridge has answered `command`.
  static std::size_t answers(DesktopApp& app, const std::string& command) {
    std::string line = "bridge main: " + command + " answered ok";
    auto out = app.output();
    std::size_t n = 0;
    for (auto at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++n;
    return n;
  }

  // Clicks until `done` holds (a click on a busy machine may land before the
  // page listens).
  bool click_until(const std::string& window, int x, int y, const std::function<bool()>& done) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      click(window, x, y);
      if (wait_until(done, 20s)) return true;
    }
    return false;
  }

  // Clicks until the bridge has answered `command` once more.
  bool click_until(DesktopApp& app, const std::string& window, int x, int y,
                   const std::string& command) {
    std::size_t before = answers(app, command);
    return click_until(window, x, y, [&] { return answers(app, command) > before; });
  }

  // Replaces the focused field's text with `text` through the clipboard
  // (xdotool's typing drops shifted characters on a loaded machine).
  void paste_into(const std::string& window, int x, int y, const std::string& text) {
    clipboard_owner_.reset();
    clipboard_owner_.emplace(xclip_own("clipboard", text));
    ASSERT_TRUE(wait_until([&] { return xclip_read("clipboard") == text; }, 10s));
    click(window, x, y);
    session_->tool({"xdotool", "key", "ctrl+a", "ctrl+v"});
  }

  // Clicks at a point (none when `window` is empty) until the shell's
  // question dialog titled `title` shows, then confirms it (Cancel has the
  // focus).
  bool click_and_confirm(const std::string& window, int x, int y, const std::string& title) {
    unsigned long dialog = 0;
    for (int attempt = 0; attempt < 3 && dialog == 0; ++attempt) {
      if (!window.empty()) click(window, x, y);
      try {
        dialog = x::wait_window(title, 20s);
      } catch (const std::runtime_error&) {
      }
    }
    if (dialog == 0) return false;
    session_->tool({"xdotool", "windowactivate", "--sync", std::to_string(dialog)});
    session_->tool({"xdotool", "key", "Tab", "Return"});
    return wait_until([&] { return !x::window_exists(dialog) || !x::viewable(dialog); }, 20s);
  }

  BusSession keyring_{true};
  FakeService svc_;
  TempDir profile_;
  TempDir probes_;
  FakeXdgOpen opener_;
  std::optional<Child> clipboard_owner_;  // kept until the page has read it
};

std::vector<json> ws_json(const FakeService& svc) {
  std::vector<json> out;
  for (const auto& m : svc.ws_messages()) out.push_back(parse_json(m).value_or(json()));
  return out;
}

// Remote dictation to a service on a port of its own: the page's policy
// lets the socket through, the peer sees the whole exchange, the text lands
// in the focused entry, and neither the key nor the text reaches the log.
TEST_F(DesktopPages, RemoteDictationReachesAFocusedEntryThroughTheServiceSocket) {
  seed_configured();
  DesktopApp app(*session_, options());
  auto main = main_window(app);
  ASSERT_FALSE(main.empty());
  ASSERT_TRUE(app.logged({"bridge main: get_backend_config answered ok"})) << app.output();
  ASSERT_TRUE(capture(*session_, main, "desktop-pages-start.png"));

  click(main, 866, 202);  // "Écouter le mobile"
  ASSERT_TRUE(wait_until([&] { return svc_.ws_open() == 1; }, 60s)) << app.output();
  ASSERT_TRUE(svc_.wait_ws_messages(1, 30s));
  auto upgrade = svc_.requests_to("GET", "/remote-dictations/listen");
  ASSERT_EQ(upgrade.size(), 1u);
  EXPECT_EQ(upgrade[0].query.rfind(std::string("api_key=") + kKey + "&device_id=dev-e2e&", 0), 0u)
      << upgrade[0].query;

  TempDir entry_dir;
  Child::Options zo;
  zo.output_file = (entry_dir / "entry.txt").string();
  zo.error_file = (entry_dir / "zenity.err").string();
  Child entry({"zenity", "--entry", "--title", "qv-paste-target"}, zo);
  auto target = std::to_string(x::wait_window("qv-paste-target", 30s));
  session_->tool({"xdotool", "windowactivate", "--sync", target});
  ASSERT_TRUE(wait_until([&] { return std::to_string(x::active_window()) == target; }, 15s));

  const std::string text = "Bonjour depuis le téléphone";
  ASSERT_TRUE(
      svc_.ws_send(dump(json{{"type", "prepare_context"}, {"remote_dictation_id", "rd-1"}})));
  ASSERT_TRUE(svc_.wait_ws_messages(2, 60s)) << app.output();
  ASSERT_TRUE(svc_.ws_send(dump(
      json{{"type", "final_text_ready"}, {"remote_dictation_id", "rd-1"}, {"text", " " + text}})));
  ASSERT_TRUE(svc_.wait_ws_messages(4, 60s)) << app.output();

  auto m = ws_json(svc_);
  EXPECT_EQ(m[0], (json{{"type", "presence"}, {"status", "listening"}, {"mode", "current_focus"}}));
  EXPECT_EQ(m[1].value("type", ""), "context_ready");
  EXPECT_EQ(m[1].value("remote_dictation_id", ""), "rd-1");
  EXPECT_FALSE(m[1].contains("workflow_id"));
  EXPECT_TRUE(m[1].contains("raw_context"));
  EXPECT_EQ(m[2], (json{{"type", "claim"}, {"remote_dictation_id", "rd-1"}}));
  EXPECT_EQ(m[3], (json{{"type", "ack"},
                        {"remote_dictation_id", "rd-1"},
                        {"status", "inserted"},
                        {"error", nullptr}}))
      << m[3].dump();
  EXPECT_TRUE(app.logged({"bridge main: cache_foreground_window answered ok",
                          "bridge main: debug_capture_context_snapshot answered ok",
                          "bridge main: inject_text answered ok"}));

  // The entry holds the text: zenity prints it on Return.
  session_->tool({"xdotool", "windowactivate", "--sync", target});
  session_->tool({"xdotool", "key", "Return"});
  EXPECT_EQ(entry.wait(20s), 0);
  EXPECT_EQ(read_file(entry_dir / "entry.txt"), text + "\n");
  capture(*session_, main, "desktop-pages-remote.png");

  auto out = app.output();
  EXPECT_EQ(out.find(kKey), std::string::npos);
  EXPECT_EQ(out.find(text), std::string::npos);
}

// The main window's pages on a configured installation, one program start:
// each page's edit lands where it belongs (store file, service, history
// database, opener, clipboard), with its bridge answer in the trace and one
// capture per page.
TEST_F(DesktopPages, EachPageCarriesItsEditToTheStoreTheServiceAndTheDatabase) {
  seed_configured();
  svc_.on("GET", "/sync/list",
          FakeReply::json_reply(
              200, json::array(
                       {{{"id", "s1"},
                         {"created_at", "2024-05-02T08:00:00Z"},
                         {"content", {{"text", "Premier texte synchronisé"}}},
                         {"source_device_id", "dev-2"}},
                        {{"id", "rep"},
                         {"content",
                          {{"markdown", "# Rapport"}, {"plain_text", "Compte rendu de la visite"}}},
                         {"metadata",
                          {{"artifact_type", "generated_report"},
                           {"timestamp", "2024-05-03 09:00:00"}}}}})));
  svc_.on_prefix("DELETE", "/sync/", [](const FakeRequest&) { return FakeReply::text(204, ""); });
  svc_.on("POST", "/transcriptions", [](const FakeRequest& r) {
    const FakePart* file = r.part("file");
    return FakeReply::json_reply(
        200, {{"text", file && file->data.rfind("RIFF", 0) == 0 ? "Texte du fichier" : "?"}});
  });
  svc_.on("POST", "/bug-reports", [](const FakeRequest& r) {
    const FakePart* id = r.part("report_id");
    return FakeReply::json_reply(200, {{"report_id", id ? id->data : "?"}, {"status", "received"}});
  });

  TempDir audio;
  std::string wav = (audio / "dictee.wav").string();
  auto made =
      run_process({"sox", "-n", "-r", "16000", "-c", "1", wav, "synth", "1", "sine", "440"});
  ASSERT_TRUE(made && made->success());

  DesktopApp app(*session_, options());
  auto main = main_window(app);
  ASSERT_FALSE(main.empty());
  ASSERT_TRUE(app.logged({"bridge main: get_backend_config answered ok",
                          "bridge main: get_history_settings answered ok"}))
      << app.output();

  // Settings: a new address is saved with the three profile ids kept.
  EXPECT_TRUE(capture(*session_, main, "desktop-page-settings.png"));
  std::string address = "http://localhost:" + std::to_string(svc_.port());
  paste_into(main, 712, 445, address);
  EXPECT_TRUE(
      wait_until([&] { return store().value("backend_url", json()) == json(address); }, 30s))
      << store().dump();
  json s = store();
  EXPECT_EQ(s.value("voice_profile_id", json()), 11);
  EXPECT_EQ(s.value("dual_profile_id", json()), 12);
  EXPECT_EQ(s.value("text_action_profile_id", json()), 13);
  EXPECT_TRUE(app.logged({"bridge main: set_backend_config answered ok"}));

  // Triggers: the second profile chosen for the Ctrl double tap.
  ASSERT_TRUE(click_until(app, main, 160, 117, "get_double_tap_profile_map")) << app.output();
  EXPECT_TRUE(capture(*session_, main, "desktop-page-triggers.png"));
  // The keys choose the last profile once the select's menu is open; on a busy
  // machine they may arrive before it is, so the choice is made again (Escape
  // closes a menu left open) until the store has it.
  auto ctrl_mapped = [&] {
    return store().value("double_tap_profile_map", json()).value("ctrl", json()) == json(12);
  };
  bool mapped = false;
  for (int attempt = 0; attempt < 3 && !mapped; ++attempt) {
    session_->tool({"xdotool", "key", "Escape"});
    const int popups = x::popups_showing();
    click(main, 193, 503);
    if (!wait_until([&] { return x::popups_showing() > popups; }, 20s)) continue;
    session_->tool({"xdotool", "key", "End", "Return"});
    mapped = wait_until(ctrl_mapped, 20s);
  }
  EXPECT_TRUE(mapped) << store().dump();
  EXPECT_TRUE(app.logged({"bridge main: set_double_tap_profile_map answered ok"}));

  // Instructions: a template created on the page reaches the service.
  ASSERT_TRUE(click_until(app, main, 259, 117, "backend_list_instruction_templates"))
      << app.output();
  // Name and content pasted (typing drops shifted characters on a loaded
  // machine), the content once the name shows in its field (the page reads
  // the clipboard after the keys, maybe once it holds the next text), then
  // Create; the whole form again, from an empty one, when the page was not
  // ready for it.
  EXPECT_TRUE(wait_until(
      [&] {
        click(main, 805, 579);  // Cancel
        paste_into(main, 769, 350, "Courrier");
        if (!wait_until([&] { return ink_in(main, 640, 342, 40, 14); }, 20s)) return false;
        paste_into(main, 769, 470, "Vouvoyer le destinataire");
        if (!wait_until([&] { return ink_in(main, 640, 412, 100, 14); }, 20s)) return false;
        capture(*session_, main, "desktop-page-instructions.png");
        click(main, 889, 579);  // Create
        return wait_until([&] { return !svc_.instruction_templates().empty(); }, 30s);
      },
      150s));
  auto templates = svc_.instruction_templates();
  EXPECT_EQ(templates.size(), 1u) << templates.dump();
  if (templates.size() == 1) {
    EXPECT_EQ(templates[0].value("name", ""), "Courrier") << templates.dump();
    EXPECT_EQ(templates[0].value("content", ""), "Vouvoyer le destinataire") << templates.dump();
  }
  EXPECT_TRUE(app.logged({"bridge main: backend_create_instruction_template answered ok"}));

  // History: the synced rows are shown (a row's copy button hands its text
  // over), the report's e-mail draft goes to the opener as one argument,
  // and a deleted selection leaves the database.
  ASSERT_TRUE(click_until(app, main, 353, 117, "history_list")) << app.output();
  ASSERT_TRUE(app.logged({"bridge main: sync_pull answered ok"}));
  EXPECT_TRUE(wait_until(
      [&] {
        click(main, 649, 627);  // the synced text's copy button
        return xclip_read("clipboard") == std::optional<std::string>("Premier texte synchronisé");
      },
      30s));
  EXPECT_TRUE(capture(*session_, main, "desktop-page-history.png"));
  std::string db = profile_.str() + "/data/history.db";
  EXPECT_EQ(sqlite3_cli(db, "SELECT count(*) FROM Transcriptions"), "2\n");
  // Select all (before the e-mail draft's notice moves the table down); the
  // dark selection bar shows.
  auto bar_shown = [&] { return ink_fills(main, 300, 638, 40, 6); };
  EXPECT_TRUE(wait_until(
      [&] {
        if (bar_shown()) return true;
        click(main, 51, 427);
        return wait_until(bar_shown, 10s);
      },
      40s));
  EXPECT_TRUE(capture(*session_, main, "desktop-page-history-selection.png"));
  // The report's e-mail draft (its button stays clear of the bar).
  auto drafted = [&] { return opener_.calls().find("mailto:") != std::string::npos; };
  EXPECT_TRUE(wait_until(
      [&] {
        click(main, 683, 542);
        return wait_until(drafted, 10s);
      },
      40s))
      << app.output();
  EXPECT_TRUE(std::regex_search(opener_.calls(), std::regex(R"(^1 \[mailto:\?subject=[^\]]+\]\n)")))
      << opener_.calls();
  EXPECT_TRUE(click_and_confirm(main, 649, 653, "Delete selection"));
  EXPECT_TRUE(click_and_confirm("", 0, 0, "Delete from the cloud too?"));
  EXPECT_TRUE(wait_until(
      [&] { return sqlite3_cli(db, "SELECT count(*) FROM Transcriptions") == "0\n"; }, 30s))
      << sqlite3_cli(db, "SELECT id, sync_id, sync_status FROM Transcriptions");
  EXPECT_EQ(svc_.requests_to("DELETE", "/sync/s1").size(), 1u);
  EXPECT_EQ(svc_.requests_to("DELETE", "/sync/rep").size(), 1u);

  // File transcription: a sox recording sent from the page. The history
  // page's own refresh also answers history_list, so the tab is clicked
  // until the page itself shows (its title, wider than the history's), and
  // then its own listing has been answered.
  const std::size_t listed = answers(app, "history_list");
  ASSERT_TRUE(click_until(main, 462, 117, [&] { return ink_in(main, 150, 260, 120, 16); }))
      << app.output();
  EXPECT_TRUE(wait_until([&] { return answers(app, "history_list") > listed; }, 30s))
      << app.output();
  // Its profiles may still be loading: paste and press until the service has
  // the file.
  auto sent = [&] { return !svc_.requests_to("POST", "/transcriptions").empty(); };
  EXPECT_TRUE(wait_until(
      [&] {
        paste_into(main, 460, 359, wav);
        click(main, 102, 495);
        return wait_until(sent, 20s);
      },
      90s));
  EXPECT_TRUE(app.logged({"bridge main: backend_transcribe_file answered ok"})) << app.output();
  auto uploads = svc_.requests_to("POST", "/transcriptions");
  ASSERT_EQ(uploads.size(), 1u);
  ASSERT_NE(uploads[0].part("file"), nullptr);
  EXPECT_EQ(uploads[0].part("file")->data, read_file(wav));
  EXPECT_TRUE(capture(*session_, main, "desktop-page-transcribe.png"));

  // About: the service's version and client, a site link, a bug report.
  ASSERT_TRUE(click_until(app, main, 567, 117, "backend_get_version")) << app.output();
  ASSERT_TRUE(app.logged({"bridge main: backend_get_client_info answered ok"}));
  EXPECT_TRUE(capture(*session_, main, "desktop-page-about.png"));
  // The support block sits at the foot of the page.
  session_->tool({"xdotool", "mousemove", "--window", main, "490", "500"});
  for (int i = 0; i < 15; ++i) session_->tool({"xdotool", "click", "5"});
  EXPECT_TRUE(wait_until(
      [&] {
        click(main, 123, 627);  // copy diagnostics
        auto text = xclip_read("clipboard").value_or("");
        return text.find("Backend version: 4.2.1\n") != std::string::npos &&
               text.find("Client: Cabinet Dupont\n") != std::string::npos;
      },
      30s))
      << xclip_read("clipboard").value_or("");
  auto opener_lines = [&] {
    auto calls = opener_.calls();
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), '\n'));
  };
  const std::size_t opened = opener_lines();
  EXPECT_TRUE(wait_until(
      [&] {
        click(main, 257, 496);  // Support
        return wait_until([&] { return opener_lines() > opened; }, 10s);
      },
      40s));
  auto calls = opener_.calls();
  EXPECT_TRUE(std::regex_search(calls, std::regex(R"(\n1 \[https?://[^\] ]+\]\n$)"))) << calls;

  ASSERT_TRUE(click_until(app, main, 124, 496, "history_list"));  // Report a problem
  // As with the transcription page, the dialog may still be loading: fill
  // it in and send until the bundle is being made.
  const std::string bundled = "bridge main: create_bug_report_bundle answered";
  EXPECT_TRUE(wait_until(
      [&] {
        click(main, 265, 254);
        session_->tool({"xdotool", "type", "--delay", "40", "Collage absent"});
        session_->tool({"xdotool", "key", "Tab"});
        session_->tool({"xdotool", "type", "--delay", "40", "Le texte ne arrive pas"});
        EXPECT_TRUE(capture(*session_, main, "desktop-page-bug-report.png"));
        click(main, 877, 607);  // Send report
        return wait_until([&] { return app.output().find(bundled) != std::string::npos; }, 20s);
      },
      90s))
      << app.output();
  EXPECT_TRUE(wait_until([&] { return svc_.requests_to("POST", "/bug-reports").size() == 1; }, 60s))
      << app.output();
  EXPECT_TRUE(app.logged({"bridge main: create_bug_report_bundle answered ok",
                          "bridge main: backend_upload_bug_report answered ok"}));
  // The bundle stays in the temporary folder, and it is what was uploaded.
  std::vector<fs::path> zips;
  for (const auto& e : fs::directory_iterator(app.home()))
    if (e.path().extension() == ".zip") zips.push_back(e.path());
  ASSERT_EQ(zips.size(), 1u);
  auto listing = run_process({"unzip", "-l", zips[0].string()});
  EXPECT_TRUE(listing && listing->success());
  auto reports = svc_.requests_to("POST", "/bug-reports");
  ASSERT_EQ(reports.size(), 1u);
  const FakePart* zip = reports[0].part("bundle_zip");
  ASSERT_NE(zip, nullptr);
  EXPECT_EQ(zip->data, read_file(zips[0]));
  EXPECT_TRUE(capture(*session_, main, "desktop-page-bug-report-sent.png"));
}

// On a fresh profile the setup assistant opens by itself, checks the typed
// key against the service and saves the chosen profile; once finished it
// stays closed after a restart, even with the key gone.
TEST_F(DesktopPages, SetupAssistantFinishesOnceAndStaysClosedAfterARestart) {
  DesktopOptions o = options();
  o.env["QUILLOVOX_DEFAULT_BACKEND_URL"] = svc_.url();
  {
    DesktopApp app(*session_, o);
    auto main = main_window(app);
    ASSERT_FALSE(main.empty());
    ASSERT_TRUE(wait_until([&] { return screen(main) == Screen::Dimmed; }, 60s)) << app.output();
    EXPECT_TRUE(capture(*session_, main, "desktop-page-assistant-connection.png"));
    // The key put into its field (again when the click or the keys came
    // before the dialog was ready), checked at the service. Pasted, not
    // typed: the field is disabled while a check runs, and on a loaded
    // machine a pause between two typed keys starts a check of half a key.
    auto checked = [&] {
      auto reqs = svc_.requests_to("GET", "/profiles");
      return std::any_of(reqs.begin(), reqs.end(),
                         [](const FakeRequest& r) { return r.header("x-api-key") == kKey; });
    };
    ASSERT_TRUE(wait_until(
        [&] {
          paste_into(main, 490, 430, kKey);  // the key field
          return wait_until(checked, 20s);
        },
        90s))
        << app.output();
    EXPECT_TRUE(app.logged({"bridge main: set_backend_config answered ok",
                            "bridge main: backend_list_profiles answered ok"}));
    EXPECT_EQ(keyring_.lookup(kKeyTarget), kKey);
    EXPECT_EQ(store().value("backend_url", json()), svc_.url()) << store().dump();

    // Next (under the success chip, enabled once the check's answer has
    // painted), the last profile for Ctrl, Finish; the whole step again
    // when a click came before the page was ready for it. The keys choose
    // the profile only once the select's menu shows, and Finish waits for
    // the menu to close.
    bool finished = false;
    for (int attempt = 0; attempt < 3 && !finished; ++attempt) {
      click(main, 818, 506);
      const int popups = x::popups_showing();
      click(main, 258, 465);
      if (!wait_until([&] { return x::popups_showing() > popups; }, 20s)) continue;
      session_->tool({"xdotool", "key", "End", "Return"});
      EXPECT_TRUE(wait_until([&] { return x::popups_showing() == popups; }, 20s));
      if (attempt == 0) capture(*session_, main, "desktop-page-assistant-mappings.png");
      click(main, 813, 543);
      finished = app.logged({"bridge main: set_double_tap_profile_map answered ok"}, 20s);
    }
    ASSERT_TRUE(finished) << app.output();
    EXPECT_TRUE(app.logged({"bridge main: set_speechmike_profile_map answered ok"}));
    EXPECT_EQ(store().value("double_tap_profile_map", json()).value("ctrl", json()), json(12))
        << store().dump();
    EXPECT_TRUE(wait_until([&] { return screen(main) != Screen::Dimmed; }, 30s));

    // Quit from the badge, so the page's storage is written out.
    auto badge = std::to_string(x::wait_window("Quillovox Badge", 30s));
    ASSERT_EQ(app.quit_from_badge(*session_, badge), 0) << app.output();
  }

  keyring_.secret_tool({"clear", "service", kKeyTarget, "account", "quillovox"});
  ASSERT_EQ(keyring_.lookup(kKeyTarget), std::nullopt);
  DesktopApp again(*session_, o);
  auto main = main_window(again);
  ASSERT_FALSE(main.empty());
  // The setup notice shows the missing key; the assistant does not open.
  ASSERT_TRUE(wait_until([&] { return screen(main) == Screen::NoticeShown; }, 60s))
      << again.output();
  ASSERT_TRUE(again.logged({"bridge main: get_runtime_storage_paths answered ok"}));
  ASSERT_TRUE(click_until(again, main, 160, 117, "get_double_tap_profile_map"));
  EXPECT_NE(screen(main), Screen::Dimmed);
  EXPECT_TRUE(capture(*session_, main, "desktop-page-assistant-closed.png"));
}

}  // namespace
}  // namespace qv::test
