/*
 * Assembles the fixed application context: the two windows, the content security policy, the
 * updater settings and the grouped allow-list of shell operations, then serialises them into
 * config_json. The lookup helpers scan linearly and return pointers into the context or its asset
 * span, valid while those live. build_app_context fills every field before serialising, so the
 * JSON always reflects the finished context.
 */
#include "state/app_context.h"

#include <algorithm>

#include "core/json.h"
#include "qv/build_config.h"
#include "state/shell_operations.h"

namespace qv::state {

namespace {

// Both windows load the same page; the badge is a small fixed-size window without border, shadow
// or taskbar entry that floats above others.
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

// ordered_json keeps insertion order, so the text lists keys in the order written here, with
// camelCase names for the window flags.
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
  // The permissions are exactly the allow-list stored in the context, so operation_allowed and the
  // JSON agree.
  out["permissions"] = c.shell_operations;
  return out;
}

}  // namespace

std::string content_security_policy(std::string_view scheme) {
  std::string s(scheme);
  // The scheme appears only in default-src; with kAppScheme the text starts "default-src 'self'
  // quillovox: asset:;".
  return "default-src 'self' " + s +
         ": asset:; img-src 'self' asset: data: blob:; style-src 'self' 'unsafe-inline'; "
         "script-src 'self'; connect-src 'self' http: https: ws: wss:; "
         "font-src 'self' data:; media-src 'self' asset: data: blob:;";
}

const std::vector<std::string>& shell_operation_allow_list() {
  // Built on the first call only; later calls return the same list.
  static const std::vector<std::string> list = [] {
    std::vector<std::string> out;
    for (const auto& op : operation_table()) out.emplace_back(op.name);
    for (auto name : operations_not_on_linux()) out.emplace_back(name);
    // By family, as the configuration text lists them.
    auto family = [](std::string_view op) { return op.substr(0, op.find('|')); };
    // Stable sorting groups families alphabetically while keeping each family's order: its table
    // entries first, then its refused names.
    std::stable_sort(out.begin(), out.end(), [&](const std::string& a, const std::string& b) {
      return family(a) < family(b);
    });
    return out;
  }();
  return list;
}

// First window with an exactly equal label, or null.
const WindowConfig* AppContext::window(std::string_view label) const {
  for (const auto& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

// The pointer refers into the embedded asset storage the span views, not into the context itself.
const EmbeddedFile* AppContext::asset(std::string_view path) const {
  for (const auto& f : assets) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

// Exact match on the whole "family|operation" name; a family alone never matches.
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
  // Serialised last because config_json reads every field set above.
  c.config_json = dump(config_json(c));
  return c;
}

}  // namespace qv::state
