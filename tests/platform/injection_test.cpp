// Text injection with a fake desktop and clipboard: the order of the steps,
// the events, the failure paths and the conditional restore.
#include "desktop/injection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <future>
#include <thread>

#include "commands/table.h"
#include "core/log.h"
#include "desktop/commands.h"
#include "desktop/frontmost.h"
#include "settings/store.h"
#include "state/app.h"
#include "support/fake_desktop.h"
#include "support/fake_shell.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace qv::test {
namespace {

using platform::Activation;
using platform::Chord;

// Every set and get is written to the shared Journal before the mutex is taken. Journal order
// therefore shows clipboard steps interleaved with the desktop's trust checks, activations and
// chords.
class FakeClipboard final : public platform::Clipboard {
 public:
  explicit FakeClipboard(Journal& j) : j_(j) {}
  std::optional<std::string> text;  // none: an empty clipboard (reading fails)
  std::optional<std::string> primary;
  // When set, each write still journals its line but then fails with "clipboard error: refused"
  // and leaves the slot unchanged.
  bool refuse_set = false;

  Result<void> set_text(const std::string& t) override { return set("set ", t, text); }
  Result<std::string> get_text() override { return get("get", text); }
  Result<void> set_primary_text(const std::string& t) override {
    return set("set primary ", t, primary);
  }
  Result<std::string> get_primary_text() override { return get("get primary", primary); }
  // Reads under the mutex because delayed restores write from another thread.
  std::optional<std::string> current() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text;
  }

 private:
  // Journals before checking `refuse_set`, which is why a refused write still appears as "set
  // hello" in the failure journals.
  Result<void> set(const char* what, const std::string& t, std::optional<std::string>& slot) {
    j_.add(what + t);
    std::lock_guard<std::mutex> lock(mutex_);
    if (refuse_set) return Err("clipboard error: refused");
    slot = t;
    return Ok();
  }
  // An absent slot fails the way an empty system clipboard does; reading never changes the slot.
  Result<std::string> get(const char* what, std::optional<std::string>& slot) {
    j_.add(what);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!slot) return Err("clipboard error: the clipboard is empty");
    return *slot;
  }
  Journal& j_;
  std::mutex mutex_;
};

// Builds an App over a FakeShell, with its store in a temp dir. The fake desktop and clipboard
// share `journal_`, and every emitted event is added as "event <target> <event>", so events land
// between clipboard steps in one ordered list.
class InjectionTest : public ::testing::Test {
 protected:
  InjectionTest() {
    storage::RuntimeStoragePaths paths;
    paths.store_path = (dir_ / "store.json").string();
    app_ = std::make_unique<state::App>(shell_, paths, state::build_app_context());
    state_ = std::make_shared<state::AppState>();
    desktop_ = std::make_shared<FakeDesktop>(&journal_);
    // Makes each trust check journal "trusted?", the first line of every non-mock injection
    // journal below.
    desktop_->journal_trust = true;
    clipboard_ = std::make_shared<FakeClipboard>(journal_);
    state_->desktop = desktop_;
    state_->clipboard = clipboard_;
    state_->text_holder = std::make_shared<platform::SystemTextHolder>();
    app_->manage(state_);
    shell_.on_emit = [this](const FakeShell::Emitted& e) {
      journal_.add("event " + e.target + " " + e.event);
    };
    set("advanced_paste_delay_ms", 0);
    set("advanced_insert_delay_ms", 0);
  }
  // Pending restores are finished first, while the fakes they hold are still alive. The settings
  // stores are then reset so the next test opens its own store file.
  ~InjectionTest() override {
    desktop::finish_clipboard_restores();
    settings::reset_stores_for_tests();
  }

  // Writes into the same store file the App was given, so the next injection loads the changed
  // advanced setting.
  void set(const std::string& key, json value) {
    auto store = settings::open_store((dir_ / "store.json").string());
    (*store)->set(key, std::move(value));
  }
  // Stands in for an earlier cache_foreground_window call by writing the remembered window
  // directly.
  void remember(const std::string& window) { *state_->foreground_app.lock() = window; }

