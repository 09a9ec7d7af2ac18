// The shared action callback (debounce, event, dispatch through the seam),
// the connection callback, the LED request and the profile-map helpers.
#include "speechmike/callbacks.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "core/tasks.h"
#include "settings/profile_maps.h"
#include "settings/store.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace qv::speechmike {
namespace {

using namespace std::chrono_literals;

// Records what the dispatcher is asked to do.
struct RecordingDispatcher {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> actions;
  // The recorder installs itself as the process-wide trigger dispatcher. The destructor puts back
  // a no-op so later tests never call into a destroyed recorder.
  RecordingDispatcher() {
    set_trigger_dispatcher([this](state::App&, const std::string& a) {
      std::lock_guard<std::mutex> lock(mutex);
      actions.push_back(a);
      cv.notify_all();
    });
  }
  ~RecordingDispatcher() {
    set_trigger_dispatcher([](state::App&, const std::string&) {});
  }
  // Waits until at least n actions have arrived or the timeout passes, then returns a copy of
  // everything so far. A short timeout therefore also shows that nothing beyond what was expected
  // arrived.
  std::vector<std::string> wait_for(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait_for(lock, timeout, [&] { return actions.size() >= n; });
    return actions;
  }
};

struct Harness {
  test::TempDir dir;
  test::FakeShell shell;
  storage::RuntimeStoragePaths paths;
  std::unique_ptr<state::App> app;
  Harness(bool with_state = true) {
    // The shared stores are reset before and after each harness so one test's settings never reach
    // another.
    settings::reset_stores_for_tests();
    paths.store_path = (dir / "store.json").string();
    app = std::make_unique<state::App>(shell, paths, state::build_app_context());
    // Passing false builds the App with no AppState managed yet, for tests that add the state
    // later.
    if (with_state) app->manage(std::make_shared<state::AppState>());
  }
  ~Harness() { settings::reset_stores_for_tests(); }
  // Returns the payload text of each "speechmike_action" event, in the order the fake shell
  // received them.
  std::vector<std::string> actions_emitted() {
    std::vector<std::string> out;
    for (const auto& e : shell.events()) {
      if (e.event == "speechmike_action") out.push_back(e.payload.get<std::string>());
    }
    return out;
  }
};

TEST(TriggerCallback, DebouncesPerActionText) {
  // The inline task runner makes dispatch synchronous, so dispatcher.actions can be read straight
  // away.
  TaskRunner::global().set_inline(true);
  RecordingDispatcher dispatcher;
  Harness h;
  // The clock is a lambda over `now`, so the loop below sets the time each call sees.
  Clock::time_point now = Clock::time_point(100s);
  TriggerActionCallback callback(*h.app, [&] { return now; });
  auto copy = callback;  // a copy (the double tap's) shares the table
  struct Step {
    std::chrono::milliseconds at;
    const char* action;
  } steps[] = {{0ms, "profile:1"},   {200ms, "profile:1"}, {300ms, "profile:1"},
               {450ms, "profile:1"}, {550ms, "profile:1"}, {555ms, "profile:2"},
               {560ms, "profile:2"}, {565ms, "profile:3"}};
  auto start = now;
  bool first = true;
  // Calls alternate between the original and the copy, so the debounce state must be shared
  // between them. For profile:1, 0 ms passes, 200 ms is dropped, 300 ms passes, 450 ms (150 ms
  // later) is dropped, and 550 ms passes. Timing is therefore measured from the last accepted
  // call. profile:2 at 555 ms passes because each action text is timed on its own, and 560 ms is
  // dropped.
  for (const auto& s : steps) {
    now = start + s.at;
    (first ? callback : copy)(s.action);
    first = !first;
  }
  std::vector<std::string> expected{"profile:1", "profile:1", "profile:1", "profile:2",
                                    "profile:3"};
  EXPECT_EQ(h.actions_emitted(), expected);
  EXPECT_EQ(dispatcher.actions, expected);
  TaskRunner::global().set_inline(false);
}

TEST(TriggerCallback, EarlyDispatchWaitsForTheStateThenIsDropped) {
  RecordingDispatcher dispatcher;
  {
    // The callback fires before any AppState exists; the dispatch must wait and still arrive once
    // the state is managed 100 ms later.
    Harness h(false);
    TriggerActionCallback callback(*h.app);
    callback("profile:1");
    std::this_thread::sleep_for(100ms);
    h.app->manage(std::make_shared<state::AppState>());
    EXPECT_EQ(dispatcher.wait_for(1, 5s), std::vector<std::string>{"profile:1"});
  }
  {
    Harness h(false);
    TriggerActionCallback callback(*h.app);
    callback("profile:2");
    // The event goes out at once; the dispatch gives up after 2 s.
    EXPECT_EQ(h.actions_emitted(), std::vector<std::string>{"profile:2"});
    // Waits for the task runner to empty, which covers the give-up delay plus a margin.
    ASSERT_TRUE(
        test::wait_until([] { return TaskRunner::global().pending() == 0; }, kStateWait + 30s));
    // The recorder lives across both blocks, so it still holds only "profile:1": "profile:2" was
    // never dispatched.
    EXPECT_EQ(dispatcher.wait_for(2, 10ms), std::vector<std::string>{"profile:1"});
  }
}

TEST(TriggerCallback, StatusGoesToEveryWindowThenBadgeThenMain) {
  Harness h;
  // One status change is sent three times with the same flag: to every window ("*"), then the
  // badge, then the main window, in that order.
  speechmike_status_callback (*h.app)(false);
  std::vector<std::pair<std::string, json>> got;
  for (const auto& e : h.shell.events()) got.emplace_back(e.target, e.payload);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, json>>{
                     {"*", false}, {"badge", false}, {"main", false}}));
  for (const auto& e : h.shell.events()) EXPECT_EQ(e.event, "speechmike_status");
}

