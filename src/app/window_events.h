// The handlers of the status-bar icon, its menu and the windows: the main
// window is hidden rather than closed, and the badge remembers where the
// user dragged it. All run on the main thread and ignore every failure.
#pragma once

#include <string>

#include "shell/shell.h"
#include "state/app.h"

namespace qv::app {

// Shows and focuses the main window when it exists.
void show_main_window(state::App& app);
// Sends `tray_navigate` with `page` to the main window only.
void emit_tray_navigate(state::App& app, const std::string& page);
void on_tray_icon_event(state::App& app, const shell::TrayIconEvent& event);
void on_tray_menu_event(state::App& app, const std::string& id);
void on_window_event(state::App& app, const std::string& label, shell::WindowEvent& event);

// The status-bar menu and icon of the setup hook, wired to the handlers.
shell::TraySpec tray_spec(state::App& app);

}  // namespace qv::app
