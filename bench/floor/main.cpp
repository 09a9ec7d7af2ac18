// The floor: what WebKitGTK costs on its own for the client's two windows,
// the yardstick of the desktop program's launch, idle and memory figures
// (bench/floor_bench.cpp). Two web views in the client's two windows (the
// main window and the undecorated badge, from the client's own window
// table), the second related to the first so that one web process serves
// both, each showing the same small static page; the engine tuned, its
// context and views made by the shell's own code (shell/gtk/engine.h).
//
// With --polls the pages poll as the interface does: the main window asks
// for the platform's capabilities every 2.5 s while visible, the badge for
// the input devices every 8 s, each a message to this process answered
// with a small JSON text, as the page bridge answers.
//
// Runs until SIGTERM or SIGINT, or until the main window is closed.
#include <glib-unix.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>

#include "shell/gtk/engine.h"
#include "state/app_context.h"

namespace {

constexpr const char* kScheme = "floor";
constexpr const char* kHandler = "floor";

// About 3.5 KB: a frame with a menu and a few sections in the main window, a
// pill in the badge; the path names the window.
constexpr const char* kPage = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Floor</title>
<style>
:root { font: 14px/1.5 system-ui, sans-serif; color: #1f2933; }
body { margin: 0; background: #f5f7fa; }
body.badge { background: transparent; overflow: hidden; }
body.badge .frame, body.main .pill { display: none; }
.frame { display: flex; min-height: 100vh; }
nav { width: 190px; padding: 16px 12px; background: #1f2933; color: #e4e7eb; }
nav a { display: block; padding: 6px 10px; border-radius: 6px; color: inherit; text-decoration: none; }
nav a.current { background: #3e4c59; }
main { flex: 1; padding: 24px 32px; }
h1 { margin: 0 0 16px; font-size: 20px; }
section { margin-bottom: 14px; padding: 14px 18px; border: 1px solid #d9e2ec; border-radius: 10px;
  background: #fff; }
section h2 { margin: 0 0 6px; font-size: 15px; }
section p { margin: 0; color: #52606d; }
.row { display: flex; justify-content: space-between; align-items: center; }
.switch { width: 34px; height: 18px; border-radius: 9px; background: #3ebd93; }
.pill { display: flex; align-items: center; gap: 10px; height: 44px; margin: 8px; padding: 0 18px;
  border-radius: 22px; background: #1f2933; color: #f5f7fa; font-weight: 600; }
.dot { width: 10px; height: 10px; border-radius: 50%; background: #3ebd93; }
</style>
</head>
<body>
<div class="frame">
  <nav>
    <a class="current" href="#">Settings</a><a href="#">Triggers</a><a href="#">Instructions</a>
    <a href="#">History</a><a href="#">Transcribe a file</a><a href="#">About</a>
  </nav>
  <main>
    <h1>Settings</h1>
    <section class="row"><div><h2>Language</h2><p>The language of the interface.</p></div>
      <span>English</span></section>
    <section class="row"><div><h2>Microphone</h2><p id="devices">The input device to record.</p>
      </div><span>Default</span></section>
    <section class="row"><div><h2>History</h2><p>Keep transcriptions on this computer.</p></div>
      <span class="switch"></span></section>
    <section class="row"><div><h2>Permissions</h2><p id="caps">What the platform allows.</p></div>
      <span class="switch"></span></section>
    <section><h2>Shortcuts</h2><p>Double-tap Ctrl or Shift to start and stop a recording; press
      the button of the dictation microphone to do the same.</p></section>
  </main>
</div>
<div class="pill"><span class="dot"></span><span id="state">Ready</span></div>
<script>
(() => {
  const label = location.pathname.replace(/^\//, '');
  document.body.className = label;
  if (!new URLSearchParams(location.search).has('polls')) return;
  const handler = window.webkit.messageHandlers.floor;
  const invoke = (cmd) => handler.postMessage({ cmd }).then((raw) => JSON.parse(raw).ok);
  if (label === 'main') {
    let last = '';
    const poll = () => {
      if (document.visibilityState !== 'visible') return;
      invoke('get_platform_capabilities').then((caps) => {
        const text = JSON.stringify(caps);
        if (text === last) return;
        last = text;
        document.getElementById('caps').textContent = caps.platform;
      });
    };
    poll();
    setInterval(poll, 2500);
  } else {
    const check = () =>
      invoke('list_audio_input_devices').then((devices) => {
        const state = devices.length > 0 ? 'Ready' : 'No device';
        const shown = document.getElementById('state');
        if (shown.textContent !== state) shown.textContent = state;
      });
    check();
    setInterval(check, 8000);
  }
})();
</script>
</body>
</html>
)html";

// Answers of the size and shape the client gives.
constexpr const char* kCapabilities =
    R"({"ok":{"platform":"linux","api_key_storage_mode":"keychain",)"
    R"("supports_modifier_double_tap":true,"supported_double_tap_keys":["ctrl","shift"],)"
    R"("requires_accessibility_permission":false,"requires_input_monitoring_permission":false,)"
    R"("requires_microphone_permission":false,"accessibility_permission_granted":true,)"
    R"("input_monitoring_permission_granted":true,"microphone_permission_granted":true}})";
constexpr const char* kDevices =
    R"({"ok":[{"name":"Built-in Audio Analog Stereo","is_default":true}]})";
constexpr const char* kUnknown = R"({"error":"unknown command"})";

void serve_page(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, -1, nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(kPage)),
                                   "text/html");
  g_object_unref(stream);
}

gboolean answer(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                gpointer) {
  JSCValue* cmd = jsc_value_object_get_property(message, "cmd");
  gchar* name = jsc_value_to_string(cmd);
  const char* text = std::strcmp(name, "get_platform_capabilities") == 0  ? kCapabilities
                     : std::strcmp(name, "list_audio_input_devices") == 0 ? kDevices
                                                                          : kUnknown;
  g_free(name);
  g_object_unref(cmd);
  JSCValue* result = jsc_value_new_string(jsc_value_get_context(message), text);
  webkit_script_message_reply_return_value(reply, result);
  g_object_unref(result);
  return TRUE;
}

gboolean quit(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  bool polls = argc > 1 && std::strcmp(argv[1], "--polls") == 0;
  qv::shell::tune_engine();
  if (!gtk_init_check(nullptr, nullptr)) {
    g_printerr("qv-floor: cannot open the display\n");
    return 1;
  }
  gchar* data_dir = g_dir_make_tmp("qv-floor-XXXXXX", nullptr);
  if (data_dir == nullptr) {
    g_printerr("qv-floor: cannot create a temporary folder\n");
    return 1;
  }
  WebKitWebContext* context = qv::shell::new_web_context(data_dir);
  webkit_web_context_register_uri_scheme(context, kScheme, serve_page, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), kScheme);

  WebKitWebView* first = nullptr;
  for (const auto& config : qv::state::build_app_context().windows) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler,
                                                                           nullptr);
    g_signal_connect(content, "script-message-with-reply-received::floor", G_CALLBACK(answer),
                     nullptr);
    WebKitWebView* web = qv::shell::new_web_view(context, first, content);
    g_object_unref(content);
    if (first == nullptr) first = web;
    GtkWidget* window = qv::shell::new_view_window(config, web);
    if (first == web) g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    std::string url =
        std::string(kScheme) + "://localhost/" + config.label + (polls ? "?polls" : "");
    webkit_web_view_load_uri(web, url.c_str());
    gtk_widget_show_all(window);
  }

  g_unix_signal_add(SIGTERM, quit, nullptr);
  g_unix_signal_add(SIGINT, quit, nullptr);
  gtk_main();

  std::error_code ec;
  std::filesystem::remove_all(data_dir, ec);
  g_free(data_dir);
  return 0;
}
