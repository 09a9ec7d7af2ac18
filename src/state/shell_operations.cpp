/*
 * Answers the shell operations the interface calls. operation_table maps each "family|operation"
 * name to an Answer, a function that receives the call and replies through its reply. Small
 * builders produce answers that reply at once, act on a target window, read window facts or list
 * windows. perform_operation finds the entry by exact name and passes it an OperationCall holding
 * the reply; unknown names are refused with an error naming them. Dialog answers give the reply to
 * the host instead of replying themselves, and the table and its derived name set are built once
 * on first use.
 */
#include "state/shell_operations.h"

#include <algorithm>
#include <filesystem>

namespace qv::state {

namespace {

using Answer = std::function<void(OperationCall&)>;

// A missing key, a non-string value and non-object arguments all give "", so callers treat empty
// as absent.
std::string text_arg(const json& args, const char* key) {
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end() && it->is_string()) return it->get<std::string>();
  }
  return "";
}

// Null for non-object arguments or a missing key; any present value is returned whatever its type.
json arg(const json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? json(nullptr) : *it;
}

// An operation answered at once from its call.
Answer now(std::function<Result<ordered_json>(OperationCall&)> fn) {
  // The reply gets fn's value or its error unchanged.
  return [fn = std::move(fn)](OperationCall& c) { c.reply(fn(c)); };
}

// For operations with nothing to do on this side: replies null.
Answer nothing() {
  return now([](OperationCall&) -> Result<ordered_json> { return ordered_json(nullptr); });
}

// An operation on the window named by "label", or on the caller's window.
Answer on_window(std::function<Result<ordered_json>(OperationHost&, const std::string&)> fn) {
  return [fn = std::move(fn)](OperationCall& c) {
    // An empty or missing "label" targets the caller's own window.
    std::string label = text_arg(c.args, "label");
    const std::string& target = label.empty() ? c.caller : label;
    // When the target window does not exist, an error is replied and fn never runs.
    if (!c.host.shell().window_exists(target)) return c.reply(Err("window not found: " + label));
    c.reply(fn(c.host, target));
  };
}

// Reads the target window's facts from the host and replies with the part that read picks out.
Answer fact(std::function<ordered_json(const WindowFacts&)> read) {
  return on_window([read = std::move(read)](OperationHost& host,
                                            const std::string& label) -> Result<ordered_json> {
    return read(host.window_facts(label));
  });
}

// The member pointer selects one bool field, e.g. &WindowFacts::focused replies true or false.
Answer flag(bool WindowFacts::*member) {
  return fact([member](const WindowFacts& f) { return ordered_json(f.*member); });
}

Answer window_action(std::function<void(OperationHost&, const std::string&)> act) {
  return on_window([act = std::move(act)](OperationHost& host,
                                          const std::string& label) -> Result<ordered_json> {
    act(host, label);
    return ordered_json(nullptr);
  });
}

// The windows of the context that exist, in the context's order.
Answer windows(std::function<ordered_json(const std::string&)> entry) {
  // Only windows named in the context and currently existing are listed; a shell window the
  // context does not name never appears.
  return now([entry = std::move(entry)](OperationCall& c) -> Result<ordered_json> {
    ordered_json out = ordered_json::array();
    for (const auto& w : c.host.context().windows) {
      if (c.host.shell().window_exists(w.label)) out.push_back(entry(w.label));
    }
    return out;
  });
}

Answer emit() {
  return now([](OperationCall& c) -> Result<ordered_json> {
    std::string event = text_arg(c.args, "event");
    if (event.empty()) return Err(c.op + ": \"event\" must be a name");
    // One builder serves both names: "event|emit" broadcasts, any other name (here
    // "event|emit_to") also needs a target label.
    if (c.op == "event|emit") {
      // A missing "payload" is sent as JSON null.
      c.host.shell().emit_all(event, arg(c.args, "payload"));
    } else {
      std::string target = text_arg(c.args, "target");
      if (target.empty()) return Err(c.op + ": \"target\" must be a window label");
      c.host.shell().emit_to(target, event, arg(c.args, "payload"));
    }
    return ordered_json(nullptr);
  });
}

Answer dialog() {
  // The reply is moved into run_dialog, so the host answers later and the call's reply is empty
  // afterwards.
  return [](OperationCall& c) { c.host.run_dialog(c.caller, c.op, c.args, std::move(c.reply)); };
}

namespace fs = std::filesystem;

Result<ordered_json> path_join(OperationCall& c) {
  json parts = arg(c.args, "paths");
  // E.g. {"paths":["a","b/../c"]} joins to "a/b/../c" and normalises to "a/c"; an empty list gives
  // ""; any non-string element fails the whole call.
  if (!parts.is_array()) return Err("path|join: \"paths\" must be a list of texts");
  fs::path joined;
  for (const auto& p : parts) {
    if (!p.is_string()) return Err("path|join: \"paths\" must be a list of texts");
    joined /= p.get<std::string>();
  }
  return ordered_json(joined.lexically_normal().string());
}

