// The text action: through the headless program (mock hardware with the
// echo, and against the fake service), in-process with a fake desktop to
// see what the capture does, and on a real X server where the selection of
// a zenity entry is replaced.
#include "workflow/text_action.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "core/process.h"
#include "desktop/frontmost.h"
#include "desktop/injection.h"
#include "fakes/fake_service.h"
#include "settings/store.h"
#include "state/app.h"
#include "support/child.h"
#include "support/fake_desktop.h"
#include "support/fake_shell.h"
#include "support/headless_driver.h"
#include "support/wait.h"
#include "support/x_session.h"
#include "workflow/voice.h"
#include "workflow_fixture.h"

namespace qv::test {
namespace {

bool is_uuid_v4(const std::string& s) {
  static const std::string hex = "0123456789abcdef";
  if (s.size() != 36 || s[14] != '4' || std::string("89ab").find(s[19]) == std::string::npos)
    return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : hex.find(s[i]) == std::string::npos) return false;
  }
  return true;
}

// The text-action events and injections, in order, as "name payload".
std::vector<std::string> action_events(HeadlessDriver& d) {
  d.call("get_recording_state");  // a round trip: earlier events are read
  std::vector<std::string> out;
  for (const auto& e : d.events()) {
    const std::string name = e["event"];
    if (name == "text_action_state" || name == "text_action_result" || name == "text_injected")
      out.push_back(name + " " + e["payload"].dump());
  }
  return out;
}

HeadlessOptions mock_hardware(std::map<std::string, std::string> extra = {}) {
  HeadlessOptions o;
  o.env = {{"QUILLOVOX_MOCK_HARDWARE", "1"},
           {"QUILLOVOX_TEXT_ACTION_PROFILE_ID", "7"},
           {"QUILLOVOX_LOG_LEVEL", "debug"}};
  for (auto& [k, v] : extra) o.env[k] = v;
  return o;
}

TEST(TextActionHeadless, EchoPastesTheMockTextUpperCased) {
  TempDir dir;
  const auto telemetry = dir / "t.jsonl";
  HeadlessDriver d(mock_hardware({{"QUILLOVOX_TEXT_ACTION_ECHO", "yes"},
                                  {"QUILLOVOX_TELEMETRY", "1"},
                                  {"QUILLOVOX_TELEMETRY_PATH", telemetry.string()}}));
  const std::string input = "straße ﬁ";
  json a = d.call("trigger_text_action", {{"mockText", input}});
  ASSERT_TRUE(a.contains("ok")) << a.dump();
  const json& r = a["ok"];
  EXPECT_EQ(r["output"], "STRASSE FI");
  const json echo = {{"echo", true},
                     {"mock", false},
                     {"output_text", "STRASSE FI"},
                     {"profile_id", 7},
                     {"text", input}};
  EXPECT_EQ(r["raw"].dump(), echo.dump());
  const auto ms = r["duration_ms"].dump();
  const auto n = std::to_string(input.size());
  EXPECT_EQ(
      action_events(d),
      (std::vector<std::string>{
          "text_action_state {\"input_len\":" + n + ",\"profile_id\":7,\"state\":\"started\"}",
          "text_injected \"STRASSE FI\"",
          "text_action_result {\"duration_ms\":" + ms +
              ",\"inject_error\":null,\"input\":\"straße ﬁ\",\"output\":\"STRASSE FI\","
              "\"profile_id\":7,\"raw\":" +
              r["raw"].dump() + "}",
          "text_action_state {\"duration_ms\":" + ms +
              ",\"inject_error\":null,\"profile_id\":7,\"state\":\"completed\"}"}));
  ASSERT_EQ(d.finish(), 0);

  std::vector<json> lines;
  std::istringstream in(read_file(telemetry));
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["event"], "text_action.start");
  EXPECT_EQ(lines[0]["fields"], (json{{"input_len", input.size()}, {"profile_id", 7}}));
  EXPECT_EQ(lines[1]["event"], "text_action.completed");
  EXPECT_EQ(lines[1]["fields"], (json{{"duration_ms", r["duration_ms"]},
                                      {"injected", true},
                                      {"input_len", input.size()},
                                      {"output_len", 10},
                                      {"profile_id", 7}}));
  const std::string log = read_file(d.log_path());
  EXPECT_NE(log.find("Text action start profile_id=7"), std::string::npos);
  EXPECT_NE(log.find("Text action echo enabled (mock=false, input_len=" + n + ")"),
            std::string::npos);
}

