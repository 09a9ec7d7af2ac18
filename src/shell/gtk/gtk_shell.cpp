#include "shell/gtk/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>

#include "commands/table.h"
#include "core/log.h"
#include "core/tasks.h"
#include "core/uuid.h"
#include "platform/opener.h"
#include "qv/build_config.h"
#include "shell/gtk/assets.h"
#include "shell/gtk/bridge_script.h"
#include "shell/gtk/dialogs.h"
#include "shell/gtk/ipc.h"
#include "shell/gtk/single_instance.h"

// Last: Xlib's macros (None, Status...) clash with ordinary names.
#include <gdk/gdkx.h>

namespace qv::shell {

namespace {

constexpr const char* kTarget = "app_lib::shell";
constexpr const char* kAppOrigin = "quillovox://localhost/";
constexpr const char* kFileDropEvent = "quillovox://file-drop";

// Runs a posted function once on the main loop.
gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
void delete_posted(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

std::string build_identifier() {
  return build::kAppIdentifier;
}

// Opens a web address or an e-mail draft with the system's opener, off the main thread.
void open_in_browser(const std::string& uri) {
  TaskRunner::global().spawn([uri] {
    auto r = platform::open_with_system(uri);
    if (!r) {
      log::warn(kTarget, "cannot open {}: {}", uri, r.error());
    } else if (!r->success()) {
      log::warn(kTarget, "opening {} failed: {}", uri, r->status_text());
    }
  });
}

struct PendingReply {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  std::string label;
  std::string cmd;
};

class GtkShell;

struct View {
  GtkShell* shell = nullptr;
  std::string label;
  int id = 0;
  GtkWidget* window = nullptr;
  WebKitWebView* web = nullptr;
  WebKitUserContentManager* content = nullptr;
  // The last pointer press, for window drags started by the page.
  guint press_button = 0;
  int press_x = 0;
  int press_y = 0;
  guint32 press_time = 0;
  // Position tracking: moves are reported once the window is on screen.
  bool mapped = false;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  // The file list of the drag in progress.
  GdkDragContext* drag = nullptr;
  std::vector<std::string> drag_paths;
  bool dropping = false;
};

class GtkShell final : public Host {
 public:
  GtkShell(std::unique_ptr<SingleInstance> instance, std::string web_data_dir,
           std::string runtime_dir)
      : instance_(std::move(instance)),
        web_data_dir_(std::move(web_data_dir)),
        runtime_dir_(std::move(runtime_dir)),
        token_(uuid_v4()),
        calls_([this](std::function<void()> fn) { post(std::move(fn)); },
               [this](std::uint64_t id, Result<ordered_json> answer) {
                 deliver(id, std::move(answer));
               }) {
    if (instance_) {
      instance_watch_ = g_unix_fd_add(instance_->fd(), G_IO_IN, &GtkShell::on_launch, this);
    }
  }

  ~GtkShell() override {
    if (instance_watch_ != 0) g_source_remove(instance_watch_);
    for (auto& [label, view] : views_) {
      calls_.view_gone(view->id, "window closed");
      g_signal_handlers_disconnect_by_data(view->window, view.get());
      g_signal_handlers_disconnect_by_data(view->web, view.get());
      g_signal_handlers_disconnect_by_data(view->content, view.get());
      gtk_widget_destroy(view->window);
    }
    views_.clear();
    if (indicator_ != nullptr) g_object_unref(indicator_);
    if (web_context_ != nullptr) g_object_unref(web_context_);
    if (!web_data_is_temporary_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(web_data_is_temporary_, ec);
    }
  }

  // ---- Shell -------------------------------------------------------------

  void emit_all(const std::string& event, const json& payload) override {
    std::string script = dispatch_script(event, payload);
    post([this, script] {
      for (auto& [_, view] : views_) evaluate(*view, script);
    });
  }

  void emit_to(const std::string& label, const std::string& event, const json& payload) override {
    std::string script = dispatch_script(event, payload);
    post([this, label, script] {
      if (View* v = find(label)) evaluate(*v, script);
    });
  }

  void post(std::function<void()> fn) override {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)),
                    delete_posted);
  }

