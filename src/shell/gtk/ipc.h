// The page-to-core bridge without its GTK half: reading a message from a
// page, routing it to a command or a shell operation, and keeping the calls
// that wait for their answer so that each is answered exactly once.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "commands/args.h"
#include "core/json.h"
#include "core/result.h"
#include "shell/shell.h"
#include "state/app_context.h"

namespace qv::shell {

struct IpcMessage {
  std::string cmd;
  commands::Payload payload;
};

// A page's call: {"token", "cmd", "args"} or {"token", "cmd", "bytes": true}.
// A wrong token means the message did not come from our bridge script.
Result<IpcMessage> parse_ipc_message(const json& message, const std::string& token);
// The same from the page's JSON text (null when the page sent none): text
// that is not JSON, or nested deeper than the limit, is "invalid call: …".
Result<IpcMessage> parse_ipc_text(const char* text, const std::string& token);

struct RoutedCall {
  enum class Kind { Command, Operation, Refused };
  Kind kind = Kind::Command;
  std::string name;   // the command or the operation ("window|show")
  std::string error;  // Refused
};

// Commands go to the command table; "plugin:family|op" names a shell
// operation, which must be in the context's allow-list and one this shell
// performs.
RoutedCall route_call(const state::AppContext& context, const std::string& cmd,
                      const std::set<std::string>& supported);

// Work handed to the main loop from any thread. The hand-off goes through
// our own lock (GLib's is invisible to the thread checker), and work still
// queued when the shell closes the queue is dropped, never run on a shell
// that is gone. Shared: a late poster may keep it past the shell.
class PostedQueue {
 public:
  using Wake = std::function<void(std::shared_ptr<PostedQueue>)>;
  // `wake` asks the main loop to call run_pending once; it is called only
  // when no such request is outstanding.
  explicit PostedQueue(Wake wake) : wake_(std::move(wake)) {}
  // Any thread. Dropped once closed.
  static void post(const std::shared_ptr<PostedQueue>& queue, std::function<void()> fn);
  // Main thread: runs what was queued before the call, in order.
  void run_pending();
  // Main thread: drops what is queued and every later post.
  void close();

 private:
  bool closed();

  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool woken_ = false;
  bool closed_ = false;
  Wake wake_;
};

class IpcCalls {
 public:
  using Post = std::function<void(std::function<void()>)>;
  // Main thread; called exactly once per call id.
  using Deliver = std::function<void(std::uint64_t id, Result<ordered_json> answer)>;

  IpcCalls(Post post, Deliver deliver);

  // Main thread. Opens a call of `view` and hands `run` its reply, which may
  // be called from any thread; dropping it unanswered answers an error.
  std::uint64_t start(int view, const std::function<void(CallReply)>& run);
  // Main thread: answers the open calls of `view` with `why`.
  void view_gone(int view, const std::string& why);
  std::size_t open_calls() const;

 private:
  struct State {
    std::mutex mutex;
    std::map<std::uint64_t, int> open;  // id -> view
    std::uint64_t next_id = 1;
  };
  void finish(std::uint64_t id, Result<ordered_json> answer);

  Post post_;
  Deliver deliver_;
  std::shared_ptr<State> state_;
};

}  // namespace qv::shell
