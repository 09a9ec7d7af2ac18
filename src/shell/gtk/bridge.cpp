/*
 * Receives the page's script messages, routes each one as a call and returns its answer to the
 * page's waiting promise. on_message keeps the message's reply and script context alive in
 * replies_ under the call's id. deliver later looks that entry up, returns a JSON envelope and
 * drops both references.
 */
#include "commands/table.h"
#include "core/log.h"
#include "core/text.h"
#include "shell/gtk/gtk_shell_internal.h"

namespace qv::shell {

gboolean GtkShell::on_message(WebKitUserContentManager*, JSCValue* value,
                              WebKitScriptMessageReply* reply, gpointer data) {
  auto* v = static_cast<View*>(data);
  GtkShell* self = v->shell;
  // This reference and the context's reference below are released in deliver; returning TRUE tells
  // WebKit the reply comes later.
  webkit_script_message_reply_ref(reply);
  const gchar* page = webkit_web_view_get_uri(v->web);
  // A message from any page whose address does not start with the application's origin is answered
  // with an error and is not parsed.
  bool from_app = page != nullptr && g_str_has_prefix(page, kAppOrigin);

  gchar* text = jsc_value_to_json(value, 0);
  auto message = !from_app
                     ? Result<IpcMessage>(Err("invalid call: not from the application's page"))
                     : parse_ipc_text(text, self->token_);
  g_free(text);

  // The name is the page's text: the trace line repeats it cut.
  PendingReply pending{reply, JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))), v->label,
                       message ? cut_outside_text(message->cmd) : std::string()};
  std::uint64_t id = self->calls_.start(v->id, [&](CallReply answer) {
    if (!message) return answer(Err(message.error()));
    auto routed = route_call(*self->context_, message->cmd, supported_operations());
    switch (routed.kind) {
      case RoutedCall::Kind::Refused:
        return answer(Err(routed.error));
      case RoutedCall::Kind::Operation:
        return perform_operation(*self, v->label, routed.name, message->payload.value,
                                 std::move(answer));
      case RoutedCall::Kind::Command:
        if (!self->handler_ || !self->handler_(routed.name, message->payload, answer)) {
          answer(Err(commands::not_found_text(routed.name)));
        }
        return;
    }
  });
  // deliver returns without answering when the id is missing, so the entry must be stored before
  // any answer is delivered.
  self->replies_[id] = pending;
  return TRUE;
}

void GtkShell::deliver(std::uint64_t id, Result<ordered_json> answer) {
  // Answers arrive posted (or from view_gone), so the call is registered.
  auto it = replies_.find(id);
  if (it == replies_.end()) return;
  PendingReply pending = it->second;
  replies_.erase(it);
  log::trace(kShellLogTarget, "bridge {}: {} answered {}", pending.label, pending.cmd,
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

}  // namespace qv::shell