  void request_exit(int code) override {
    post([this, code] {
      if (!exit_code_) exit_code_ = code;
      if (gtk_main_level() > 0) gtk_main_quit();
    });
  }

  bool window_exists(const std::string& label) override { return find(label) != nullptr; }

  Result<void> show_window(const std::string& label) override {
    View* v = find(label);
    if (v == nullptr) return no_window(label);
    gtk_widget_show(v->window);
    return Ok();
  }

  Result<void> hide_window(const std::string& label) override {
    View* v = find(label);
    if (v == nullptr) return no_window(label);
    gtk_widget_hide(v->window);
    return Ok();
  }

  Result<void> focus_window(const std::string& label) override {
    View* v = find(label);
    if (v == nullptr) return no_window(label);
    // A timestamp from the X server lets the window manager grant the focus.
    GdkWindow* gw = gtk_widget_get_window(v->window);
    guint32 time = gw != nullptr ? gdk_x11_get_server_time(gw) : GDK_CURRENT_TIME;
    gtk_window_present_with_time(GTK_WINDOW(v->window), time);
    return Ok();
  }

  Result<void> set_window_position(const std::string& label, int x, int y) override {
    View* v = find(label);
    if (v == nullptr) return no_window(label);
    int scale = gtk_widget_get_scale_factor(v->window);
    gtk_window_move(GTK_WINDOW(v->window), x / scale, y / scale);
    return Ok();
  }

  Result<void> start_window_drag(const std::string& label) override {
    View* v = find(label);
    if (v == nullptr) return no_window(label);
    if (v->press_button == 0) return Err("no pointer press to drag from");
    gtk_window_begin_move_drag(GTK_WINDOW(v->window), static_cast<gint>(v->press_button),
                               v->press_x, v->press_y, v->press_time);
    return Ok();
  }

  Result<void> create_tray(const TraySpec& spec) override;

  void set_window_event_handler(WindowEventHandler handler) override {
    window_events_ = std::move(handler);
  }

  // ---- Host --------------------------------------------------------------

  Result<void> create_windows(const state::AppContext& context) override;

  void set_second_launch_handler(std::function<void()> handler) override {
    second_launch_ = std::move(handler);
  }

  int run(CallHandler handler) override {
    handler_ = std::move(handler);
    if (!exit_code_) gtk_main();
    return exit_code_.value_or(0);
  }

  bool restart_requested() const override { return restart_; }

 private:
  static Error no_window(const std::string& label) { return Err("window not found: " + label); }

  View* find(const std::string& label) {
    auto it = views_.find(label);
    return it == views_.end() ? nullptr : it->second.get();
  }

  void evaluate(View& v, const std::string& script) {
    webkit_web_view_evaluate_javascript(v.web, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }

  void window_event(View& v, WindowEvent& event) {
    if (window_events_) window_events_(v.label, event);
  }

  // ---- single instance ---------------------------------------------------

  static gboolean on_launch(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (self->instance_->accept_launch() && self->second_launch_) self->second_launch_();
    return G_SOURCE_CONTINUE;
  }

  // ---- windows -----------------------------------------------------------

  void create_window(const state::WindowConfig& config);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data);
  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean on_unmap(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data);
  static void on_web_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data);
  static void on_drag_data(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data,
                           guint, guint, gpointer user);
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint,
                               gpointer user);
  void deliver_drop(View& v);

  // ---- the interface's files --------------------------------------------

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);

  // ---- bridge ------------------------------------------------------------

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer data);
  void deliver(std::uint64_t id, Result<ordered_json> answer);
  void perform(View& caller, const std::string& op, const json& args, CallReply reply);
  std::set<std::string> supported_operations() const;
  Result<ordered_json> window_query(View& target, const std::string& op);

  std::unique_ptr<SingleInstance> instance_;
  guint instance_watch_ = 0;
  std::string web_data_dir_;
  std::string web_data_is_temporary_;
  std::string runtime_dir_;
  std::string token_;
  const state::AppContext* context_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  std::map<std::string, std::unique_ptr<View>> views_;
  int next_view_id_ = 1;
  IpcCalls calls_;
  std::map<std::uint64_t, PendingReply> replies_;
  CallHandler handler_;
  WindowEventHandler window_events_;
  std::function<void()> second_launch_;
  AppIndicator* indicator_ = nullptr;
  TraySpec tray_;
  std::optional<int> exit_code_;
  bool restart_ = false;
};