  TempDir dir_;
  FakeShell shell_;
  std::unique_ptr<state::App> app_;
  std::shared_ptr<state::AppState> state_;
  Journal journal_;
  std::shared_ptr<FakeDesktop> desktop_;
  std::shared_ptr<FakeClipboard> clipboard_;
};

using Lines = std::vector<std::string>;

TEST_F(InjectionTest, PastesInOrderAndRestoresThePreviousText) {
  set("advanced_insert_delay_ms", 300);  // the restore runs after the event
  remember("0x1");
  clipboard_->text = "before";
  ASSERT_TRUE(desktop::inject_text(*app_, *state_, "hello").ok());
  // With a 300 ms insert delay, the restore runs on another thread after the event; this waits
  // until it has put "before" back.
  ASSERT_TRUE(wait_until([&] { return clipboard_->current() == "before"; }));
  desktop::finish_clipboard_restores();
  // The second "get" is the restore checking that the clipboard still holds "hello" before writing
  // "before" back.
  EXPECT_EQ(journal_.lines(), (Lines{"trusted?", "activate 0x1", "get", "set hello", "Ctrl+V",
                                     "event * text_injected", "get", "set before"}));
  EXPECT_EQ(shell_.events().back().payload, json("hello"));
}

// Calls sent together, as remote dictation sends them: each runs after the
// one before has pasted and its restore has run, so each text is pasted once
// and the user's text (the last one put there by the user) comes back.
TEST_F(InjectionTest, CallsSentTogetherRunInOrderAndKeepTheUsersText) {
  set("advanced_insert_delay_ms", 100);
  // One dispatched command. `answer` is what its ok value must equal: null for commands that
  // answer nothing, and the text read for `clipboard_paste`.
  struct Call {
    const char* cmd;
    json args;
    ordered_json answer = nullptr;
  };
  // `before` is the clipboard at the start (none means empty). `after` is the clipboard once every
  // restore has finished.
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::vector<Call> calls;
    Lines steps;  // clipboard reads and writes, pastes
    std::optional<std::string> after;
  };
  // First case traced: w1 saves "before" and restores it, the paste reads "before", w2 saves and
  // restores "before" again, the copy lands after that restore, and w3 saves "copied" and puts it
  // back. Second case: w1 finds nothing to save, so no restore runs, and w2 then saves and
  // restores the w1 left behind. Third case: an explicit copy of "one-" is the user's text even
  // though it equals the earlier paste, so it returns after "two-".
  const std::vector<Case> cases = {
      {"a user's text",
       "before",
       {{"inject_text", {{"text", "w1"}}},
        {"clipboard_paste", json::object(), "before"},
        {"inject_text", {{"text", "w2"}}},
        {"clipboard_copy", {{"text", "copied"}}},
        {"inject_text", {{"text", "w3"}}}},
       {"get", "set w1", "Ctrl+V", "get", "set before",  // w1, then its restore
        "get",                                           // the paste reads the user's text
        "get", "set w2", "Ctrl+V", "get", "set before",  // w2 saves the user's text
        "set copied",                                    // after w2's restore
        "get", "set w3", "Ctrl+V", "get", "set copied"},
       "copied"},
      {"an empty clipboard",
       std::nullopt,
       {{"inject_text", {{"text", "w1"}}}, {"inject_text", {{"text", "w2"}}}},
       {"get", "set w1", "Ctrl+V",                    // nothing to restore
        "get", "set w2", "Ctrl+V", "get", "set w1"},  // w1, left there, is saved
       "w1"},
      {"a copy of the text the last paste left",
       std::nullopt,
       {{"inject_text", {{"text", "one-"}}},
        {"clipboard_copy", {{"text", "one-"}}},
        {"inject_text", {{"text", "two-"}}}},
       {"get", "set one-", "Ctrl+V", "set one-", "get", "set two-", "Ctrl+V", "get", "set one-"},
       "one-"},
  };
  // Each case gets a fresh TaskRunner and CommandTable, but reuses the fixture's App, fakes and
  // cleared journal.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    journal_.clear();
    clipboard_->text = c.before;
    TaskRunner tasks;
    commands::CommandTable table(tasks);
    desktop::register_desktop_commands(table);
    std::vector<std::shared_ptr<std::promise<commands::Answer>>> answers;
    for (const auto& call : c.calls) {
      auto answer = std::make_shared<std::promise<commands::Answer>>();
      answers.push_back(answer);
      // Every call is dispatched before any answer is awaited. The table therefore has to hold
      // later calls until earlier pastes and their restores are done.
      ASSERT_TRUE(
          table.dispatch(*app_, call.cmd, commands::Payload{call.args, false},
                         [answer](commands::Answer a) { answer->set_value(std::move(a)); }));
    }
    // Answers are read in dispatch order and matched to the call at the same index.
    for (std::size_t i = 0; i < answers.size(); ++i) {
      auto a = answers[i]->get_future().get();
      ASSERT_TRUE(a.ok()) << a.error();
      EXPECT_EQ(*a, c.calls[i].answer) << c.calls[i].cmd;
    }
    // Ensures every delayed restore has written its journal lines before the steps are compared.
    desktop::finish_clipboard_restores();
    Lines steps;
    for (const auto& line : journal_.lines()) {
      // Trust checks and event lines are dropped; only clipboard reads and writes and the
      // keystrokes are compared.
      if (line != "trusted?" && line.rfind("event ", 0) != 0) steps.push_back(line);
    }
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(clipboard_->current(), c.after);
  }
}