TEST(TextActionHeadless, ProfileIdMustBeANumber) {
  for (const json& stored : {json("12"), json(-1), json(nullptr)}) {
    TempDir profile;
    write_file(profile / "config/quillovox-store.json",
               json{{"text_action_profile_id", stored}}.dump());
    HeadlessOptions o = mock_hardware();
    o.env.erase("QUILLOVOX_TEXT_ACTION_PROFILE_ID");
    o.profile_root = profile.str();
    HeadlessDriver d(o);
    json a = d.call("trigger_text_action", {{"mockText", "x"}});
    EXPECT_EQ(a["error"], "text action profile id not configured") << stored;
    EXPECT_EQ(
        action_events(d),
        (std::vector<std::string>{
            R"(text_action_state {"error":"Missing text action profile id","state":"error"})"}))
        << stored;
  }
}

TEST(TextActionHeadless, EmptyInputIsRefused) {
  HeadlessDriver d(mock_hardware({{"QUILLOVOX_TEXT_ACTION_ECHO", "1"}}));
  json a = d.call("trigger_text_action", {{"mockText", " \n\t"}});
  EXPECT_EQ(a["error"], "no selected text detected");
  EXPECT_EQ(action_events(d),
            (std::vector<std::string>{
                R"(text_action_state {"error":"No selected text detected.","state":"error"})"}));
}

TEST(TextActionHeadless, AgainstTheService) {
  FakeService svc;
  svc.on("POST", "/actions/text",
         FakeReply::json_reply(200, {{"output_text", nullptr}, {"result", "from result"}}));
  HeadlessDriver d(mock_hardware({{"QUILLOVOX_BACKEND_URL", svc.url()}}));
  json a = d.call("trigger_text_action", {{"mockText", "abc"}});
  ASSERT_TRUE(a.contains("ok")) << a.dump();
  EXPECT_EQ(a["ok"]["output"], "from result");
  auto reqs = svc.requests_to("POST", "/actions/text");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"profile_id":7,"text":"abc"})");
  EXPECT_TRUE(is_uuid_v4(reqs[0].header("x-workflow-id").value_or("")));
  auto events = action_events(d);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1], "text_injected \"from result\"");

  // A failing service ends the action after "started": no result, no completion.
  svc.on("POST", "/actions/text", FakeReply::json_reply(500, {{"detail", "down"}}));
  json failed = d.call("trigger_text_action", {{"mockText", "abc"}});
  EXPECT_EQ(failed["error"],
            R"({"message":"down","request_id":null,"status":500,"type":"backend_response"})");
  auto after = action_events(d);
  ASSERT_EQ(after.size(), 5u);
  EXPECT_EQ(after[4], R"(text_action_state {"input_len":3,"profile_id":7,"state":"started"})");

  // The lower-level command only asks the service.
  svc.on("POST", "/actions/text", FakeReply::json_reply(200, {{"output_text", "Y"}}));
  json raw = d.call("backend_run_text_action", {{"profileId", 3}, {"text", "y"}});
  EXPECT_EQ(raw["ok"], (json{{"output_text", "Y"}}));
  EXPECT_EQ(svc.requests_to("POST", "/actions/text").back().body, R"({"profile_id":3,"text":"y"})");
  EXPECT_EQ(action_events(d).size(), 5u);
}

TEST(TextActionHeadless, MockServiceAnswers) {
  HeadlessOptions o = mock_hardware({{"QUILLOVOX_MOCK_BACKEND", "1"}});
  HeadlessDriver d(o);
  EXPECT_EQ(d.call("backend_run_text_action", {{"profileId", 3}, {"text", "y"}})["ok"].dump(),
            R"({"mock":true,"profile_id":3,"result":"Mock text action","text":"y"})");
  json a = d.call("trigger_text_action", {{"mockText", "q"}});
  EXPECT_EQ(a["ok"]["raw"].dump(),
            R"({"echo":false,"mock":true,"output_text":"Q","profile_id":7,"text":"q"})");
}

