// The desktop shell's class, shared by the files that implement it: windows
// (windows.cpp), the page bridge (bridge.cpp), the interface's files under
// the app scheme (scheme.cpp), file drops (drag_drop.cpp), the status-bar
// icon (tray.cpp) and the GTK half of the shell operations
// (gtk_operations.cpp). Main thread only, except where shell.h says.
#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/gtk/ipc.h"
#include "shell/gtk/single_instance.h"
#include "shell/shell.h"
#include "state/shell_operations.h"

namespace qv::shell {

using state::OperationHost;
using state::perform_operation;
using state::supported_operations;
using state::WindowFacts;

// The log target used for the shell's messages.
inline constexpr const char* kShellLogTarget = "app_lib::shell";
// Page origin under the app scheme; the scheme handler serves files only to requests whose host is
// localhost.
inline constexpr const char* kAppOrigin = "quillovox://localhost/";

// A page call waiting for its answer, kept in replies_ under its IpcCalls id. It holds WebKit's
// reply object, the JavaScript context to answer in, and the calling window's label and command
// name.
struct PendingReply {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  std::string label;
  std::string cmd;
};

class GtkShell;

// Per-window state, owned by views_ under its label. It links the GTK window, its web view and its
// content manager. `id` is the number given to IpcCalls, which ties open calls to this view.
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
  // Last known position and size of the window.
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  // The file list of the drag in progress.
  GdkDragContext* drag = nullptr;
  std::vector<std::string> drag_paths;
  bool dropping = false;
};

// Implements Host for the program and OperationHost privately for the shared shell-operations
// code, which calls back through shell(), context() and the window helpers.
class GtkShell final : public Host, private OperationHost {
 public:
  GtkShell(std::unique_ptr<SingleInstance> instance, std::string web_data_dir,
           std::string runtime_dir);
  ~GtkShell() override;

  // ---- Shell -------------------------------------------------------------

  void emit_all(const std::string& event, const json& payload) override;
  void emit_to(const std::string& label, const std::string& event, const json& payload) override;
  void post(std::function<void()> fn) override;
  void request_exit(int code) override;
  // True while a View is registered under the label, whether the window is shown or hidden.
  bool window_exists(const std::string& label) override { return find(label) != nullptr; }
  Result<void> show_window(const std::string& label) override;
  Result<void> hide_window(const std::string& label) override;
  Result<void> focus_window(const std::string& label) override;
  Result<void> set_window_position(const std::string& label, int x, int y) override;
  Result<void> start_window_drag(const std::string& label) override;
  Result<void> create_tray(const TraySpec& spec) override;
  void set_window_event_handler(WindowEventHandler handler) override {
    window_events_ = std::move(handler);
  }

  // ---- Host --------------------------------------------------------------

  Result<void> create_windows(const state::AppContext& context) override;
  void set_second_launch_handler(std::function<void()> handler) override {
    second_launch_ = std::move(handler);
  }
  int run(CallHandler handler) override;
  bool restart_requested() const override { return restart_; }

 private:
  // The error returned by window operations given a label that has no View.
  static Error no_window(const std::string& label) { return Err("window not found: " + label); }

  // Returns nullptr for an unknown label. The View is heap-owned, so the pointer stays valid as
  // long as its map entry exists.
  View* find(const std::string& label) {
    auto it = views_.find(label);
    return it == views_.end() ? nullptr : it->second.get();
  }

  // Fire-and-forget: with no cancellable and no callback, the script's result and any error are
  // ignored. A length of -1 means the text ends at its NUL.
  void evaluate(View& v, const std::string& script) {
    webkit_web_view_evaluate_javascript(v.web, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }

  // A no-op until set_window_event_handler has stored a handler, so earlier events are lost.
  void window_event(View& v, WindowEvent& event) {
    if (window_events_) window_events_(v.label, event);
  }

  // Has the signature of a GLib Unix fd watch callback; instance_watch_ holds its source id.
  static gboolean on_launch(gint, GIOCondition, gpointer data);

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

  // ---- drag and drop -----------------------------------------------------

  void accept_drops(View& v);
  static void on_drag_data(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data,
                           guint, guint, gpointer user);
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint,
                               gpointer user);
  void deliver_drop(View& v);

  // ---- the interface's files ---------------------------------------------

  void register_scheme();
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);

  // ---- bridge ------------------------------------------------------------

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer data);
  // The Deliver target of calls_; by IpcCalls' contract it runs on the main thread, once per call
  // id.
  void deliver(std::uint64_t id, Result<ordered_json> answer);

  // ---- shell operations (OperationHost) ----------------------------------

  Shell& shell() override { return *this; }
  // context_ starts null, so it must be set before any operation runs.
  const state::AppContext& context() const override { return *context_; }
  std::string shell_version() const override;
  void restart() override;
  WindowFacts window_facts(const std::string& label) override;
  void toggle_maximize(const std::string& label) override;
  void close_window(const std::string& label) override;
  void run_dialog(const std::string& caller, const std::string& op, const json& args,
                  CallReply reply) override;
  void show_devtools(const std::string& caller) override;

  std::unique_ptr<SingleInstance> instance_;
  guint instance_watch_ = 0;
  std::string web_data_dir_;
  std::string temporary_web_data_dir_;
  std::string runtime_dir_;
  // Compared by parse_ipc_message with the "token" field of each message a page sends.
  std::string token_;
  const state::AppContext* context_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  // Windows keyed by their label, which is the name pages and operations use.
  std::map<std::string, std::unique_ptr<View>> views_;
  // Ids start at 1 and are handed to new views in turn.
  int next_view_id_ = 1;
  std::shared_ptr<PostedQueue> posted_;  // before calls_, which posts through it
  IpcCalls calls_;
  // Calls awaiting an answer, keyed by the id IpcCalls::start returned.
  std::map<std::uint64_t, PendingReply> replies_;
  CallHandler handler_;
  WindowEventHandler window_events_;
  std::function<void()> second_launch_;
  AppIndicator* indicator_ = nullptr;
  TraySpec tray_;
  std::optional<int> exit_code_;
  bool restart_ = false;
};

}  // namespace qv::shell
