/*
 * Connects the tray menu, tray icon and window events to the main and badge windows. Menu items
 * show the main window and may send it a tray_navigate event naming a page, and a left
 * double-click on the icon shows it. A close request hides the main window instead of closing it,
 * and a badge move writes the new position to the settings store and saves it. tray_spec builds
 * the menu whose item ids on_tray_menu_event matches.
 */
#include "app/window_events.h"

#include "settings/keys.h"

namespace qv::app {

void show_main_window(state::App& app) {
  auto& shell = app.shell();
  if (!shell.window_exists(shell::kMainWindow)) return;
  (void)shell.show_window(shell::kMainWindow);
  (void)shell.focus_window(shell::kMainWindow);
}

void emit_tray_navigate(state::App& app, const std::string& page) {
  if (!app.shell().window_exists(shell::kMainWindow)) return;
  app.emit_to(shell::kMainWindow, "tray_navigate", json(page));
}

void on_tray_icon_event(state::App& app, const shell::TrayIconEvent& event) {
  if (event.kind == shell::TrayIconEvent::Kind::DoubleClick &&
      event.button == shell::MouseButton::Left) {
    show_main_window(app);
  }
}

void on_tray_menu_event(state::App& app, const std::string& id) {
  if (id == "tray_open") {
    show_main_window(app);
  } else if (id == "tray_settings") {
    show_main_window(app);
    emit_tray_navigate(app, "settings");
  } else if (id == "tray_history") {
    show_main_window(app);
    emit_tray_navigate(app, "history");
  } else if (id == "tray_quit") {
    // Asks the shell to exit with code 0 rather than ending the process here.
    app.shell().request_exit(0);
  }
}

void on_window_event(state::App& app, const std::string& label, shell::WindowEvent& event) {
  using Kind = shell::WindowEvent::Kind;
  if (event.kind == Kind::Moved && label == shell::kBadgeWindow) {
    auto store = app.store();
    // Without a settings store the badge position is simply not remembered.
    if (!store) return;
    (*store)->set(settings::keys::kBadgePositionX, event.x);
    (*store)->set(settings::keys::kBadgePositionY, event.y);
    (void)(*store)->save();
  } else if (event.kind == Kind::CloseRequested && label == shell::kMainWindow) {
    // prevent_close keeps the window alive so show_main_window can bring it back later; the hide
    // does the visible part.
    event.prevent_close = true;
    (void)app.shell().hide_window(shell::kMainWindow);
  }
}

shell::TraySpec tray_spec(state::App& app) {
  shell::TraySpec tray;
  tray.items = {{"tray_open", "Ouvrir"},
                {"tray_settings", "Parametres"},
                {"tray_history", "Historique"},
                {"tray_quit", "Quitter"}};
  tray.tooltip = "Quillovox";
  tray.menu_on_left_click = false;
  // Both lambdas hold app by reference, so app must outlive the tray built from this spec.
  tray.on_menu = [&app](const std::string& id) { on_tray_menu_event(app, id); };
  tray.on_icon = [&app](const shell::TrayIconEvent& e) { on_tray_icon_event(app, e); };
  return tray;
}

}  // namespace qv::app
