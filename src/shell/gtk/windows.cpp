/*
 * Builds the desktop shell's GTK windows and turns their GTK and WebKit signals into window
 * events. Each window is a WebKit view that loads the application origin with a bridge script
 * injected. create_windows sets up one web context (in a temporary data folder when none is set)
 * and registers the scheme, then create_window makes each View, keeps it in views_ by label and
 * gives every handler a raw pointer to it. on_map and on_configure track position and size in
 * physical pixels, so only changes after mapping count as moves or resizes. on_destroy settles the
 * view's calls and frees it; navigation away from the origin is refused and handed to the system
 * opener where it applies.
 */
#include "core/log.h"
#include "core/tasks.h"
#include "platform/opener.h"
#include "shell/gtk/bridge_script.h"
#include "shell/gtk/engine.h"
#include "shell/gtk/gtk_shell_internal.h"

namespace qv::shell {

namespace {

// Opens a web address or an e-mail draft with the system's opener, off the main thread.
void open_in_browser(const std::string& uri) {
  // The address is captured by value because the task runs after the caller returns. The two
  // warnings are kept apart: the opener could not be run at all, or it ran and reported a failure
  // status.
  TaskRunner::global().spawn([uri] {
    auto r = platform::open_with_system(uri);
    if (!r) {
      log::warn(kShellLogTarget, "cannot open {}: {}", uri, r.error());
    } else if (!r->success()) {
      log::warn(kShellLogTarget, "opening {} failed: {}", uri, r->status_text());
    }
  });
}

}  // namespace

Result<void> GtkShell::create_windows(const state::AppContext& context) {
  // Only the address is kept, since the context outlives the shell; the tray code later reads the
  // identifier through it.
  context_ = &context;
  std::string data_dir = web_data_dir_;
  if (data_dir.empty()) {
    // No data folder: a private temporary one, removed at exit.
    gchar* tmp = g_dir_make_tmp("quillovox-webview-XXXXXX", nullptr);
    if (tmp == nullptr) return Err("cannot create a temporary web-data folder");
    data_dir = tmp;
    temporary_web_data_dir_ = tmp;
    // Both strings have copied the folder name by now, so the GLib buffer can be freed.
    g_free(tmp);
  }
  // The web context must exist before any window, because new_web_view builds every view on it.
  web_context_ = new_web_context(data_dir);
  register_scheme();

  for (const auto& w : context.windows) create_window(w);
  return Ok();
}

void GtkShell::create_window(const state::WindowConfig& config) {
  auto view = std::make_unique<View>();
  View* v = view.get();
  v->shell = this;
  v->label = config.label;
  // Ids only grow, so view_gone can name this view even if a later window reuses its label.
  v->id = next_view_id_++;

  v->content = webkit_user_content_manager_new();
  // The script is injected only into top-frame pages under this pattern, never into other origins
  // or subframes.
  const gchar* allowed[] = {"quillovox://*/*", nullptr};
  // Each window gets its own script, built from its label and token_.
  std::string script = bridge_script(config.label, token_);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
  webkit_user_content_manager_add_script(v->content, user_script);
  webkit_user_script_unref(user_script);
  // on_message receives each script message that expects a reply, with this View as its data.
  webkit_user_content_manager_register_script_message_handler_with_reply(v->content,
                                                                         kMessageHandler, nullptr);
  g_signal_connect(v->content, "script-message-with-reply-received::quillovox",
                   G_CALLBACK(&GtkShell::on_message), v);

  // Every window after the first is related to it, so one web process
  // serves them all instead of one each.
  WebKitWebView* related = views_.empty() ? nullptr : views_.begin()->second->web;
  v->web = new_web_view(web_context_, related, v->content);
  g_object_unref(v->content);  // the view holds it

  GtkWidget* window = new_view_window(config, v->web);
  v->window = window;

  // Every handler gets the raw View pointer owned by views_; on_destroy disconnects them by that
  // pointer before freeing it.
  g_signal_connect(window, "delete-event", G_CALLBACK(&GtkShell::on_delete), v);
  g_signal_connect(window, "destroy", G_CALLBACK(&GtkShell::on_destroy), v);
  g_signal_connect(window, "configure-event", G_CALLBACK(&GtkShell::on_configure), v);
  g_signal_connect(window, "map-event", G_CALLBACK(&GtkShell::on_map), v);
  g_signal_connect(window, "unmap-event", G_CALLBACK(&GtkShell::on_unmap), v);
  g_signal_connect(v->web, "button-press-event", G_CALLBACK(&GtkShell::on_press), v);
  g_signal_connect(v->web, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), v);
  g_signal_connect(v->web, "create", G_CALLBACK(&GtkShell::on_create), v);
  g_signal_connect(v->web, "web-process-terminated", G_CALLBACK(&GtkShell::on_web_process_gone), v);
  accept_drops(*v);

