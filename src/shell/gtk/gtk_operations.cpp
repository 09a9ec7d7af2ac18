/*
 * Implements GtkShell's window and shell operations on the GTK side: the version, restart, window
 * facts, maximize, close, dialogs and the inspector. Each operation finds the view by its label.
 */
#include <fmt/format.h>

#include "shell/gtk/dialogs.h"
#include "shell/gtk/gtk_shell_internal.h"

namespace qv::shell {

// The WebKit library's version at run time, as major.minor.micro.
std::string GtkShell::shell_version() const {
  return fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                     webkit_get_micro_version());
}

void GtkShell::restart() {
  // The flag is set before the exit is requested; request_exit only posts work, so the main loop
  // ends after this returns.
  restart_ = true;
  request_exit(0);
}

WindowFacts GtkShell::window_facts(const std::string& label) {
  GtkWidget* widget = find(label)->window;
  GtkWindow* w = GTK_WINDOW(widget);
  GdkWindow* gw = gtk_widget_get_window(widget);
  // Before the window is realised there is no GdkWindow, and its state then reads as none of the
  // flags.
  GdkWindowState state = gw != nullptr ? gdk_window_get_state(gw) : GdkWindowState(0);
  WindowFacts f;
  f.scale = gtk_widget_get_scale_factor(widget);
  f.title = gtk_window_get_title(w) ? gtk_window_get_title(w) : "";
  f.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  f.minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  f.maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  f.focused = gtk_window_is_active(w) != FALSE;
  f.decorated = gtk_window_get_decorated(w) != FALSE;
  f.resizable = gtk_window_get_resizable(w) != FALSE;
  f.visible = gtk_widget_get_visible(widget) != FALSE;
  f.enabled = gtk_widget_get_sensitive(widget) != FALSE;
  f.always_on_top = (state & GDK_WINDOW_STATE_ABOVE) != 0;
  int inner_width = gtk_widget_get_allocated_width(widget);
  int inner_height = gtk_widget_get_allocated_height(widget);
  int outer_width = inner_width;
  int outer_height = inner_height;
  // Without a GdkWindow, the positions stay as WindowFacts starts them and the outer size equals
  // the allocated size.
  if (gw != nullptr) {
    gdk_window_get_origin(gw, &f.inner_x, &f.inner_y);
    gdk_window_get_root_origin(gw, &f.outer_x, &f.outer_y);
    GdkRectangle frame;
    gdk_window_get_frame_extents(gw, &frame);
    outer_width = frame.width;
    outer_height = frame.height;
  }
  // Values leave in device pixels: at scale 2, a 400 by 300 client area reports 800 by 600.
  f.inner_x *= f.scale;
  f.inner_y *= f.scale;
  f.outer_x *= f.scale;
  f.outer_y *= f.scale;
  f.inner_width = inner_width * f.scale;
  f.inner_height = inner_height * f.scale;
  f.outer_width = outer_width * f.scale;
  f.outer_height = outer_height * f.scale;
  return f;
}

void GtkShell::toggle_maximize(const std::string& label) {
  GtkWidget* widget = find(label)->window;
  GdkWindow* gw = gtk_widget_get_window(widget);
  GdkWindowState state = gw != nullptr ? gdk_window_get_state(gw) : GdkWindowState(0);
  if ((state & GDK_WINDOW_STATE_MAXIMIZED) != 0) {
    gtk_window_unmaximize(GTK_WINDOW(widget));
  } else {
    gtk_window_maximize(GTK_WINDOW(widget));
  }
}

void GtkShell::close_window(const std::string& label) {
  View* v = find(label);
  WindowEvent event{WindowEvent::Kind::CloseRequested};
  // The CloseRequested event goes through window_event first, which may set prevent_close to keep
  // the window open.
  window_event(*v, event);
  if (!event.prevent_close) gtk_widget_destroy(v->window);
}

void GtkShell::run_dialog(const std::string& caller, const std::string& op, const json& args,
                          CallReply reply) {
  // The caller's window is the dialog's parent.
  shell::run_dialog(GTK_WINDOW(find(caller)->window), op, args, std::move(reply));
}

void GtkShell::show_devtools(const std::string& caller) {
  webkit_web_inspector_show(webkit_web_view_get_inspector(find(caller)->web));
}

}  // namespace qv::shell
