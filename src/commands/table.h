// The command table: the names the interface calls, each synchronous (run
// on the main thread) or asynchronous (one task per call). Each module
// registers its own commands, one `add` per command carrying its name, its
// mode and its body; the table's names and modes are those registrations.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "commands/args.h"
#include "core/json.h"
#include "core/result.h"
#include "core/tasks.h"

// The table knows no module: bodies reach the application through this
// handle, declared above the table in the module order.
namespace qv::state {
class App;
}

namespace qv::commands {

enum class Mode { Sync, Async };

struct CommandInfo {
  const char* name;
  Mode mode;
};

struct Context {
  state::App& app;
};

using Answer = Result<ordered_json>;
using Body = std::function<Answer(Context&, const Args&)>;
// Answers the call; called exactly once, from any thread.
using Reply = std::function<void(Answer)>;
// Where an asynchronous command's calls run instead of a task each: handed
// each call's job on the dispatching thread, in the order of the calls,
// with the application as it is at the call. A job destroyed without
// running answers "panic: task dropped before answering".
using Runner = std::function<void(state::App&, std::function<void()>)>;

std::string not_found_text(const std::string& name);

class CommandTable {
 public:
  explicit CommandTable(TaskRunner& tasks = TaskRunner::global());

  // Registers one command. A name registered twice, a command without a
  // body or a synchronous one with a runner is a fault of the program: it
  // panics, so that the start fails.
  void add(const std::string& name, Mode mode, Body body, Runner runner = {});

  // The registered commands, in matching order (the order of registration).
  // Names are unique, so the first match is the only one.
  const std::vector<CommandInfo>& names() const { return order_; }

  // Runs a call. Returns false, answering nothing, when no command has this
  // name (the shell then answers with `not_found_text`).
  bool dispatch(state::App& app, const std::string& name, Payload payload, Reply reply);

 private:
  struct Command {
    Mode mode;
    Body body;
    Runner runner;
  };
  TaskRunner& tasks_;
  // Nodes stay in place, so `order_` may point at their names.
  std::map<std::string, Command, std::less<>> commands_;
  std::vector<CommandInfo> order_;
};

}  // namespace qv::commands