// A call waiting for its turn pastes into the window remembered when it
// arrived, not into one remembered meanwhile for another request.
TEST_F(InjectionTest, ACallPastesIntoTheWindowRememberedWhenItArrived) {
  TaskRunner tasks;
  commands::CommandTable table(tasks);
  desktop::register_desktop_commands(table);
  remember("0x1");
  std::promise<void> release;
  // Parks a task on the injection lane that blocks until `release` is set, so the dispatched call
  // has to wait in the queue.
  desktop::injection_lane().post([held = release.get_future().share()] { held.wait(); });
  auto answer = std::make_shared<std::promise<commands::Answer>>();
  ASSERT_TRUE(table.dispatch(*app_, "inject_text",
                             commands::Payload{json{{"text", "queued"}}, false},
                             [answer](commands::Answer a) { answer->set_value(std::move(a)); }));
  // The remembered window changes while the call waits. Seeing "0x1" activated shows the window
  // was taken when the call arrived.
  remember("0x2");
  release.set_value();
  auto a = answer->get_future().get();
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(desktop_->activated, std::vector<std::string>{"0x1"});
}

// `arrange` puts one fault on fresh fakes. `journal` is the full expected journal, events
// included, and `clipboard_after` is the text left once restores have finished.
struct FailureCase {
  const char* name;
  std::function<void(FakeDesktop&, FakeClipboard&)> arrange;
  std::string error;
  Lines journal;
  std::optional<std::string> clipboard_after;
};

