// The command table: 89 names matched in a fixed order, each synchronous
// (run on the main thread) or asynchronous (one task per call). Bodies are
// registered by the module that owns them; a command whose body is not built
// answers "not implemented: {name}".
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

// The 89 commands, in matching order.
const std::vector<CommandInfo>& command_names();

struct Context {
  state::App& app;
};

using Answer = Result<ordered_json>;
using Body = std::function<Answer(Context&, const Args&)>;
// Answers the call; called exactly once, from any thread.
using Reply = std::function<void(Answer)>;

std::string not_found_text(const std::string& name);

class CommandTable {
 public:
  explicit CommandTable(TaskRunner& tasks = TaskRunner::global());

  // Installs the body of a command of the table (unknown names are a bug).
  void set_body(const std::string& name, Body body);

  // Runs a call. Returns false, answering nothing, when no command has this
  // name (the shell then answers with `not_found_text`).
  bool dispatch(state::App& app, const std::string& name, Payload payload, Reply reply);

 private:
  TaskRunner& tasks_;
  std::map<std::string, Body> bodies_;
};

}  // namespace qv::commands