  std::string url = std::string(kAppOrigin) + config.url;
  webkit_web_view_load_uri(v->web, url.c_str());
  gtk_widget_show_all(window);
  // The View is stored only once all its signals are connected and loading has begun.
  views_[config.label] = std::move(view);
}

gboolean GtkShell::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* v = static_cast<View*>(data);
  WindowEvent event{WindowEvent::Kind::CloseRequested};
  v->shell->window_event(*v, event);
  // TRUE stops GTK from destroying the window, so a handler that sets prevent_close keeps it open.
  return event.prevent_close ? TRUE : FALSE;
}

void GtkShell::on_destroy(GtkWidget*, gpointer data) {
  auto* v = static_cast<View*>(data);
  GtkShell* self = v->shell;
  std::string label = v->label;
  WindowEvent event{WindowEvent::Kind::Destroyed};
  self->window_event(*v, event);
  // Calls still pending for this view are settled before its View is freed.
  self->calls_.view_gone(v->id, "window closed");
  auto it = self->views_.find(label);
  // Erases only when the map still holds this View, so a newer window with the same label is not
  // dropped.
  if (it != self->views_.end() && it->second.get() == v) {
    // Disconnecting by data means no later signal from the web view or the content manager reaches
    // the freed View.
    g_signal_handlers_disconnect_by_data(v->web, v);
    g_signal_handlers_disconnect_by_data(v->content, v);
    self->views_.erase(it);
  }
}

gboolean GtkShell::on_map(GtkWidget* widget, GdkEvent*, gpointer data) {
  // Where the window is when it appears is no move; changes from here are.
  auto* v = static_cast<View*>(data);
  // GTK reports logical units; multiplying by the scale factor gives physical pixels. At scale 2,
  // a position of (100, 50) is stored as (200, 100).
  int scale = gtk_widget_get_scale_factor(widget);
  gtk_window_get_position(GTK_WINDOW(widget), &v->x, &v->y);
  v->x *= scale;
  v->y *= scale;
  v->width = gtk_widget_get_allocated_width(widget) * scale;
  v->height = gtk_widget_get_allocated_height(widget) * scale;
  v->mapped = true;
  return FALSE;
}

gboolean GtkShell::on_unmap(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<View*>(data)->mapped = false;
  return FALSE;
}

gboolean GtkShell::on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
  auto* v = static_cast<View*>(data);
  int scale = gtk_widget_get_scale_factor(widget);
  int x = 0;
  int y = 0;
  gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
  x *= scale;
  y *= scale;
  int width = event->width * scale;
  int height = event->height * scale;
  // Before mapping, configure events only update the stored geometry, so the initial placement
  // emits nothing.
  if (!v->mapped) {
    v->x = x;
    v->y = y;
    v->width = width;
    v->height = height;
    return FALSE;
  }
  // Moves and resizes are checked separately: a configure that does both emits Moved first, then
  // Resized.
  if (x != v->x || y != v->y) {
    v->x = x;
    v->y = y;
    WindowEvent moved{WindowEvent::Kind::Moved, x, y};
    v->shell->window_event(*v, moved);
  }
  if (width != v->width || height != v->height) {
    v->width = width;
    v->height = height;
    WindowEvent resized{WindowEvent::Kind::Resized, width, height};
    v->shell->window_event(*v, resized);
  }
  return FALSE;
}

gboolean GtkShell::on_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* v = static_cast<View*>(data);
  // Only single presses are recorded; double and triple presses leave the last single press in
  // place.
  if (event->type == GDK_BUTTON_PRESS) {
    v->press_button = event->button;
    v->press_x = static_cast<int>(event->x_root);
    v->press_y = static_cast<int>(event->y_root);
    v->press_time = event->time;
  }
  // FALSE lets the page still receive the press.
  return FALSE;
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer) {
  // Only navigations and new-window requests are decided here.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: the default
  }
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(request);
  // rfind with position 0 is a prefix test. New-window requests never load in the view, even for
  // the application origin.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.rfind(kAppOrigin, 0) == 0) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Everything else leaves the application: web addresses and e-mail drafts
  // to the system, the rest nowhere.
  if (platform::opened_by_system(uri)) open_in_browser(uri);
  // The navigation is refused even when the system opener takes the address.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* GtkShell::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (platform::opened_by_system(uri)) open_in_browser(uri);
  // Returning null means WebKit makes no new view for the request.
  return nullptr;  // no window of our own
}

void GtkShell::on_web_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason,
                                   gpointer data) {
  auto* v = static_cast<View*>(data);
  log::warn(kShellLogTarget, "the page of window {} ended; reloading", v->label);
  // The ended page's calls are settled before it loads again.
  v->shell->calls_.view_gone(v->id, "window closed");
  webkit_web_view_reload(v->web);
}

}  // namespace qv::shell