TEST_F(InjectionTest, FailuresEndTheInjectionWithTheirText) {
  const std::string failed_keys = "Failed to create macOS Command+v keyboard events";
  const std::string untrusted = "macOS Accessibility permission is required for text injection";
  // Only the untrusted and keystroke cases emit injection_failed, to "*", "badge" and "main" in
  // that order. In the keystroke case the journal shows no restore, so "hello" stays. The
  // activation and clipboard failures end without events and leave "before".
  const std::vector<FailureCase> cases = {
      {"untrusted",
       [](FakeDesktop& d, FakeClipboard&) { d.trusted = false; },
       untrusted,
       {"trusted?", "event * injection_failed", "event badge injection_failed",
        "event main injection_failed"},
       "before"},
      {"activation refused",
       [](FakeDesktop& d, FakeClipboard&) {
         // The Refused detail "other window" does not appear in the error. The error carries the
         // fixed exit-status text instead.
         d.activation = {Activation::Refused, "other window"};
       },
       "Failed to activate frontmost app (exit status: exit status: 1)",
       {"trusted?", "activate 0x1"},
       "before"},
      {"no display",
       [](FakeDesktop& d, FakeClipboard&) {
         // For NoDisplay, the desktop's detail is appended after a colon.
         d.activation = {Activation::NoDisplay, "cannot open X display :5"};
       },
       "Failed to activate frontmost app: cannot open X display :5",
       {"trusted?", "activate 0x1"},
       "before"},
      {"clipboard refuses",
       [](FakeDesktop&, FakeClipboard& c) { c.refuse_set = true; },
       "clipboard error: refused",
       {"trusted?", "activate 0x1", "get", "set hello"},
       "before"},
      {"keystroke fails",
       [](FakeDesktop& d, FakeClipboard&) { d.chord_result = Err("no XTEST"); },
       failed_keys,
       {"trusted?", "activate 0x1", "get", "set hello", "Ctrl+V", "event * injection_failed",
        "event badge injection_failed", "event main injection_failed"},
       "hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds its own journal, shell, App and state so nothing carries over; only the
    // paths and context are shared with the fixture.
    Journal journal;
    FakeShell shell;
    shell.on_emit = [&](const FakeShell::Emitted& e) {
      journal.add("event " + e.target + " " + e.event);
    };
    state::App app(shell, app_->paths(), app_->context());
    auto st = std::make_shared<state::AppState>();
    auto desktop = std::make_shared<FakeDesktop>(&journal);
    desktop->journal_trust = true;
    auto clipboard = std::make_shared<FakeClipboard>(journal);
    clipboard->text = "before";
    c.arrange(*desktop, *clipboard);
    st->desktop = desktop;
    st->clipboard = clipboard;
    *st->foreground_app.lock() = "0x1";
    app.manage(st);

    auto r = desktop::inject_text(app, *st, "hello");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    desktop::finish_clipboard_restores();
    EXPECT_EQ(journal.lines(), c.journal);
    EXPECT_EQ(clipboard->current(), c.clipboard_after);
    // Every event emitted in a failing case carries the same payload, with `reason` equal to the
    // returned error.
    for (const auto& e : shell.events()) {
      EXPECT_EQ(e.payload,
                (json{{"message",
                       "Transcription disponible dans l'historique et dans le presse-papiers."},
                      {"reason", c.error},
                      {"state", "injection_failed"}}));
    }
  }
}

TEST_F(InjectionTest, NothingToRestoreAndNothingRemembered) {
  // An empty clipboard (nothing to save) and no remembered window: the text
  // is pasted, nothing is activated and no restore runs.
  ASSERT_TRUE(desktop::inject_text(*app_, *state_, "hello").ok());
  desktop::finish_clipboard_restores();
  EXPECT_EQ(journal_.lines(),
            (Lines{"trusted?", "get", "set hello", "Ctrl+V", "event * text_injected"}));
}

// Unlike Refused and NoDisplay, a gone window is skipped: the paste still happens and the call
// succeeds.
TEST_F(InjectionTest, AGoneWindowIsSkippedAndThePasteGoesOn) {
  remember("0x1");
  desktop_->activation = {Activation::WindowGone, "window 0x1 is gone"};
  ASSERT_TRUE(desktop::inject_text(*app_, *state_, "hello").ok());
  auto lines = journal_.lines();
  // Only the first five lines are checked; the event and any restore lines follow them.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + 5),
            (Lines{"trusted?", "activate 0x1", "get", "set hello", "Ctrl+V"}));
}

// " Shift+Insert " is normalised, and then both CLIPBOARD and PRIMARY are saved, set and restored.
TEST_F(InjectionTest, ShiftInsertPutsTheTextOnBothSelectionsAndRestoresBoth) {
  set("advanced_paste_shortcut", " Shift+Insert ");
  clipboard_->text = "old clip";
  clipboard_->primary = "old primary";
  ASSERT_TRUE(desktop::inject_text(*app_, *state_, "hello").ok());
  desktop::finish_clipboard_restores();
  // Without a delay the restore may run before or after the event.
  auto lines = journal_.lines();
  // The event line is removed because its position relative to the restore is not fixed.
  auto event = std::find(lines.begin(), lines.end(), "event * text_injected");
  ASSERT_NE(event, lines.end());
  lines.erase(event);
  // Both selections are read, then both are set, then the chord is sent. Afterwards CLIPBOARD is
  // checked and restored before PRIMARY.
  EXPECT_EQ(lines, (Lines{"trusted?", "get", "get primary", "set hello", "set primary hello",
                          "Shift+Insert", "get", "set old clip", "get primary",
                          "set primary old primary"}));
}