// ---- windows ---------------------------------------------------------------

Result<void> GtkShell::create_windows(const state::AppContext& context) {
  context_ = &context;
  std::string data_dir = web_data_dir_;
  if (data_dir.empty()) {
    // No data folder: a private temporary one, removed at exit.
    gchar* tmp = g_dir_make_tmp("quillovox-webview-XXXXXX", nullptr);
    if (tmp == nullptr) return Err("cannot create a temporary web-data folder");
    data_dir = tmp;
    web_data_is_temporary_ = tmp;
    g_free(tmp);
  }
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory",
      (data_dir + "/cache").c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(web_context_, state::kAppScheme,
                                         &GtkShell::on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, state::kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, state::kAppScheme);

  for (const auto& w : context.windows) create_window(w);
  return Ok();
}

void GtkShell::create_window(const state::WindowConfig& config) {
  auto view = std::make_unique<View>();
  View* v = view.get();
  v->shell = this;
  v->label = config.label;
  v->id = next_view_id_++;

  v->content = webkit_user_content_manager_new();
  const gchar* allowed[] = {"quillovox://*/*", nullptr};
  std::string script = bridge_script(config.label, token_);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
  webkit_user_content_manager_add_script(v->content, user_script);
  webkit_user_script_unref(user_script);
  webkit_user_content_manager_register_script_message_handler_with_reply(v->content,
                                                                         kMessageHandler, nullptr);
  g_signal_connect(v->content, "script-message-with-reply-received::quillovox",
                   G_CALLBACK(&GtkShell::on_message), v);

  v->web = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                        "user-content-manager", v->content, nullptr));
  g_object_unref(v->content);  // the view holds it
  WebKitSettings* settings = webkit_web_view_get_settings(v->web);
#ifdef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  v->window = window;
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_role(GTK_WINDOW(window), config.label.c_str());
  gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
  gtk_window_set_keep_above(GTK_WINDOW(window), config.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), config.skip_taskbar);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window), config.skip_taskbar);
  if (config.resizable) {
    gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  } else {
    gtk_widget_set_size_request(GTK_WIDGET(v->web), config.width, config.height);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  }
  if (config.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, rgba);
    gtk_widget_set_app_paintable(window, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(v->web, &clear);
  }
  if (config.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));
  // The badge has no shadow: undecorated X11 windows get none from the
  // window manager, and GTK draws none without client-side decorations.
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(v->web));

  g_signal_connect(window, "delete-event", G_CALLBACK(&GtkShell::on_delete), v);
  g_signal_connect(window, "destroy", G_CALLBACK(&GtkShell::on_destroy), v);
  g_signal_connect(window, "configure-event", G_CALLBACK(&GtkShell::on_configure), v);
  g_signal_connect(window, "map-event", G_CALLBACK(&GtkShell::on_map), v);
  g_signal_connect(window, "unmap-event", G_CALLBACK(&GtkShell::on_unmap), v);
  g_signal_connect(v->web, "button-press-event", G_CALLBACK(&GtkShell::on_press), v);
  g_signal_connect(v->web, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), v);
  g_signal_connect(v->web, "create", G_CALLBACK(&GtkShell::on_create), v);
  g_signal_connect(v->web, "web-process-terminated", G_CALLBACK(&GtkShell::on_web_process_gone), v);
  g_signal_connect(v->web, "drag-data-received", G_CALLBACK(&GtkShell::on_drag_data), v);
  g_signal_connect(v->web, "drag-drop", G_CALLBACK(&GtkShell::on_drag_drop), v);

  std::string url = std::string(kAppOrigin) + config.url;
  webkit_web_view_load_uri(v->web, url.c_str());
  gtk_widget_show_all(window);
  views_[config.label] = std::move(view);
}