Result<ordered_json> path_dirname(OperationCall& c) {
  std::string path = text_arg(c.args, "path");
  auto parent = fs::path(path).parent_path();
  // A bare file name such as "notes.txt" has an empty parent and gets this error; "/a/b" gives
  // "/a".
  if (parent.empty()) return Err("path has no parent: " + path);
  return ordered_json(parent.string());
}

Result<ordered_json> path_extname(OperationCall& c) {
  std::string path = text_arg(c.args, "path");
  std::string ext = fs::path(path).extension().string();
  if (ext.empty()) return Err("path has no extension: " + path);
  // extension() keeps the leading dot and only the last suffix, so "a/b.tar.gz" replies "gz".
  return ordered_json(ext.substr(1));
}

Result<ordered_json> path_basename(OperationCall& c) {
  std::string name = fs::path(text_arg(c.args, "path")).filename().string();
  std::string ext = text_arg(c.args, "ext");
  // The suffix is cut only when strictly shorter than the name: "report.txt" with ".txt" gives
  // "report", but ".txt" with ".txt" stays ".txt".
  if (!ext.empty() && name.size() > ext.size() &&
      name.compare(name.size() - ext.size(), ext.size(), ext) == 0) {
    name.resize(name.size() - ext.size());
  }
  return ordered_json(name);
}

}  // namespace

const std::vector<Operation>& operation_table() {
  // perform_operation uses the first entry whose name matches; the names also feed the allow-list
  // and supported_operations.
  static const std::vector<Operation> table = {
      {"app|identifier", now([](OperationCall& c) -> Result<ordered_json> {
         return ordered_json(c.host.context().identifier);
       })},
      {"app|name", now([](OperationCall& c) -> Result<ordered_json> {
         return ordered_json(c.host.context().product_name);
       })},
      {"app|shell_version", now([](OperationCall& c) -> Result<ordered_json> {
         return ordered_json(c.host.shell_version());
       })},
      {"app|version", now([](OperationCall& c) -> Result<ordered_json> {
         return ordered_json(c.host.context().version);
       })},

      {"dialog|ask", dialog()},
      {"dialog|confirm", dialog()},
      {"dialog|message", dialog()},
      {"dialog|open", dialog()},
      {"dialog|save", dialog()},

      {"event|emit", emit()},
      {"event|emit_to", emit()},
      // Listening lives in the page; nothing to keep here.
      {"event|listen", nothing()},
      {"event|unlisten", nothing()},

      {"path|normalize", now([](OperationCall& c) -> Result<ordered_json> {
         // Purely lexical: no file system access, so paths need not exist.
         return ordered_json(fs::path(text_arg(c.args, "path")).lexically_normal().string());
       })},
      {"path|join", now(path_join)},
      {"path|dirname", now(path_dirname)},
      {"path|extname", now(path_extname)},
      {"path|basename", now(path_basename)},
      {"path|is_absolute", now([](OperationCall& c) -> Result<ordered_json> {
         return ordered_json(fs::path(text_arg(c.args, "path")).is_absolute());
       })},

      {"process|exit", now([](OperationCall& c) -> Result<ordered_json> {
         json code = arg(c.args, "code");
         // A missing or non-integer "code" exits with 0.
         c.host.shell().request_exit(code.is_number_integer() ? code.get<int>() : 0);
         return ordered_json(nullptr);
       })},
      {"process|restart", now([](OperationCall& c) -> Result<ordered_json> {
         c.host.restart();
         return ordered_json(nullptr);
       })},

      {"webview|get_all_webviews", windows([](const std::string& label) {
         // Each window reports itself as its own webview, with the same label in both fields.
         return ordered_json{{"label", label}, {"windowLabel", label}};
       })},
#ifndef NDEBUG
      {"webview|internal_toggle_devtools", now([](OperationCall& c) -> Result<ordered_json> {
         c.host.show_devtools(c.caller);
         return ordered_json(nullptr);
       })},
#endif

      {"window|get_all_windows",
       windows([](const std::string& label) { return ordered_json(label); })},
      {"window|scale_factor", fact([](const WindowFacts& f) { return ordered_json(f.scale); })},
      {"window|inner_position", fact([](const WindowFacts& f) {
         return ordered_json{{"x", f.inner_x}, {"y", f.inner_y}};
       })},
      {"window|outer_position", fact([](const WindowFacts& f) {
         return ordered_json{{"x", f.outer_x}, {"y", f.outer_y}};
       })},
      {"window|inner_size", fact([](const WindowFacts& f) {
         return ordered_json{{"width", f.inner_width}, {"height", f.inner_height}};
       })},
      {"window|outer_size", fact([](const WindowFacts& f) {
         return ordered_json{{"width", f.outer_width}, {"height", f.outer_height}};
       })},
      {"window|title", fact([](const WindowFacts& f) { return ordered_json(f.title); })},
      {"window|is_fullscreen", flag(&WindowFacts::fullscreen)},
      {"window|is_minimized", flag(&WindowFacts::minimized)},
      {"window|is_maximized", flag(&WindowFacts::maximized)},
      {"window|is_focused", flag(&WindowFacts::focused)},
      {"window|is_decorated", flag(&WindowFacts::decorated)},
      {"window|is_resizable", flag(&WindowFacts::resizable)},
      {"window|is_maximizable", flag(&WindowFacts::resizable)},
      {"window|is_minimizable", fact([](const WindowFacts&) { return ordered_json(true); })},
      {"window|is_closable", fact([](const WindowFacts&) { return ordered_json(true); })},
      {"window|is_visible", flag(&WindowFacts::visible)},
      {"window|is_enabled", flag(&WindowFacts::enabled)},
      {"window|is_always_on_top", flag(&WindowFacts::always_on_top)},
      {"window|toggle_maximize",
       window_action([](OperationHost& h, const std::string& label) { h.toggle_maximize(label); })},
      {"window|show", window_action([](OperationHost& h, const std::string& label) {
         (void)h.shell().show_window(label);
       })},
      {"window|set_focus", window_action([](OperationHost& h, const std::string& label) {
         (void)h.shell().focus_window(label);
       })},
      {"window|start_dragging",
       on_window([](OperationHost& h, const std::string& label) -> Result<ordered_json> {
         // Unlike show and set_focus, a failed drag start is replied as the shell's error.
         if (auto r = h.shell().start_window_drag(label); !r) return std::move(r).take_error();
         return ordered_json(nullptr);
       })},
      {"window|close",
       window_action([](OperationHost& h, const std::string& label) { h.close_window(label); })},
  };
  return table;
}