// With `mock_hardware` set, the trust check is skipped (no "trusted?" appears) and the text goes
// to the holder, which keeps only the latest text.
TEST_F(InjectionTest, MockHardwareHandsTheTextToTheHolder) {
  state_->mock_hardware = true;
  desktop_->trusted = false;
  auto holder = std::make_shared<platform::MemoryTextHolder>();
  state_->text_holder = holder;
  ASSERT_TRUE(desktop::inject_text(*app_, *state_, "one").ok());
  ASSERT_TRUE(desktop::inject_text(*app_, *state_, "two").ok());
  EXPECT_EQ(holder->last_text(), "two");
  EXPECT_EQ(journal_.lines(), (Lines{"event * text_injected", "event * text_injected"}));

  // Under mock hardware, a SystemTextHolder cannot take the text and the injection fails.
  state_->text_holder = std::make_shared<platform::SystemTextHolder>();
  EXPECT_EQ(desktop::inject_text(*app_, *state_, "x").error(), "text injection not supported");
  // A poisoned holder's lock error is reported with the prefix "injection failed: ".
  holder->poison();
  state_->text_holder = holder;
  EXPECT_EQ(desktop::inject_text(*app_, *state_, "x").error(), "injection failed: lock");
}

TEST_F(InjectionTest, ALongInsertDelayWaitsUntilTheExitHurriesIt) {
  // The largest delay a user can store must neither overflow into "at once"
  // nor hold up the exit.
  set("advanced_insert_delay_ms", json(std::numeric_limits<std::uint64_t>::max()));
  clipboard_->text = "before";
  ASSERT_TRUE(desktop::inject_text(*app_, *state_, "hello").ok());
  // After 150 ms the injected text is still there, so the restore did not fire early.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(clipboard_->current(), "hello");
  // Finishing pending restores runs this far-off restore now and puts "before" back.
  desktop::finish_clipboard_restores();
  EXPECT_EQ(clipboard_->current(), "before");
}