gboolean GtkShell::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* v = static_cast<View*>(data);
  WindowEvent event{WindowEvent::Kind::CloseRequested};
  v->shell->window_event(*v, event);
  return event.prevent_close ? TRUE : FALSE;
}

void GtkShell::on_destroy(GtkWidget*, gpointer data) {
  auto* v = static_cast<View*>(data);
  GtkShell* self = v->shell;
  std::string label = v->label;
  WindowEvent event{WindowEvent::Kind::Destroyed};
  self->window_event(*v, event);
  self->calls_.view_gone(v->id, "window closed");
  auto it = self->views_.find(label);
  if (it != self->views_.end() && it->second.get() == v) {
    g_signal_handlers_disconnect_by_data(v->web, v);
    g_signal_handlers_disconnect_by_data(v->content, v);
    self->views_.erase(it);
  }
}

gboolean GtkShell::on_map(GtkWidget* widget, GdkEvent*, gpointer data) {
  // Where the window is when it appears is no move; changes from here are.
  auto* v = static_cast<View*>(data);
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
  if (!v->mapped) {
    v->x = x;
    v->y = y;
    v->width = width;
    v->height = height;
    return FALSE;
  }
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
  if (event->type == GDK_BUTTON_PRESS) {
    v->press_button = event->button;
    v->press_x = static_cast<int>(event->x_root);
    v->press_y = static_cast<int>(event->y_root);
    v->press_time = event->time;
  }
  return FALSE;
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: the default
  }
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(request);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.rfind(kAppOrigin, 0) == 0) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Everything else leaves the application: web addresses and e-mail drafts
  // to the system, the rest nowhere.
  if (platform::opened_by_system(uri)) open_in_browser(uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* GtkShell::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (platform::opened_by_system(uri)) open_in_browser(uri);
  return nullptr;  // no window of our own
}

void GtkShell::on_web_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason,
                                   gpointer data) {
  auto* v = static_cast<View*>(data);
  log::warn(kTarget, "the page of window {} ended; reloading", v->label);
  v->shell->calls_.view_gone(v->id, "window closed");
  webkit_web_view_reload(v->web);
}

void GtkShell::on_drag_data(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data,
                            guint, guint, gpointer user) {
  auto* v = static_cast<View*>(user);
  gchar** uris = gtk_selection_data_get_uris(data);
  if (uris == nullptr) return;
  std::vector<std::string> paths;
  for (gchar** u = uris; *u != nullptr; ++u) {
    if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
      paths.emplace_back(path);
      g_free(path);
    }
  }
  g_strfreev(uris);
  v->drag = context;
  v->drag_paths = std::move(paths);
  if (v->dropping) v->shell->deliver_drop(*v);
}

gboolean GtkShell::on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint,
                                gpointer user) {
  // The view handles the drop itself (the page gets its drop event); the
  // paths, which the page cannot see, come from the URI list read here.
  auto* v = static_cast<View*>(user);
  v->dropping = true;
  if (v->drag == context && !v->drag_paths.empty()) v->shell->deliver_drop(*v);
  return FALSE;
}

void GtkShell::deliver_drop(View& v) {
  v.dropping = false;
  v.drag = nullptr;
  json paths = v.drag_paths;
  v.drag_paths.clear();
  emit_to(v.label, kFileDropEvent, paths);
}

