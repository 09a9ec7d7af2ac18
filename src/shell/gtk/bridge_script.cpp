/*
 * Builds the scripts the shell runs in its pages. bridge_script fills a fixed template with the
 * window's label and call token. dispatch_script writes a call that hands an event to the
 * listeners that template registered.
 */
#include "shell/gtk/bridge_script.h"

namespace qv::shell {

namespace {

// Defines the global only once, non-writable and non-configurable, and only where the message
// handler exists. invoke posts {token, cmd, args} and settles on the envelope's ok or error.
// listen wraps each function in its own entry, so each returned closure removes only its own
// entry; dispatch walks a copy of the set.
constexpr const char* kScript = R"js((() => {
  if (window.__QUILLOVOX__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.quillovox;
  if (!handler) return;
  const label = __LABEL__;
  const token = __TOKEN__;
  const post = handler.postMessage.bind(handler);
  const text = (e) => (typeof e === 'string' ? e : String((e && e.message) || e));
  const invoke = (cmd, args) => {
    const message = { token, cmd };
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) message.bytes = true;
    else message.args = args === undefined ? {} : args;
    let sent;
    try {
      sent = post(message);
    } catch (e) {
      return Promise.reject(text(e));
    }
    return Promise.resolve(sent).then(
      (raw) => {
        const answer = typeof raw === 'string' ? JSON.parse(raw) : raw;
        if (answer && typeof answer === 'object' && 'error' in answer) throw answer.error;
        return answer && typeof answer === 'object' ? answer.ok : undefined;
      },
      (e) => {
        throw text(e);
      },
    );
  };
  const listeners = new Map();
  const listen = (event, fn) => {
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    const entry = { fn };
    set.add(entry);
    return () => {
      set.delete(entry);
    };
  };
  const dispatch = (event, payload) => {
    const set = listeners.get(event);
    if (!set) return;
    for (const entry of Array.from(set)) {
      try {
        entry.fn(payload);
      } catch (e) {
        console.error(e);
      }
    }
  };
  Object.defineProperty(window, '__QUILLOVOX__', {
    value: Object.freeze({ label, invoke, listen, __dispatch: dispatch }),
    configurable: false,
    enumerable: false,
    writable: false,
  });
})();)js";

// Replaces only the first match; each placeholder appears once in the template.
void replace(std::string& s, const std::string& what, const std::string& with) {
  auto at = s.find(what);
  if (at != std::string::npos) s.replace(at, what.size(), with);
}

}  // namespace

std::string bridge_script(const std::string& label, const std::string& token) {
  std::string s = kScript;
  // The JSON text of a string is a quoted, escaped script literal: the label main becomes "main".
  replace(s, "__LABEL__", dump(json(label)));
  replace(s, "__TOKEN__", dump(json(token)));
  return s;
}

// The guard makes the call do nothing on a page where the bridge was not installed.
std::string dispatch_script(const std::string& event, const json& payload) {
  return "window.__QUILLOVOX__ && window.__QUILLOVOX__.__dispatch(" + dump(json(event)) + ", " +
         dump(payload) + ");";
}

}  // namespace qv::shell
