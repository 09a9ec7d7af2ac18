/*
 * Serves the interface's files to WebKit under the app scheme. register_scheme installs
 * on_scheme_request on the web context and marks the scheme as secure and CORS-enabled. Each
 * request whose host is localhost is answered from serve_asset. Any other host, or a serve_asset
 * failure, gets a plain-text 404. Every response carries the context's Content-Security-Policy
 * header.
 */
#include "shell/gtk/assets.h"
#include "shell/gtk/gtk_shell_internal.h"

namespace qv::shell {

void GtkShell::register_scheme() {
  webkit_web_context_register_uri_scheme(web_context_, state::kAppScheme,
                                         &GtkShell::on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, state::kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, state::kAppScheme);
}

void GtkShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request);
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
  // A URI that fails to parse counts as another host and gets the 404.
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
  // g_bytes_new copies the data, so the stream does not depend on `file` once this returns. The
  // stream keeps its own reference, so the local one is released at once.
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
  // After finishing, the local references to the response and the stream are released.
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace qv::shell