// ---- the interface's files -------------------------------------------------

void GtkShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request);
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
  bool our_host = uri != nullptr && g_strcmp0(g_uri_get_host(uri), "localhost") == 0;
  if (uri != nullptr) g_uri_unref(uri);

  int status = 200;
  ServedFile file;
  if (auto served =
          our_host ? serve_asset(*self->context_, path) : Result<ServedFile>(Err("other host"));
      served) {
    file = std::move(*served);
  } else {
    status = 404;
    file.bytes = "Not found";
    file.content_type = "text/plain";
  }
  auto* bytes = g_bytes_new(file.bytes.data(), file.bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(file.bytes.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, file.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", self->context_->csp.c_str());
  soup_message_headers_append(headers, "Content-Type", file.content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// ---- bridge ----------------------------------------------------------------

gboolean GtkShell::on_message(WebKitUserContentManager*, JSCValue* value,
                              WebKitScriptMessageReply* reply, gpointer data) {
  auto* v = static_cast<View*>(data);
  GtkShell* self = v->shell;
  webkit_script_message_reply_ref(reply);
  const gchar* page = webkit_web_view_get_uri(v->web);
  bool from_app = page != nullptr && g_str_has_prefix(page, kAppOrigin);

  gchar* text = jsc_value_to_json(value, 0);
  auto parsed = text != nullptr ? parse_json(text) : std::nullopt;
  g_free(text);
  auto message = !from_app
                     ? Result<IpcMessage>(Err("invalid call: not from the application's page"))
                 : parsed ? parse_ipc_message(*parsed, self->token_)
                          : Result<IpcMessage>(Err("invalid call: not JSON"));

  PendingReply pending{reply, JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))), v->label,
                       message ? message->cmd : std::string()};
  std::uint64_t id = self->calls_.start(v->id, [&](CallReply answer) {
    if (!message) return answer(Err(message.error()));
    auto routed = route_call(*self->context_, message->cmd, self->supported_operations());
    switch (routed.kind) {
      case RoutedCall::Kind::Refused:
        return answer(Err(routed.error));
      case RoutedCall::Kind::Operation:
        return self->perform(*v, routed.name, message->payload.value, std::move(answer));
      case RoutedCall::Kind::Command:
        if (!self->handler_ || !self->handler_(routed.name, message->payload, answer)) {
          answer(Err(commands::not_found_text(routed.name)));
        }
        return;
    }
  });
  self->replies_[id] = pending;
  return TRUE;
}

void GtkShell::deliver(std::uint64_t id, Result<ordered_json> answer) {
  // Answers arrive posted (or from view_gone), so the call is registered.
  auto it = replies_.find(id);
  if (it == replies_.end()) return;
  PendingReply pending = it->second;
  replies_.erase(it);
  log::trace(kTarget, "bridge {}: {} answered {}", pending.label, pending.cmd,
             answer ? "ok" : "error");
  ordered_json envelope;
  if (answer) {
    envelope["ok"] = std::move(*answer);
  } else {
    envelope["error"] = answer.error();
  }
  // As JSON text, parsed by the page: keeps the order of the answer's keys.
  std::string text = dump(envelope);
  JSCValue* result = jsc_value_new_string(pending.context, text.c_str());
  webkit_script_message_reply_return_value(pending.reply, result);
  g_object_unref(result);
  webkit_script_message_reply_unref(pending.reply);
  g_object_unref(pending.context);
}

// ---- shell operations --------------------------------------------------------

