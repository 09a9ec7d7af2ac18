// The shell operations the page calls as "plugin:family|operation". Each
// one the desktop shell performs is one row of `operation_table`, its name
// beside the handler that answers it; each one the interface may call but
// the shell does not perform on Linux is a name of
// `operations_not_on_linux`. The allow-list of the application context is
// these two, so a row permits its operation. A name outside the allow-list
// never reaches the table (see the shell's `route_call`). The handlers see
// the desktop shell only through `OperationHost`, so they run without GTK.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "shell/shell.h"
#include "state/app_context.h"

namespace qv::state {

// What a window looks like now, in physical pixels.
struct WindowFacts {
  int scale = 1;
  std::string title;
  bool fullscreen = false;
  bool minimized = false;
  bool maximized = false;
  bool focused = false;
  bool decorated = false;
  bool resizable = false;
  bool visible = false;
  bool enabled = false;
  bool always_on_top = false;
  int inner_x = 0;
  int inner_y = 0;
  int outer_x = 0;
  int outer_y = 0;
  int inner_width = 0;
  int inner_height = 0;
  int outer_width = 0;
  int outer_height = 0;
};

// The desktop shell as the operations see it. Main thread; every label
// passed names an existing window.
class OperationHost {
 public:
  virtual ~OperationHost() = default;

  virtual shell::Shell& shell() = 0;
  virtual const AppContext& context() const = 0;
  // The web engine's version, "major.minor.micro".
  virtual std::string shell_version() const = 0;
  // Ends the event loop asking for a restart.
  virtual void restart() = 0;

  virtual WindowFacts window_facts(const std::string& label) = 0;
  virtual void toggle_maximize(const std::string& label) = 0;
  // As the window manager's close: the window-event handler may keep it.
  virtual void close_window(const std::string& label) = 0;
  // `op` is one of the dialog family; answers when the user closes it.
  virtual void run_dialog(const std::string& caller, const std::string& op, const json& args,
                          shell::CallReply reply) = 0;
  virtual void show_devtools(const std::string& caller) = 0;
};

// One call of an operation from the page of window `caller`.
struct OperationCall {
  OperationHost& host;
  const std::string& caller;
  const std::string& op;
  const json& args;
  shell::CallReply reply;
};

struct Operation {
  std::string_view name;
  std::function<void(OperationCall&)> answer;
};

// Every operation the desktop shell performs.
const std::vector<Operation>& operation_table();
// The names of the table, for `route_call`.
const std::set<std::string>& supported_operations();
// The operations the interface may call that the desktop shell does not
// perform on Linux: a call is refused as not supported.
const std::vector<std::string_view>& operations_not_on_linux();

// Answers `op` through its handler (exactly once, possibly later).
void perform_operation(OperationHost& host, const std::string& caller, const std::string& op,
                       const json& args, shell::CallReply reply);

}  // namespace qv::state