TEST(TriggerCallback, RecordLedAndConnectedTest) {
  // A manager with no device accepts the LED request and reports success.
  SpeechMikeManager empty(speechmike_button_map(), nullptr);
  EXPECT_TRUE(set_record_led(empty, true).ok());

  auto mock = std::make_shared<MockSpeechMike>();
  SpeechMikeManager with_mock(speechmike_button_map(), mock);
  ASSERT_TRUE(set_record_led(with_mock, true).ok());
  EXPECT_TRUE(mock->led());

  // A manager without a device counts as not connected, but setting mock_hardware makes
  // speechmike_connected true anyway.
  state::AppState st;
  st.speechmike = std::make_shared<SpeechMikePart>();
  st.speechmike->manager = std::make_shared<SpeechMikeManager>(speechmike_button_map(), nullptr);
  EXPECT_FALSE(speechmike_connected(st));
  st.mock_hardware = true;
  EXPECT_TRUE(speechmike_connected(st));
}

TEST(ProfileMaps, NullEntriesAreDroppedAndMapsBecomeActions) {
  Harness h;
  auto store = *h.app->store();
  // Entries set to nullopt are removed. The returned map, the store and the file on disk all hold
  // only the remaining entries.
  auto kept = settings::write_profile_map(*store, "speechmike_profile_map",
                                          {{"F1", 3}, {"F5", std::nullopt}});
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept, (settings::ProfileMap{{"F1", 3}}));
  EXPECT_EQ(*store->get("speechmike_profile_map"), (json{{"F1", 3}}));
  EXPECT_EQ(json::parse(test::read_file(h.paths.store_path))["speechmike_profile_map"],
            (json{{"F1", 3}}));
  // A profile number n becomes the action "profile:n".
  EXPECT_EQ(settings::profile_map_to_actions(*kept), (ActionMap{{"F1", "profile:3"}}));
  EXPECT_EQ(settings::serialize_profile_map(*kept).dump(), R"({"F1":3})");

  SpeechMikeManager manager(speechmike_button_map(), nullptr);
  configure_speechmike_actions(manager,
                               {{"F1", "profile:1"}, {"REC", "trigger_voice_transcription"}});
  configure_speechmike_actions(manager, {});
  EXPECT_TRUE(manager.actions().empty());  // replaced, not merged
}

}  // namespace
}  // namespace qv::speechmike