// In-process, with a desktop and a clipboard that note every use.
class NotingClipboard final : public platform::Clipboard {
 public:
  explicit NotingClipboard(Journal& j) : j_(j) {}
  std::string primary;
  Result<void> set_text(const std::string& t) override {
    j_.add("set " + t);
    std::lock_guard<std::mutex> lock(mutex_);
    text_ = t;
    return Ok();
  }
  Result<std::string> get_text() override {
    j_.add("get");
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }
  Result<void> set_primary_text(const std::string& t) override {
    j_.add("set primary " + t);
    return Ok();
  }
  Result<std::string> get_primary_text() override {
    j_.add("get primary");
    return primary;
  }

 private:
  Journal& j_;
  std::mutex mutex_;
  std::string text_ = "user clipboard";
};

class TextActionCapture : public WorkflowTest {};

TEST_F(TextActionCapture, ReadsPrimaryWithoutKeystrokeOrClipboardWrite) {
  set("text_action_profile_id", 4);
  st_->mock_backend = true;  // the echo answers
  desktop_->active = "0x5";
  auto clipboard = std::make_shared<NotingClipboard>(journal_);
  clipboard->primary = "selected words";
  st_->clipboard = clipboard;

  auto r = workflow::run_text_action_workflow(app_, std::nullopt);
  desktop::finish_clipboard_restores();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["output"], "SELECTED WORDS");
  // Capture: the window comes back and PRIMARY is read. Everything after is
  // the paste of the answer and the restore of the user's clipboard.
  EXPECT_EQ(journal_.lines(), (std::vector<std::string>{"activate 0x5", "get primary",
                                                        "activate 0x5", "get", "set SELECTED WORDS",
                                                        "Ctrl+V", "get", "set user clipboard"}));
}

// A text action asked while a dictation's paste still waits for its restore
// takes its turn after it: bringing its window back and reading the
// selection never cut into the paste.
TEST_F(TextActionCapture, WaitsForThePasteUnderWay) {
  set("text_action_profile_id", 4);
  set("advanced_insert_delay_ms", 300);  // the paste's restore waits this long
  st_->mock_backend = true;
  desktop_->active = "0x5";
  auto clipboard = std::make_shared<NotingClipboard>(journal_);
  clipboard->primary = "selected words";
  st_->clipboard = clipboard;

  ASSERT_TRUE(desktop::inject_text(app_, *st_, "dictated"));
  auto r = workflow::run_text_action_workflow(app_, std::nullopt);
  desktop::finish_clipboard_restores();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["output"], "SELECTED WORDS");
  EXPECT_EQ(journal_.lines(), (std::vector<std::string>{
                                  "get", "set dictated", "Ctrl+V", "get", "set user clipboard",
                                  "activate 0x5", "get primary", "activate 0x5", "get",
                                  "set SELECTED WORDS", "Ctrl+V", "get", "set user clipboard"}));
}

// Each paste goes to the window its own request remembered, whatever is
// remembered while it waits for its turn on the injection lane.
class OwnWindow : public TextActionCapture {
 protected:
  // The window activated last before `line`.
  std::string window_before(const std::string& line) {
    std::string window = "(none)";
    for (const auto& l : journal_.lines()) {
      if (l == line) return window;
      if (l.rfind("activate ", 0) == 0) window = l.substr(9);
    }
    return "(no " + line + ")";
  }

  // Writes "0x2" back as the remembered window as often as it can while it
  // lasts, as a dictation's paste writes its own back while it runs.
  struct WriteBack {
    explicit WriteBack(state::AppState& st)
        : thread([this, &st] {
            while (!done) {
              if (auto g = st.foreground_app.try_lock()) **g = "0x2";
            }
          }) {}
    ~WriteBack() {
      done = true;
      thread.join();
    }
    std::atomic<bool> done{false};
    std::thread thread;
  };
};

