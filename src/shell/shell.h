// What the core sees of the window shell (the GTK desktop program or the
// headless driver). emit_*, post and request_exit may be called from any
// thread; window and tray operations run on the main thread (callers on
// other threads post them).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace qv::shell {

inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kBadgeWindow = "badge";

struct TrayMenuItem {
  std::string id;
  std::string label;
};

struct TraySpec {
  std::vector<TrayMenuItem> items;
  std::string tooltip;
  bool menu_on_left_click = false;
};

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
};

}  // namespace qv::shell
