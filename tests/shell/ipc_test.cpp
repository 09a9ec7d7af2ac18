// The page bridge without GTK: reading calls, routing them, and answering
// every call exactly once.
#include "shell/gtk/ipc.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "shell/gtk/bridge_script.h"

namespace qv::test {
namespace {

using shell::IpcCalls;
using shell::RoutedCall;

// A main loop stand-in: posted work waits until `drain`.
struct Loop {
  // The mutex guards the queue because tests post to it from a worker thread while the test thread
  // drains it.
  std::mutex mutex;
  std::deque<std::function<void()>> queue;
  void post(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mutex);
    queue.push_back(std::move(fn));
  }
  // Each item is popped under the lock and run after the lock is released, so work that posts more
  // work cannot deadlock; the new work runs in the same drain, which returns only once the queue
  // is empty.
  void drain() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (queue.empty()) return;
        fn = std::move(queue.front());
        queue.pop_front();
      }
      fn();
    }
  }
};

// One answer as the page would receive it, recorded by the harness.
struct Delivered {
  std::uint64_t id;
  std::string text;  // "ok:<json>" or "error:<text>"
};

struct Harness {
  Loop loop;
  std::vector<Delivered> delivered;
  // `loop` and `delivered` are declared before `calls`, so they are built before it and destroyed
  // after it, and both outlive every callback `calls` holds. The first callback posts work to the
  // loop; the second records each answer.
  IpcCalls calls{[this](std::function<void()> fn) { loop.post(std::move(fn)); },
                 [this](std::uint64_t id, Result<ordered_json> a) {
                   delivered.push_back({id, a ? "ok:" + dump(*a) : "error:" + a.error()});
                 }};
};

TEST(IpcCalls, EachCallIsAnsweredExactlyOnce) {
  Harness h;
  // Answered at once (a synchronous command), answered twice, answered from
  // another thread, and dropped without an answer.
  auto sync_id = h.calls.start(1, [](shell::CallReply r) { r(ordered_json(1)); });
  auto twice_id = h.calls.start(1, [](shell::CallReply r) {
    r(ordered_json("first"));
    // A second reply on the same call is ignored; only the first answer is kept.
    r(Err("second"));
  });
  std::thread worker;
  // The reply is copied into a worker thread, so the answer arrives from off the main loop.
  auto async_id = h.calls.start(1, [&](shell::CallReply r) {
    worker = std::thread([r] { r(ordered_json{{"b", 1}, {"a", 2}}); });
  });
  // The reply is dropped without being called. The "dropped" error is produced when the last copy
  // goes away.
  auto dropped_id = h.calls.start(1, [](shell::CallReply) {});
  // Joining first means the worker's reply has been handed over before the test checks that
  // nothing was delivered yet.
  worker.join();
  EXPECT_TRUE(h.delivered.empty());  // answers reach the page on the main loop only
  h.loop.drain();

  std::map<std::uint64_t, std::string> by_id;
  for (const auto& d : h.delivered) {
    // emplace returns false for an id already in the map, which flags a call answered twice.
    EXPECT_TRUE(by_id.emplace(d.id, d.text).second) << "answered twice: " << d.id;
  }
  EXPECT_EQ(by_id.at(sync_id), "ok:1");
  EXPECT_EQ(by_id.at(twice_id), "ok:\"first\"");
  // The keys stay in insertion order ("b" before "a") because ordered_json keeps the order in
  // which they were added.
  EXPECT_EQ(by_id.at(async_id), "ok:{\"b\":1,\"a\":2}");
  EXPECT_EQ(by_id.at(dropped_id), "error:call dropped without an answer");
  // No call may stay open once each has been answered or dropped.
  EXPECT_EQ(h.calls.open_calls(), 0u);
}

TEST(IpcCalls, AViewThatGoesAwayGetsItsCallsAnsweredAndLateAnswersAreDropped) {
  Harness h;
  shell::CallReply kept_main;
  shell::CallReply kept_badge;
  auto main_id = h.calls.start(1, [&](shell::CallReply r) { kept_main = r; });
  auto badge_id = h.calls.start(2, [&](shell::CallReply r) { kept_badge = r; });
  // view_gone answers the closed view's open calls at once with the given text, with no loop drain
  // needed, and leaves the other view's call (id 2) open.
  h.calls.view_gone(1, "window closed");
  ASSERT_EQ(h.delivered.size(), 1u);
  EXPECT_EQ(h.delivered[0].id, main_id);
  EXPECT_EQ(h.delivered[0].text, "error:window closed");

  // The reply for the closed view is discarded; the badge's reply still travels through the loop.
  kept_main(ordered_json("late"));
  kept_badge(ordered_json("on time"));
  h.loop.drain();
  ASSERT_EQ(h.delivered.size(), 2u);
  EXPECT_EQ(h.delivered[1].id, badge_id);
  EXPECT_EQ(h.delivered[1].text, "ok:\"on time\"");
  kept_main = nullptr;  // the last copy goes: no second answer
  h.loop.drain();
  EXPECT_EQ(h.delivered.size(), 2u);
}

