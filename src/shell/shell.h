// What the core sees of the window shell (the GTK desktop program or the
// headless driver). emit_*, post and request_exit may be called from any
// thread; window and tray operations run on the main thread (callers on
// other threads post them).
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "commands/args.h"
#include "core/json.h"
#include "core/result.h"
#include "state/app_context.h"
#include "storage/storage_paths.h"

namespace qv::shell {

inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kBadgeWindow = "badge";

struct TrayMenuItem {
  std::string id;
  std::string label;
};

enum class MouseButton { Left, Right, Middle };

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;
};

struct TraySpec {
  std::vector<TrayMenuItem> items;
  std::string tooltip;
  bool menu_on_left_click = false;
  // Called on the main thread with the chosen item's id.
  std::function<void(const std::string& id)> on_menu;
  std::function<void(const TrayIconEvent&)> on_icon;
};

struct WindowEvent {
  enum class Kind { Moved, CloseRequested, Resized, Focused, Destroyed };
  Kind kind = Kind::Moved;
  // Moved: the new position in physical pixels. Resized: the new size.
  int x = 0;
  int y = 0;
  // CloseRequested: set by the handler to keep the window.
  bool prevent_close = false;
};

// Called on the main thread for every event of every window.
using WindowEventHandler = std::function<void(const std::string& label, WindowEvent& event)>;

class Shell {
 public:
  virtual ~Shell() = default;

  // Events to every window, or to the window with `label`.
  virtual void emit_all(const std::string& event, const json& payload) = 0;
  virtual void emit_to(const std::string& label, const std::string& event, const json& payload) = 0;
  // Runs `fn` on the main thread.
  virtual void post(std::function<void()> fn) = 0;
  // Ends the event loop; the process exits with `code`.
  virtual void request_exit(int code) = 0;

  virtual bool window_exists(const std::string& label) = 0;
  virtual Result<void> show_window(const std::string& label) = 0;
  virtual Result<void> hide_window(const std::string& label) = 0;
  virtual Result<void> focus_window(const std::string& label) = 0;
  virtual Result<void> set_window_position(const std::string& label, int x, int y) = 0;
  virtual Result<void> start_window_drag(const std::string& label) = 0;

  virtual Result<void> create_tray(const TraySpec& spec) = 0;

  // Installs the handler of window events (replacing the previous one).
  virtual void set_window_event_handler(WindowEventHandler handler) = 0;
};

// Runs one command call: returns false when no command has the name.
// The reply is the command table's (called exactly once, from any thread).
using CallReply = std::function<void(Result<ordered_json>)>;
using CallHandler =
    std::function<bool(const std::string& name, commands::Payload payload, CallReply reply)>;

// A shell as the start-up sees it: its windows come from the context, then
// it runs the event loop until an exit is requested.
class Host : public Shell {
 public:
  // Creates the windows of `context` (which outlives the shell) and serves
  // its interface files.
  virtual Result<void> create_windows(const state::AppContext& context) = 0;
  // Called when a second launch hands over to this instance.
  virtual void set_second_launch_handler(std::function<void()> handler) { (void)handler; }
  // Runs the event loop; returns the exit status.
  virtual int run(CallHandler handler) = 0;
  // Whether the interface asked for a restart rather than an exit.
  virtual bool restart_requested() const { return false; }
};

enum class ShellKind { Desktop, Headless };

// What a program's `main` chooses: its shell and the interface files it
// embeds (none for the headless program).
struct ShellFactory {
  ShellKind kind = ShellKind::Headless;
  std::span<const state::EmbeddedFile> assets;
  // The first thing the start builds: the shell. Returns null when
  // another running instance took over this launch (the process then ends
  // with status 0); an error stops the start.
  std::function<Result<std::unique_ptr<Host>>(const storage::RuntimeStoragePaths&)> make;
};

}  // namespace qv::shell