TEST_F(OwnWindow, ADictationPastesIntoItsWindowWhateverIsRememberedOnTheWay) {
  desktop_->active = "0x1";
  ASSERT_TRUE(workflow::voice_transcription_start(app_, 7).ok());
  record_for(std::chrono::milliseconds(300));
  // While the paste is on its way, a start or a text action remembers the
  // window that has the focus now.
  desktop_->on_trust_test = [&] {
    desktop_->active = "0x2";
    ASSERT_TRUE(desktop::cache_foreground_window(*st_).ok());
  };
  auto answer = workflow::stop_voice_transcription(app_);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(desktop_->activated, std::vector<std::string>{"0x1"});
  EXPECT_EQ(window_before("Ctrl+V"), "0x1");
  EXPECT_EQ(*st_->foreground_app.lock(), "0x2");  // still remembered for the next request
}

// A dictation whose start could tell no window pastes, as before, into the
// window remembered by the time its text comes.
TEST_F(OwnWindow, ADictationThatRememberedNoWindowTakesTheOneRememberedSince) {
  ASSERT_TRUE(workflow::voice_transcription_start(app_, 7).ok());
  ASSERT_FALSE(slot().session->frontmost_app_id);
  record_for(std::chrono::milliseconds(300));
  desktop_->active = "0x2";
  ASSERT_TRUE(desktop::cache_foreground_window(*st_).ok());
  auto answer = workflow::stop_voice_transcription(app_);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(desktop_->activated, std::vector<std::string>{"0x2"});
}

TEST_F(OwnWindow, ATextActionQueuedBehindADictationKeepsItsWindow) {
  set("text_action_profile_id", 4);
  st_->mock_backend = true;  // the dictation's text and the action's echo
  auto clipboard = std::make_shared<NotingClipboard>(journal_);
  clipboard->primary = "selected words";
  st_->clipboard = clipboard;
  desktop_->active = "0x1";
  ASSERT_TRUE(workflow::voice_transcription_start(app_, 7).ok());
  record_for(std::chrono::milliseconds(300));

  // The lane is held, so the dictation's paste waits there while the text
  // action remembers its own window. Released at the latest when the test
  // ends, before the calls are waited for.
  std::future<Result<ordered_json>> stop, action;
  struct Hold {
    std::promise<void> promise;
    bool released = false;
    void release() {
      if (!std::exchange(released, true)) promise.set_value();
    }
    ~Hold() { release(); }
  } hold;
  desktop::injection_lane().post([held = hold.promise.get_future().share()] { held.wait(); });
  auto logged = [&](const char* line) { return log_.text().find(line) != std::string::npos; };
  stop = std::async(std::launch::async, [&] { return workflow::stop_voice_transcription(app_); });
  ASSERT_TRUE(wait_until([&] { return logged("Transcription received"); }));
  desktop_->active = "0x2";
  action = std::async(std::launch::async,
                      [&] { return workflow::run_text_action_workflow(app_, std::nullopt); });
  // Logged once the action has remembered its window.
  ASSERT_TRUE(wait_until([&] { return logged("Text action start"); }));
  hold.release();

  auto dictated = stop.get();
  ASSERT_TRUE(dictated.ok()) << dictated.error();
  auto acted = action.get();
  ASSERT_TRUE(acted.ok()) << acted.error();
  desktop::finish_clipboard_restores();
  EXPECT_EQ((*acted)["input"], "selected words");
  EXPECT_EQ(window_before("set (mock transcription)"), "0x1");
  EXPECT_EQ(window_before("get primary"), "0x2");
  EXPECT_EQ(window_before("set SELECTED WORDS"), "0x2");
}

// The window a request remembers is the one it reads from and pastes into,
// even when another request's window is written back the moment after.
TEST_F(OwnWindow, ADictationTakesTheWindowItRememberedWhateverIsWrittenBackAfter) {
  desktop_->active = "0x1";
  WriteBack write_back(*st_);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(workflow::voice_transcription_start(app_, 7).ok());
    auto session = slot().session;
    ASSERT_TRUE(session);
    EXPECT_EQ(session->frontmost_app_id, "0x1");
    (void)workflow::stop_voice_transcription(app_);
  }
}