// The restore after its delay, with the log lines it writes.
TEST(ClipboardRestore, RestoresOnlyWhenTheClipboardStillHoldsTheInjectedText) {
  // Captures log output down to debug level so the restore's messages can be searched.
  LogCapture logs(log::Level::Debug);

  struct Case {
    const char* name;
    std::optional<std::string> current;  // none: unreadable
    bool refuse_set;
    std::optional<std::string> after;
    std::string line;
  };
  // The restore writes "before" only while the clipboard still equals the injected "hello". A
  // changed clipboard is kept, an unreadable one is left empty, and a refused write leaves
  // "hello"; each path logs its own line.
  const std::vector<Case> cases = {
      {"taken", "hello", false, "before", "Clipboard restored after successful conditional check"},
      {"changed", "user copy", false, "user copy",
       "Skipped clipboard restore because clipboard changed after injection"},
      {"unreadable", std::nullopt, false, std::nullopt,
       "Clipboard restore skipped: clipboard unavailable (clipboard error: the clipboard is "
       "empty)"},
      {"set fails", "hello", true, "hello",
       "Clipboard restore failed after injection: clipboard error: refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Journal journal;
    auto clipboard = std::make_shared<FakeClipboard>(journal);
    clipboard->text = c.current;
    clipboard->refuse_set = c.refuse_set;
    // A hand-built plan, restored synchronously with no delay or lane involved.
    desktop::RestorePlan plan;
    plan.clipboard = clipboard;
    plan.injected = "hello";
    plan.saved_clipboard = "before";
    desktop::restore_clipboard_after_injection(plan);
    EXPECT_EQ(clipboard->current(), c.after);
    // Each message is logged under the "[app_lib::commands]" tag.
    EXPECT_NE(logs.text().find("[app_lib::commands] " + c.line), std::string::npos);
  }
}

TEST(AdvancedSettings, StoredValuesOfTheAcceptedKindReplaceTheDefaults) {
  TempDir dir;
  auto store = *settings::open_store((dir / "s.json").string());
  // A null store yields the defaults listed below.
  auto defaults = desktop::load_advanced_settings(nullptr);
  EXPECT_EQ(defaults, settings::AdvancedSettings{});
  EXPECT_EQ(defaults.paste_delay_ms, 120u);
  EXPECT_EQ(defaults.insert_delay_ms, 250u);
  EXPECT_EQ(defaults.copy_delay_ms, 150u);
  EXPECT_EQ(defaults.paste_shortcut, "ctrl_v");
  EXPECT_EQ(defaults.inject_method, "auto");

  // A negative, fractional, string, null or boolean value is ignored, and the default 120 stays.
  for (const json& bad : {json(-5), json(12.5), json("200"), json(nullptr), json(true)}) {
    store->set("advanced_paste_delay_ms", bad);
    EXPECT_EQ(desktop::load_advanced_settings(store.get()).paste_delay_ms, 120u) << bad.dump();
  }
  // Large and zero delays are taken as stored, up to `uint64` max. The two strings are trimmed and
  // normalised.
  store->set("advanced_paste_delay_ms", 100000);
  store->set("advanced_insert_delay_ms", json(std::numeric_limits<std::uint64_t>::max()));
  store->set("advanced_copy_delay_ms", 0);
  store->set("advanced_paste_shortcut", "  Command+V ");
  store->set("advanced_inject_method", "PASTE");
  auto s = desktop::load_advanced_settings(store.get());
  EXPECT_EQ(s.paste_delay_ms, 100000u);
  EXPECT_EQ(s.insert_delay_ms, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(s.copy_delay_ms, 0u);
  EXPECT_EQ(s.paste_shortcut, "cmd_v");
  EXPECT_EQ(s.inject_method, "clipboard");
  settings::reset_stores_for_tests();
}

// Case and spacing are ignored, and an empty shortcut becomes "ctrl_v". The last two pairs show
// other chords becoming "cmd_v". Method names other than the clipboard ones become "auto".
TEST(AdvancedSettings, Normalisers) {
  const std::vector<std::pair<std::string, std::string>> shortcuts = {
      {"", "ctrl_v"},
      {"  ", "ctrl_v"},
      {"Ctrl+V", "ctrl_v"},
      {"ctrlv", "ctrl_v"},
      {"paste", "ctrl_v"},
      {"  Command+V ", "cmd_v"},
      {"cmd_v", "cmd_v"},
      {"command_v", "cmd_v"},
      {"SHIFT+INSERT", "shift_insert"},
      {"shiftinsert", "shift_insert"},
      {"wm-paste", "wm_paste"},
      {"wm", "wm_paste"},
      {"alt+v", "cmd_v"},
      {"ctrl+shift+v", "cmd_v"},
  };
  for (const auto& [in, out] : shortcuts)
    EXPECT_EQ(desktop::normalize_paste_shortcut(in), out) << in;
  const std::vector<std::pair<std::string, std::string>> methods = {
      {"PASTE", "clipboard"}, {" clipboard ", "clipboard"}, {"auto", "auto"}, {"typing", "auto"},
      {"type", "auto"},       {"unicode", "auto"},          {"", "auto"},
  };
  for (const auto& [in, out] : methods) EXPECT_EQ(desktop::normalize_inject_method(in), out) << in;
}

// The letter is trimmed and lower-cased; only v and c are sent, each as a Ctrl chord in the fake's
// journal. Other letters are refused before anything is sent. A chord failure is replaced by a
// fixed message naming the letter.
TEST(CommandKeystroke, OnlyCopyAndPasteLettersAreSent) {
  Journal journal;
  FakeDesktop desktop(&journal);
  EXPECT_TRUE(desktop::send_command_keystroke(desktop, " V ").ok());
  EXPECT_TRUE(desktop::send_command_keystroke(desktop, "c").ok());
  EXPECT_EQ(desktop::send_command_keystroke(desktop, "x").error(),
            "Unsupported macOS Command keystroke 'x'");
  EXPECT_EQ(journal.lines(), (Lines{"Ctrl+V", "Ctrl+C"}));
  desktop.chord_result = Err("no display");
  EXPECT_EQ(desktop::send_command_keystroke(desktop, "c").error(),
            "Failed to create macOS Command+c keyboard events");
}

}  // namespace
}  // namespace qv::test
