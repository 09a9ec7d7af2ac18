// The text action: through the headless program (mock hardware with the
// echo, and against the fake service), in-process with a fake desktop to
// see what the capture does, and on a real X server where the selection of
// a zenity entry is replaced.
#include "workflow/text_action.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/process.h"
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

// On a real X server with a window manager.
class TextActionDesktop : public XSessionSuite {
 protected:
  // A headless run on the display with the echo on.
  static HeadlessOptions options(const TempDir& profile,
                                 std::map<std::string, std::string> extra = {}) {
    // The insert delay leaves a loaded machine's zenity time to ask for the
    // clipboard before it is restored.
    write_file(profile / "config/quillovox-store.json",
               json{{"advanced_insert_delay_ms", 1000}}.dump());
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
  Child::Options zo;
  zo.capture_output = true;
  // GTK selects an entry's initial text when it takes the focus: PRIMARY.
  Child zenity(
      {"zenity", "--entry", "--title", "Text action target", "--entry-text", "make me loud"}, zo);
  const unsigned long target = x::wait_window("Text action target");
  ASSERT_TRUE(wait_until([&] { return x::active_window() == target; }, 15s));
  ASSERT_TRUE(wait_until([] { return xclip_read("primary") == "make me loud"; }, 15s))
      << "the entry's text is not the selection";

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
