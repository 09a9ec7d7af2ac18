/*
 * Checks and routes the page's messages, and carries each call's answer back to the main thread.
 * PostedQueue moves work from any thread into the main loop under its own mutex. It asks the loop
 * to wake only once per batch and drops work once it is closed. IpcCalls gives each call an id
 * tied to its view and wraps the reply so that it answers once. It posts the answer through the
 * Post function and delivers it unless view_gone has already answered that id. Replies reach the
 * shared State only through a weak_ptr, so an answer that arrives after IpcCalls is gone is
 * dropped.
 */
#include "shell/gtk/ipc.h"

#include <atomic>
#include <utility>
#include <vector>

namespace qv::shell {

// The checks run in order: an object, then the token, then a non-empty cmd. A "bytes": true flag
// wins over "args": {"token": t, "cmd": "x", "bytes": true, "args": [1]} gives a bytes payload and
// ignores the args. A missing or null "args" leaves the payload value at its default.
Result<IpcMessage> parse_ipc_message(const json& message, const std::string& token) {
  if (!message.is_object()) return Err("invalid call: not an object");
  auto t = message.find("token");
  // A missing or non-string token is refused with the same message as a wrong one.
  if (t == message.end() || !t->is_string() || t->get<std::string>() != token) {
    return Err("invalid call: not from the application's bridge");
  }
  auto c = message.find("cmd");
  if (c == message.end() || !c->is_string() || c->get<std::string>().empty()) {
    return Err("invalid call: \"cmd\" must be a command name");
  }
  IpcMessage out;
  out.cmd = c->get<std::string>();
  // Only a boolean true counts, so "bytes": 1 or "bytes": false falls through to the "args"
  // branch.
  if (auto b = message.find("bytes"); b != message.end() && b->is_boolean() && b->get<bool>()) {
    out.payload.bytes = true;
  } else if (auto a = message.find("args"); a != message.end() && !a->is_null()) {
    out.payload.value = *a;
  }
  return out;
}

Result<IpcMessage> parse_ipc_text(const char* text, const std::string& token) {
  if (text == nullptr) return Err("invalid call: not JSON");
  auto parsed = parse_json_text(text);
  if (!parsed) {
    // The depth-limit error is the only one reported by name; every other parse failure reads "not
    // JSON".
    return Err(std::string("invalid call: ") +
               (parsed.error() == kJsonTooDeep ? kJsonTooDeep : "not JSON"));
  }
  return parse_ipc_message(*parsed, token);
}

RoutedCall route_call(const state::AppContext& context, const std::string& cmd,
                      const std::set<std::string>& supported) {
  static const std::string prefix = "plugin:";
  // rfind(prefix, 0) tests for a prefix. "open_file" goes to the command table unchanged, while
  // "plugin:window|show" becomes the operation "window|show".
  if (cmd.rfind(prefix, 0) != 0) return {RoutedCall::Kind::Command, cmd, ""};
  std::string op = cmd.substr(prefix.size());
  // The allow-list is checked first, so an operation that is both disallowed and unsupported is
  // reported as "not allowed".
  if (!context.operation_allowed(op)) {
    return {RoutedCall::Kind::Refused, op, "shell operation not allowed: " + op};
  }
  if (supported.count(op) == 0) {
    return {RoutedCall::Kind::Refused, op, "shell operation not supported on Linux: " + op};
  }
  return {RoutedCall::Kind::Operation, op, ""};
}

// Only the first post after a run_pending calls wake_. woken_ stays true until run_pending clears
// it, so many posts in a row cost one wake-up.
void PostedQueue::post(const std::shared_ptr<PostedQueue>& queue, std::function<void()> fn) {
  std::unique_lock<std::mutex> lock(queue->mutex_);
  if (queue->closed_) {
    lock.unlock();  // dropping the work may post again
    return;
  }
  queue->queue_.push_back(std::move(fn));
  if (std::exchange(queue->woken_, true)) return;
  // wake_ runs outside the lock, so it can take the queue's mutex itself without deadlocking.
  lock.unlock();
  queue->wake_(queue);
}

void PostedQueue::run_pending() {
  std::deque<std::function<void()>> now;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // woken_ is cleared before the swap. A post made while this batch runs therefore asks for a
    // new wake-up and waits for that next call instead of running now.
    woken_ = false;
    now.swap(queue_);
  }
  for (auto& fn : now) {
    // The check runs before each item, so a close made by an earlier item stops the rest.
    if (closed()) return;  // the work left is dropped with `now`
    fn();
  }
}

bool PostedQueue::closed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

void PostedQueue::close() {
  std::deque<std::function<void()>> dropped;
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  dropped.swap(queue_);
  // `dropped` goes after the lock: its work may post again.
}

IpcCalls::IpcCalls(Post post, Deliver deliver)
    : post_(std::move(post)), deliver_(std::move(deliver)), state_(std::make_shared<State>()) {}

// Ids start at 1 and increase. The id is registered as open before `run` is called, so even a
// reply given inside `run` finds it open when finish runs later on the main loop.
std::uint64_t IpcCalls::start(int view, const std::function<void(CallReply)>& run) {
  std::uint64_t id;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    id = state_->next_id++;
    state_->open[id] = view;
  }
  // Shared by every copy of the reply: answers once, and answers an error
  // when the last copy goes away unused.
  struct Once {
    IpcCalls* calls;
    Post post;
    std::weak_ptr<State> state;
    std::uint64_t id;
    std::atomic<bool> answered{false};
    void answer(Result<ordered_json> a) {
      // exchange lets the first answer win; later answers and the destructor's error are ignored.
      if (answered.exchange(true)) return;
      auto live = state.lock();
      // Once the IpcCalls state is gone, nothing is posted at all.
      if (!live) return;
      auto* self = calls;
      auto call_id = id;
      std::weak_ptr<State> weak = live;
      // The posted work checks the state again because IpcCalls may be destroyed between the post
      // and its run. `self` is used only while the state is still alive.
      post([self, weak, call_id, a = std::move(a)]() mutable {
        if (weak.lock()) self->finish(call_id, std::move(a));
      });
    }
    // This runs when the last copy of the reply is dropped; if no copy answered, the call gets an
    // error.
    ~Once() {
      if (!answered.load()) answer(Err("call dropped without an answer"));
    }
  };
  auto once = std::make_shared<Once>();
  once->calls = this;
  once->post = post_;
  once->state = state_;
  once->id = id;
  run([once](Result<ordered_json> a) { once->answer(std::move(a)); });
  return id;
}

void IpcCalls::finish(std::uint64_t id, Result<ordered_json> answer) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // An erase that removes nothing means view_gone already answered this id. This keeps deliver_
    // at one call per id.
    if (state_->open.erase(id) == 0) return;  // its view went away
  }
  deliver_(id, std::move(answer));
}

void IpcCalls::view_gone(int view, const std::string& why) {
  std::vector<std::uint64_t> ids;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    for (auto it = state_->open.begin(); it != state_->open.end();) {
      if (it->second == view) {
        ids.push_back(it->first);
        it = state_->open.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The ids are collected under the lock and delivered after it is released, so deliver_ never
  // runs with the mutex held.
  for (auto id : ids) deliver_(id, Err(why));
}

std::size_t IpcCalls::open_calls() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->open.size();
}

}  // namespace qv::shell