TEST_F(OwnWindow, ATextActionTakesTheWindowItRememberedWhateverIsWrittenBackAfter) {
  set("text_action_profile_id", 4);
  st_->mock_backend = true;
  auto clipboard = std::make_shared<NotingClipboard>(journal_);
  clipboard->primary = "selected words";
  st_->clipboard = clipboard;
  desktop_->active = "0x1";
  constexpr int kActions = 50;
  {
    WriteBack write_back(*st_);
    for (int i = 0; i < kActions; ++i) {
      auto r = workflow::run_text_action_workflow(app_, std::nullopt);
      ASSERT_TRUE(r) << r.error();
    }
  }
  desktop::finish_clipboard_restores();
  // Each action brings its window back to read the selection, then to paste.
  EXPECT_EQ(desktop_->activated, std::vector<std::string>(2 * kActions, "0x1"));
}

// A zenity entry whose text "make me loud" is the selection: GTK selects an
// entry's initial text when it takes the focus, which makes it PRIMARY.
struct SelectedEntry {
  explicit SelectedEntry(const std::string& title) {
    Child::Options o;
    o.capture_output = true;
    zenity = Child({"zenity", "--entry", "--title", title, "--entry-text", "make me loud"}, o);
    window = x::wait_window(title);
    if (!wait_until([] { return xclip_read("primary") == "make me loud"; }, 15s)) {
      throw std::runtime_error("the entry's text is not the selection");
    }
  }
  Child zenity;
  unsigned long window = 0;
};

// On a real X server with a window manager.
class TextActionDesktop : public XSessionSuite {
 protected:
  // A headless run on the display with the echo on.
  static HeadlessOptions options(const TempDir& profile,
                                 std::map<std::string, std::string> extra = {},
                                 int insert_delay_ms = 1000) {
    // The insert delay leaves a loaded machine's zenity time to ask for the
    // clipboard before it is restored.
    write_file(profile / "config/quillovox-store.json",
               json{{"advanced_insert_delay_ms", insert_delay_ms}}.dump());
    HeadlessOptions o;
    o.profile_root = profile.str();
    o.env = {{"QUILLOVOX_TEXT_ACTION_PROFILE_ID", "7"},
             {"QUILLOVOX_TEXT_ACTION_ECHO", "1"},
             {"QUILLOVOX_LOG_LEVEL", "debug"}};
    for (auto& [k, v] : extra) o.env[k] = v;
    return o;
  }
};

TEST_F(TextActionDesktop, ReplacesTheSelectionOfTheFocusedEntry) {
  Child clipboard_owner = xclip_own("clipboard", "user clipboard");
  SelectedEntry entry("Text action target");
  Child& zenity = entry.zenity;
  const unsigned long target = entry.window;
  ASSERT_TRUE(wait_until([&] { return x::active_window() == target; }, 15s));

  TempDir profile;
  HeadlessDriver d(options(profile));
  json a = d.call("trigger_text_action", json::object(), 60s);
  ASSERT_TRUE(a.contains("ok")) << a.dump();
  EXPECT_EQ(a["ok"]["input"], "make me loud");
  EXPECT_EQ(a["ok"]["inject_error"], nullptr);
  // The user's clipboard comes back once the paste is done.
  EXPECT_TRUE(wait_until([] { return xclip_read("clipboard") == "user clipboard"; }, 15s));

  ASSERT_TRUE(wait_until([&] { return x::active_window() == target; }, 15s));
  auto confirmed = run_process({"xdotool", "key", "Return"});
  ASSERT_TRUE(confirmed && confirmed->exit_code == 0);
  EXPECT_EQ(zenity.output(15s), "MAKE ME LOUD\n");
  EXPECT_EQ(d.finish(), 0);
}

