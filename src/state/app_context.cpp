#include "state/app_context.h"

#include <algorithm>

#include "core/json.h"
#include "qv/build_config.h"

namespace qv::state {

namespace {

std::vector<WindowConfig> window_table(const std::string& product_name) {
  WindowConfig main;
  main.label = "main";
  main.title = product_name;
  main.url = "index.html";
  main.width = 980;
  main.height = 720;

  WindowConfig badge;
  badge.label = "badge";
  badge.title = product_name + " Badge";
  badge.url = "index.html";
  badge.width = 220;
  badge.height = 60;
  badge.resizable = false;
  badge.decorations = false;
  badge.transparent = true;
  badge.always_on_top = true;
  badge.shadow = false;
  badge.skip_taskbar = true;
  return {main, badge};
}

ordered_json config_json(const AppContext& c) {
  ordered_json windows = ordered_json::array();
  for (const auto& w : c.windows) {
    windows.push_back(ordered_json{{"label", w.label},
                                   {"title", w.title},
                                   {"url", w.url},
                                   {"width", w.width},
                                   {"height", w.height},
                                   {"resizable", w.resizable},
                                   {"fullscreen", w.fullscreen},
                                   {"decorations", w.decorations},
                                   {"transparent", w.transparent},
                                   {"alwaysOnTop", w.always_on_top},
                                   {"shadow", w.shadow},
                                   {"skipTaskbar", w.skip_taskbar}});
  }
  ordered_json out;
  out["productName"] = c.product_name;
  out["version"] = c.version;
  out["identifier"] = c.identifier;
  out["app"] = ordered_json{{"windows", windows}, {"security", {{"csp", c.csp}}}};
  out["plugins"] = ordered_json{{"updater",
                                 {{"endpoints", c.updater.endpoints},
                                  {"pubkey", c.updater.pubkey},
                                  {"windows", {{"installMode", c.updater.windows_install_mode}}}}}};
  out["permissions"] = c.shell_operations;
  return out;
}

}  // namespace

std::string content_security_policy(std::string_view scheme) {
  std::string s(scheme);
  return "default-src 'self' " + s +
         ": asset:; img-src 'self' asset: data: blob:; style-src 'self' 'unsafe-inline'; "
         "script-src 'self'; connect-src 'self' http: https: ws: wss:; "
         "font-src 'self' data:; media-src 'self' asset: data: blob:;";
}

const std::vector<std::string>& shell_operation_allow_list() {
  static const std::vector<std::string> list = [] {
    std::vector<std::string> out;
    auto family = [&](const char* name, std::initializer_list<const char*> ops) {
      for (const char* op : ops) out.push_back(std::string(name) + "|" + op);
    };
    family("app", {"bundle_type", "identifier", "name", "shell_version", "version",
                   "register_listener", "remove_listener"});
    family("dialog", {"ask", "confirm", "message", "open", "save"});
    family("event", {"emit", "emit_to", "listen", "unlisten"});
    family("image", {"new", "from_bytes", "from_path", "rgba", "size"});
    family("menu", {"new",
                    "append",
                    "prepend",
                    "insert",
                    "remove",
                    "remove_at",
                    "items",
                    "get",
                    "popup",
                    "create_default",
                    "set_as_app_menu",
                    "set_as_window_menu",
                    "set_as_windows_menu_for_nsapp",
                    "set_as_help_menu_for_nsapp",
                    "text",
                    "set_text",
                    "is_enabled",
                    "set_enabled",
                    "is_checked",
                    "set_checked",
                    "set_accelerator",
                    "set_icon"});
    family("path", {"resolve", "resolve_directory", "normalize", "join", "dirname", "extname",
                    "basename", "is_absolute"});
    family("process", {"exit", "restart"});
    family("resources", {"close"});
    family("tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_icon_as_template",
                    "set_menu", "set_tooltip", "set_title", "set_visible", "set_temp_dir_path",
                    "set_show_menu_on_left_click"});
    family("updater", {"check", "download", "install", "download_and_install"});
    family("webview",
           {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"});
    family("window", {"get_all_windows",
                      "scale_factor",
                      "inner_position",
                      "outer_position",
                      "inner_size",
                      "outer_size",
                      "current_monitor",
                      "primary_monitor",
                      "available_monitors",
                      "monitor_from_point",
                      "cursor_position",
                      "title",
                      "theme",
                      "is_fullscreen",
                      "is_minimized",
                      "is_maximized",
                      "is_focused",
                      "is_decorated",
                      "is_resizable",
                      "is_maximizable",
                      "is_minimizable",
                      "is_closable",
                      "is_visible",
                      "is_enabled",
                      "is_always_on_top",
                      "toggle_maximize",
                      "show",
                      "set_focus",
                      "start_dragging",
                      "close"});
    return out;
  }();
  return list;
}

const WindowConfig* AppContext::window(std::string_view label) const {
  for (const auto& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

const EmbeddedFile* AppContext::asset(std::string_view path) const {
  for (const auto& f : assets) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

bool AppContext::operation_allowed(std::string_view operation) const {
  return std::find(shell_operations.begin(), shell_operations.end(), operation) !=
         shell_operations.end();
}

AppContext build_app_context(std::span<const EmbeddedFile> assets) {
  AppContext c;
  c.product_name = build::kProductName;
  c.version = build::kAppVersion;
  c.identifier = build::kAppIdentifier;
  c.windows = window_table(c.product_name);
  c.csp = content_security_policy(kAppScheme);
  c.assets = assets;
  c.updater.endpoints = {std::string(build::kReleaseHost) + "/quillovox/updates/stable.json"};
  c.updater.pubkey = build::kUpdaterPubkey;
  c.updater.windows_install_mode = "passive";
  c.shell_operations = shell_operation_allow_list();
  c.config_json = dump(config_json(c));
  return c;
}

}  // namespace qv::state