TEST(IpcCalls, AnswersAfterTheBridgeIsGoneAreDropped) {
  Loop loop;
  shell::CallReply kept;
  int delivered = 0;
  {
    // The IpcCalls object is destroyed at the end of this block while `kept` still holds a reply
    // for its call.
    IpcCalls calls([&](std::function<void()> fn) { loop.post(std::move(fn)); },
                   [&](std::uint64_t, Result<ordered_json>) { ++delivered; });
    calls.start(1, [&](shell::CallReply r) { kept = r; });
  }
  // Neither the late answer nor the drop of the last copy may reach the destroyed bridge's answer
  // callback, so the count stays zero.
  kept(ordered_json(true));
  kept = nullptr;
  loop.drain();
  EXPECT_EQ(delivered, 0);
}

TEST(PostedQueue, RunsWorkInOrderAndDropsWhatComesAfterClose) {
  int wakes = 0;
  std::vector<int> ran;
  // The constructor's callback is the wake-up request; the test counts how often it fires.
  auto queue = std::make_shared<shell::PostedQueue>([&](auto) { ++wakes; });
  auto post = [&](std::function<void()> fn) { shell::PostedQueue::post(queue, std::move(fn)); };
  post([&] { ran.push_back(1); });
  // Posting from another thread before any run adds no second wake, because one wake-up is already
  // waiting.
  std::thread([&] { post([&] { ran.push_back(2); }); }).join();
  EXPECT_EQ(wakes, 1);  // one wake-up for what waits
  // Work posted while the queue runs waits for the next wake-up.
  post([&] {
    post([&] { ran.push_back(4); });
    ran.push_back(3);
  });
  // One run executes 1, 2 and 3. Work 4, posted during the run, waits and asks for a second
  // wake-up, so `wakes` becomes 2.
  queue->run_pending();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(wakes, 2);
  queue->run_pending();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));

  // Closing drops queued work, whose captures may post again as they go.
  struct PostsWhenDropped {
    std::function<void(std::function<void()>)> post;
    std::vector<int>* ran;
    ~PostsWhenDropped() {
      auto* r = ran;
      post([r] { r->push_back(6); });
    }
  };
  // After `dropped.reset()` the only reference sits inside queued work 5, so close destroys it and
  // its destructor posts 6 into a queue that is closing.
  std::shared_ptr<PostsWhenDropped> dropped(new PostsWhenDropped{post, &ran});
  post([&ran, dropped] { ran.push_back(5); });
  dropped.reset();
  queue->close();
  // Work posted after close is dropped. Neither 6 nor 7 wakes the queue: the third wake came from
  // posting 5 into the empty queue.
  post([&] { ran.push_back(7); });
  queue->run_pending();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(wakes, 3);
}

TEST(IpcMessage, ReadsCallsAndRejectsForeignOnes) {
  const std::string token = "t0k";
  // The token must equal the expected one. `args` becomes payload.value, and `bytes` is false
  // unless the message sets it.
  auto ok = shell::parse_ipc_message(json{{"token", token}, {"cmd", "set_x"}, {"args", {{"a", 1}}}},
                                     token);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->cmd, "set_x");
  EXPECT_EQ(ok->payload.value, (json{{"a", 1}}));
  EXPECT_FALSE(ok->payload.bytes);

  auto bytes =
      shell::parse_ipc_message(json{{"token", token}, {"cmd", "c"}, {"bytes", true}}, token);
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(bytes->payload.bytes);
  // A missing `args` becomes an empty object, not null.
  auto no_args = shell::parse_ipc_message(json{{"token", token}, {"cmd", "c"}}, token);
  ASSERT_TRUE(no_args);
  EXPECT_EQ(no_args->payload.value, json::object());
  // A non-object argument reaches the argument reader, which names the error.
  auto list =
      shell::parse_ipc_message(json{{"token", token}, {"cmd", "c"}, {"args", {1, 2}}}, token);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->payload.value.is_array());

  struct Bad {
    json message;
    std::string error;
  };
  // A missing token is reported exactly like a wrong one; an absent, empty or non-string `cmd` all
  // give the same error.
  for (const auto& b : std::vector<Bad>{
           {json::array(), "invalid call: not an object"},
           {json{{"cmd", "c"}}, "invalid call: not from the application's bridge"},
           {json{{"token", "other"}, {"cmd", "c"}},
            "invalid call: not from the application's bridge"},
           {json{{"token", token}}, "invalid call: \"cmd\" must be a command name"},
           {json{{"token", token}, {"cmd", ""}}, "invalid call: \"cmd\" must be a command name"},
           {json{{"token", token}, {"cmd", 5}}, "invalid call: \"cmd\" must be a command name"},
       }) {
    auto r = shell::parse_ipc_message(b.message, token);
    ASSERT_FALSE(r) << b.message.dump();
    EXPECT_EQ(r.error(), b.error);
  }
}