const std::vector<std::string_view>& operations_not_on_linux() {
  // Only names: they are on the allow-list but not in the table, so perform_operation refuses
  // them.
  static const std::vector<std::string_view> names = {
      "app|bundle_type",
      "app|register_listener",
      "app|remove_listener",
      "image|new",
      "image|from_bytes",
      "image|from_path",
      "image|rgba",
      "image|size",
      "menu|new",
      "menu|append",
      "menu|prepend",
      "menu|insert",
      "menu|remove",
      "menu|remove_at",
      "menu|items",
      "menu|get",
      "menu|popup",
      "menu|create_default",
      "menu|set_as_app_menu",
      "menu|set_as_window_menu",
      "menu|set_as_windows_menu_for_nsapp",
      "menu|set_as_help_menu_for_nsapp",
      "menu|text",
      "menu|set_text",
      "menu|is_enabled",
      "menu|set_enabled",
      "menu|is_checked",
      "menu|set_checked",
      "menu|set_accelerator",
      "menu|set_icon",
      "path|resolve",
      "path|resolve_directory",
      "resources|close",
      "tray|new",
      "tray|get_by_id",
      "tray|remove_by_id",
      "tray|set_icon",
      "tray|set_icon_as_template",
      "tray|set_menu",
      "tray|set_tooltip",
      "tray|set_title",
      "tray|set_visible",
      "tray|set_temp_dir_path",
      "tray|set_show_menu_on_left_click",
      "updater|check",
      "updater|download",
      "updater|install",
      "updater|download_and_install",
      "webview|webview_position",
      "webview|webview_size",
#ifdef NDEBUG
      // The developer tools are a debug build's.
      "webview|internal_toggle_devtools",
#endif
      "window|current_monitor",
      "window|primary_monitor",
      "window|available_monitors",
      "window|monitor_from_point",
      "window|cursor_position",
      "window|theme",
  };
  return names;
}

const std::set<std::string>& supported_operations() {
  // The set drops duplicate names and keeps them sorted.
  static const std::set<std::string> names = [] {
    std::set<std::string> out;
    for (const auto& op : operation_table()) out.emplace(op.name);
    return out;
  }();
  return names;
}

void perform_operation(OperationHost& host, const std::string& caller, const std::string& op,
                       const json& args, shell::CallReply reply) {
  const auto& table = operation_table();
  // Linear search by exact name over the table.
  auto it = std::find_if(table.begin(), table.end(),
                         [&](const Operation& entry) { return entry.name == op; });
  // Every name outside the table, the operations_not_on_linux ones included, gets this error.
  if (it == table.end()) return reply(Err("shell operation not supported on Linux: " + op));
  OperationCall call{host, caller, op, args, std::move(reply)};
  // Each answer is responsible for using the reply; the dialog answer passes it to the host.
  it->answer(call);
}

}  // namespace qv::state