std::set<std::string> GtkShell::supported_operations() const {
  static const std::set<std::string> ops = {"app|name",
                                            "app|version",
                                            "app|identifier",
                                            "app|shell_version",
                                            "dialog|ask",
                                            "dialog|confirm",
                                            "dialog|message",
                                            "dialog|open",
                                            "dialog|save",
                                            "event|emit",
                                            "event|emit_to",
                                            "event|listen",
                                            "event|unlisten",
                                            "path|normalize",
                                            "path|join",
                                            "path|dirname",
                                            "path|extname",
                                            "path|basename",
                                            "path|is_absolute",
                                            "process|exit",
                                            "process|restart",
                                            "webview|get_all_webviews",
#ifndef NDEBUG
                                            "webview|internal_toggle_devtools",
#endif
                                            "window|get_all_windows",
                                            "window|scale_factor",
                                            "window|inner_position",
                                            "window|outer_position",
                                            "window|inner_size",
                                            "window|outer_size",
                                            "window|title",
                                            "window|is_fullscreen",
                                            "window|is_minimized",
                                            "window|is_maximized",
                                            "window|is_focused",
                                            "window|is_decorated",
                                            "window|is_resizable",
                                            "window|is_maximizable",
                                            "window|is_minimizable",
                                            "window|is_closable",
                                            "window|is_visible",
                                            "window|is_enabled",
                                            "window|is_always_on_top",
                                            "window|toggle_maximize",
                                            "window|show",
                                            "window|set_focus",
                                            "window|start_dragging",
                                            "window|close"};
  return ops;
}

namespace {

std::string text_arg(const json& args, const char* key) {
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end() && it->is_string()) return it->get<std::string>();
  }
  return "";
}

json arg(const json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? json(nullptr) : *it;
}

Result<ordered_json> path_operation(const std::string& op, const json& args) {
  namespace fs = std::filesystem;
  std::string path = text_arg(args, "path");
  if (op == "path|join") {
    json parts = arg(args, "paths");
    if (!parts.is_array()) return Err("path|join: \"paths\" must be a list of texts");
    fs::path joined;
    for (const auto& p : parts) {
      if (!p.is_string()) return Err("path|join: \"paths\" must be a list of texts");
      joined /= p.get<std::string>();
    }
    return ordered_json(joined.lexically_normal().string());
  }
  if (op == "path|normalize") return ordered_json(fs::path(path).lexically_normal().string());
  if (op == "path|is_absolute") return ordered_json(fs::path(path).is_absolute());
  if (op == "path|dirname") {
    auto parent = fs::path(path).parent_path();
    if (parent.empty()) return Err("path has no parent: " + path);
    return ordered_json(parent.string());
  }
  if (op == "path|basename") {
    std::string name = fs::path(path).filename().string();
    std::string ext = text_arg(args, "ext");
    if (!ext.empty() && name.size() > ext.size() &&
        name.compare(name.size() - ext.size(), ext.size(), ext) == 0) {
      name.resize(name.size() - ext.size());
    }
    return ordered_json(name);
  }
  // path|extname
  std::string ext = fs::path(path).extension().string();
  if (ext.empty()) return Err("path has no extension: " + path);
  return ordered_json(ext.substr(1));
}

}  // namespace