// The page's text is parsed once, with the nesting limit: a call nested
// deeper is refused like any text that is not JSON.
TEST(IpcMessage, ReadsThePageTextWithinTheNestingLimit) {
  const std::string token = "t0k";
  // Builds a call of the given depth: the call object is level 1, its args object is level 2, and
  // levels - 2 arrays follow. So call(256) has 254 arrays and is accepted, while call(257) is one
  // level too deep.
  auto call = [&](std::size_t levels) {
    // The call object, its args object, then arrays.
    return R"({"token":"t0k","cmd":"c","args":{"x":)" + std::string(levels - 2, '[') +
           std::string(levels - 2, ']') + "}}";
  };
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {call(256), ""},
      {call(257), "invalid call: JSON nested deeper than 256 levels"},
      {call(100000), "invalid call: JSON nested deeper than 256 levels"},
      {"{oops", "invalid call: not JSON"},
  };
  for (const auto& c : cases) {
    auto r = shell::parse_ipc_text(c.text.c_str(), token);
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.text.size();
  }
  // Null text is refused as not JSON rather than read.
  EXPECT_EQ(shell::parse_ipc_text(nullptr, token).error(), "invalid call: not JSON");
}

TEST(IpcRouting, CommandsOperationsAndRefusals) {
  // The context is built without an asset table because routing does not serve files.
  auto c = state::build_app_context();
  std::set<std::string> supported = {"window|show", "dialog|confirm"};
  struct Case {
    std::string cmd;
    RoutedCall::Kind kind;
    std::string name;
    std::string error;
  };
  // A name without "plugin:" is routed as a Command even when no such command exists. A "plugin:"
  // name is stripped of its prefix and is an Operation only if it is in `supported`. The two
  // refusal texts tell an operation that is not supported on Linux from one that is not allowed.
  // window|set_position is refused although window|show is supported, so the check is per
  // operation, not per plugin.
  for (const auto& k : std::vector<Case>{
           {"get_runtime_storage_paths", RoutedCall::Kind::Command, "get_runtime_storage_paths",
            ""},
           {"no_such_command", RoutedCall::Kind::Command, "no_such_command", ""},
           {"plugin:window|show", RoutedCall::Kind::Operation, "window|show", ""},
           {"plugin:dialog|confirm", RoutedCall::Kind::Operation, "dialog|confirm", ""},
           {"plugin:menu|popup", RoutedCall::Kind::Refused, "menu|popup",
            "shell operation not supported on Linux: menu|popup"},
           {"plugin:store|set", RoutedCall::Kind::Refused, "store|set",
            "shell operation not allowed: store|set"},
           {"plugin:window|set_position", RoutedCall::Kind::Refused, "window|set_position",
            "shell operation not allowed: window|set_position"},
           {"plugin:", RoutedCall::Kind::Refused, "", "shell operation not allowed: "},
       }) {
    auto r = shell::route_call(c, k.cmd, supported);
    EXPECT_EQ(r.kind, k.kind) << k.cmd;
    EXPECT_EQ(r.name, k.name) << k.cmd;
    EXPECT_EQ(r.error, k.error) << k.cmd;
  }
}

TEST(BridgeScript, EmbedsLabelTokenAndEventsAsJsonText) {
  // The label and token are written into the script as JSON string literals, so the quote inside
  // the label comes out escaped.
  std::string s = shell::bridge_script("ba\"dge</script>", "tok");
  EXPECT_NE(s.find(R"(const label = "ba\"dge</script>";)"), std::string::npos);
  EXPECT_NE(s.find(R"(const token = "tok";)"), std::string::npos);
  // The dispatch line calls __dispatch only if window.__QUILLOVOX__ exists, passing the event name
  // and the payload as JSON text.
  EXPECT_EQ(
      shell::dispatch_script("tray_navigate", json("history")),
      R"(window.__QUILLOVOX__ && window.__QUILLOVOX__.__dispatch("tray_navigate", "history");)");
  // Invalid UTF-8 in a payload is replaced, never a broken script.
  std::string d = shell::dispatch_script("e", json(std::string("\xff")));
  // The expected text is the replacement character, encoded in UTF-8, inside the JSON string.
  EXPECT_NE(d.find("\"\xef\xbf\xbd\""), std::string::npos);
}

}  // namespace
}  // namespace qv::test