// An action waiting for its turn behind a paste reads from and pastes into
// the window that had the focus when it was asked for, not into one
// remembered while it waited.
TEST_F(TextActionDesktop, AnActionWaitingForItsTurnKeepsItsWindow) {
  Child clipboard_owner = xclip_own("clipboard", "user clipboard");
  SelectedEntry entry("Action target");
  Child& action_zenity = entry.zenity;
  const unsigned long action_window = entry.window;
  Child::Options zo;
  zo.capture_output = true;
  Child other_zenity({"zenity", "--entry", "--title", "Other target"}, zo);
  const unsigned long other_window = x::wait_window("Other target");
  auto activate = [](unsigned long w) {
    auto r = run_process({"xdotool", "windowactivate", "--sync", std::to_string(w)});
    return r && r->exit_code == 0;
  };

  // A paste into the other window, whose insert delay holds the action back.
  TempDir profile;
  HeadlessDriver d(options(profile, {}, 4000));
  ASSERT_TRUE(activate(other_window));
  EXPECT_EQ(d.call("cache_foreground_window")["ok"], nullptr);
  EXPECT_EQ(d.call("inject_text", {{"text", "one-"}})["ok"], nullptr);
  ASSERT_TRUE(activate(action_window));
  d.send_line(dump(json{{"id", 90}, {"cmd", "trigger_text_action"}, {"args", json::object()}}));
  // Logged once the action has remembered its window.
  ASSERT_TRUE(wait_until(
      [&] { return read_file(d.log_path()).find("Text action start") != std::string::npos; }));
  ASSERT_TRUE(activate(other_window));
  EXPECT_EQ(d.call("cache_foreground_window")["ok"], nullptr);
  json a = d.wait_answer(90, 60s);
  ASSERT_TRUE(a.contains("ok")) << a.dump();
  EXPECT_EQ(a["ok"]["input"], "make me loud");
  EXPECT_EQ(a["ok"]["inject_error"], nullptr);

  auto confirm = [&](unsigned long w, Child& zenity) {
    if (!activate(w)) return std::string("(not activated)");
    auto r = run_process({"xdotool", "key", "Return"});
    if (!r || r->exit_code != 0) return std::string("(no Return)");
    return zenity.output(15s);
  };
  EXPECT_EQ(confirm(other_window, other_zenity), "one-\n");
  EXPECT_NE(confirm(action_window, action_zenity).find("MAKE ME LOUD"), std::string::npos);
  EXPECT_EQ(d.finish(), 0);
}

TEST_F(TextActionDesktop, NoSelectionAndTheClipboardFallback) {
  struct Case {
    const char* what;
    bool primary_owned;  // an empty PRIMARY owned by xclip, else no owner
    const char* fallback;
  };
  const Case cases[] = {
      {"empty selection", true, nullptr},
      {"unowned selection", false, nullptr},
      {"fallback to the clipboard", false, "Yes"},
  };
  for (const auto& c : cases) {
    Child clipboard_owner = xclip_own("clipboard", "from the clipboard");
    std::optional<Child> primary;
    if (c.primary_owned) {
      primary.emplace(xclip_own("primary", ""));
    } else {
      // Taking PRIMARY and quitting leaves it without an owner.
      Child gone = xclip_own("primary", "x");
      gone.stop();
    }
    ASSERT_TRUE(wait_until([] { return xclip_read("primary").value_or("").empty(); }, 15s))
        << c.what;

    TempDir profile;
    std::map<std::string, std::string> extra;
    if (c.fallback) extra["QUILLOVOX_TEXT_ACTION_CLIPBOARD_FALLBACK"] = c.fallback;
    HeadlessDriver d(options(profile, extra));
    json a = d.call("trigger_text_action", json::object(), 60s);
    if (c.fallback) {
      ASSERT_TRUE(a.contains("ok")) << c.what << ": " << a.dump();
      EXPECT_EQ(a["ok"]["input"], "from the clipboard") << c.what;
      EXPECT_EQ(a["ok"]["output"], "FROM THE CLIPBOARD") << c.what;
    } else {
      EXPECT_EQ(a["error"], "selection capture failed") << c.what;
      auto state = d.wait_event("text_action_state");
      ASSERT_TRUE(state) << c.what;
      EXPECT_EQ((*state)["payload"],
                (json{{"error", "No selected text detected."}, {"state", "error"}}))
          << c.what;
    }
    EXPECT_EQ(d.finish(), 0) << c.what;
    const std::string log = read_file(d.log_path());
    EXPECT_NE(log.find("Text action selection capture failed: No selected text detected."),
              std::string::npos)
        << c.what;
  }
}

}  // namespace
}  // namespace qv::test