Result<ordered_json> GtkShell::window_query(View& t, const std::string& op) {
  GtkWindow* w = GTK_WINDOW(t.window);
  GdkWindow* gw = gtk_widget_get_window(t.window);
  GdkWindowState state = gw != nullptr ? gdk_window_get_state(gw) : GdkWindowState(0);
  int scale = gtk_widget_get_scale_factor(t.window);
  if (op == "window|scale_factor") return ordered_json(scale);
  if (op == "window|title")
    return ordered_json(gtk_window_get_title(w) ? gtk_window_get_title(w) : "");
  if (op == "window|is_fullscreen") return ordered_json((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  if (op == "window|is_minimized") return ordered_json((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
  if (op == "window|is_maximized") return ordered_json((state & GDK_WINDOW_STATE_MAXIMIZED) != 0);
  if (op == "window|is_focused") return ordered_json(gtk_window_is_active(w) != FALSE);
  if (op == "window|is_decorated") return ordered_json(gtk_window_get_decorated(w) != FALSE);
  if (op == "window|is_resizable" || op == "window|is_maximizable") {
    return ordered_json(gtk_window_get_resizable(w) != FALSE);
  }
  if (op == "window|is_minimizable" || op == "window|is_closable") return ordered_json(true);
  if (op == "window|is_visible") return ordered_json(gtk_widget_get_visible(t.window) != FALSE);
  if (op == "window|is_enabled") return ordered_json(gtk_widget_get_sensitive(t.window) != FALSE);
  if (op == "window|is_always_on_top") return ordered_json((state & GDK_WINDOW_STATE_ABOVE) != 0);
  if (op == "window|inner_position" || op == "window|outer_position") {
    int x = 0;
    int y = 0;
    if (gw != nullptr) {
      if (op == "window|inner_position") {
        gdk_window_get_origin(gw, &x, &y);
      } else {
        gdk_window_get_root_origin(gw, &x, &y);
      }
    }
    return ordered_json{{"x", x * scale}, {"y", y * scale}};
  }
  if (op == "window|inner_size" || op == "window|outer_size") {
    int width = gtk_widget_get_allocated_width(t.window);
    int height = gtk_widget_get_allocated_height(t.window);
    if (op == "window|outer_size" && gw != nullptr) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(gw, &frame);
      width = frame.width;
      height = frame.height;
    }
    return ordered_json{{"width", width * scale}, {"height", height * scale}};
  }
  if (op == "window|toggle_maximize") {
    if ((state & GDK_WINDOW_STATE_MAXIMIZED) != 0) {
      gtk_window_unmaximize(w);
    } else {
      gtk_window_maximize(w);
    }
    return ordered_json(nullptr);
  }
  if (op == "window|show") {
    (void)show_window(t.label);
    return ordered_json(nullptr);
  }
  if (op == "window|set_focus") {
    (void)focus_window(t.label);
    return ordered_json(nullptr);
  }
  if (op == "window|start_dragging") {
    if (auto r = start_window_drag(t.label); !r) return std::move(r).take_error();
    return ordered_json(nullptr);
  }
  if (op == "window|close") {
    // Like the window manager's close: the window-event handler decides.
    WindowEvent event{WindowEvent::Kind::CloseRequested};
    window_event(t, event);
    if (!event.prevent_close) gtk_widget_destroy(t.window);
    return ordered_json(nullptr);
  }
  return Err("shell operation not supported on Linux: " + op);
}

void GtkShell::perform(View& caller, const std::string& op, const json& args, CallReply reply) {
  const auto& c = *context_;
  if (op == "app|name") return reply(ordered_json(c.product_name));
  if (op == "app|version") return reply(ordered_json(c.version));
  if (op == "app|identifier") return reply(ordered_json(c.identifier));
  if (op == "app|shell_version") {
    return reply(ordered_json(fmt::format("{}.{}.{}", webkit_get_major_version(),
                                          webkit_get_minor_version(), webkit_get_micro_version())));
  }
  if (op == "event|emit" || op == "event|emit_to") {
    std::string event = text_arg(args, "event");
    if (event.empty()) return reply(Err(op + ": \"event\" must be a name"));
    if (op == "event|emit") {
      emit_all(event, arg(args, "payload"));
    } else {
      std::string target = text_arg(args, "target");
      if (target.empty()) return reply(Err(op + ": \"target\" must be a window label"));
      emit_to(target, event, arg(args, "payload"));
    }
    return reply(ordered_json(nullptr));
  }
  // Listening lives in the page; nothing to keep here.
  if (op == "event|listen" || op == "event|unlisten") return reply(ordered_json(nullptr));
  if (op.rfind("path|", 0) == 0) return reply(path_operation(op, args));
  if (op == "process|exit") {
    json code = arg(args, "code");
    request_exit(code.is_number_integer() ? code.get<int>() : 0);
    return reply(ordered_json(nullptr));
  }
  if (op == "process|restart") {
    restart_ = true;
    request_exit(0);
    return reply(ordered_json(nullptr));
  }
  if (op == "webview|get_all_webviews" || op == "window|get_all_windows") {
    ordered_json out = ordered_json::array();
    for (const auto& w : c.windows) {
      if (views_.count(w.label) == 0) continue;
      if (op == "window|get_all_windows") {
        out.push_back(w.label);
      } else {
        out.push_back(ordered_json{{"label", w.label}, {"windowLabel", w.label}});
      }
    }
    return reply(out);
  }
#ifndef NDEBUG
  if (op == "webview|internal_toggle_devtools") {
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(caller.web);
    webkit_web_inspector_show(inspector);
    return reply(ordered_json(nullptr));
  }
#endif
  if (op.rfind("dialog|", 0) == 0)
    return run_dialog(GTK_WINDOW(caller.window), op, args, std::move(reply));
  if (op.rfind("window|", 0) == 0) {
    std::string label = text_arg(args, "label");
    View* target = label.empty() ? &caller : find(label);
    if (target == nullptr) return reply(no_window(label));
    return reply(window_query(*target, op));
  }
  reply(Err("shell operation not supported on Linux: " + op));
}

// ---- status-bar icon ----------------------------------------------------------

void on_tray_item(GtkMenuItem* item, gpointer data) {
  auto* shell = static_cast<TraySpec*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "qv-id"));
  if (id != nullptr && shell->on_menu) shell->on_menu(id);
}

Result<void> GtkShell::create_tray(const TraySpec& spec) {
  if (indicator_ != nullptr) return Err("the status-bar icon exists already");
  tray_ = spec;
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : tray_.items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
    g_object_set_data_full(G_OBJECT(entry), "qv-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(entry, "activate", G_CALLBACK(on_tray_item), &tray_);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);

  // The icon: the page icon of the interface, written where the indicator
  // host can read it.
  std::string icon_dir = runtime_dir_ + "/" + context_->identifier + "-icons";
  std::string icon_name = "quillovox";
  std::error_code ec;
  std::filesystem::create_directories(icon_dir, ec);
  if (auto icon = serve_asset(*context_, "/quillovox.svg"); icon && !ec) {
    std::ofstream(icon_dir + "/" + icon_name + ".svg", std::ios::binary | std::ios::trunc)
        << icon->bytes;
  }
  indicator_ =
      app_indicator_new_with_path(context_->identifier.c_str(), icon_name.c_str(),
                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir.c_str());
  if (indicator_ == nullptr) return Err("AppIndicator could not be created");
  // AppIndicator has no tooltip: the title is what panels show on hover.
  app_indicator_set_title(indicator_, tray_.tooltip.c_str());
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return Ok();
}

}  // namespace

app::ShellFactory gtk_shell_factory() {
  app::ShellFactory f;
  f.kind = app::ShellKind::Desktop;
  f.assets = embedded_files();
  f.make = [](const storage::RuntimeStoragePaths& paths) -> Result<std::unique_ptr<Host>> {
    // XWayland as well: the platform layer speaks X11.
    g_setenv("GDK_BACKEND", "x11", TRUE);
    std::vector<std::string> args;
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    for (std::string a; std::getline(cmdline, a, '\0');) args.push_back(a);
    std::error_code ec;
    std::string cwd = std::filesystem::current_path(ec).string();
    auto instance = SingleInstance::acquire(build_identifier(), args, cwd);
    if (!instance) return std::move(instance).take_error();
    if (!*instance) return std::unique_ptr<Host>();  // handed over to the running instance
    if (!gtk_init_check(nullptr, nullptr)) return Err("cannot open the display");
    auto folder = single_instance_folder();
    std::string web_data = paths.data_dir ? *paths.data_dir + "/webview" : "";
    return std::unique_ptr<Host>(std::make_unique<GtkShell>(std::move(*instance), web_data,
                                                            folder ? *folder : g_get_tmp_dir()));
  };
  return f;
}

}  // namespace qv::shell
