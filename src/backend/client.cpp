/*
 * Builds, copies and uses the service client. The with_ builders return modified copies and leave
 * the original alone, while every copy keeps the same HttpClient pointer. send_backend_request
 * turns a BackendRequest into an HttpRequest on the client's address and sends it.
 * read_json_answer decodes 2xx answers or turns other statuses into a response error.
 * copy_backend_client takes a copy out of the application state under its lock.
 */
#include "backend/client.h"

#include "backend/config.h"
#include "state/app_state.h"

namespace qv::backend {

BackendClient BackendClient::with_device_identity(std::optional<std::string> id,
                                                  std::optional<std::string> platform,
                                                  std::optional<std::string> label) const {
  BackendClient c = *this;
  c.device_id = std::move(id);
  c.device_platform = std::move(platform);
  c.device_label = std::move(label);
  return c;
}

BackendClient BackendClient::with_session_info(std::optional<std::string> session,
                                               std::optional<std::string> version) const {
  BackendClient c = *this;
  c.session_id = std::move(session);
  c.app_version = std::move(version);
  return c;
}

BackendClient new_backend_client(const std::string& base_url, const std::string& api_key) {
  BackendClient c;
  c.base_url = normalize_base_url(base_url);
  c.api_key = api_key;
  // Only this function creates a pool. Copies and builder results share it through the shared_ptr.
  c.http = std::make_shared<const HttpClient>();
  return c;
}

HeaderList backend_headers_with_workflow(const BackendClient& client,
                                         const std::optional<std::string>& workflow_id) {
  HeaderList headers;
  auto add = [&](const char* name, const std::optional<std::string>& value) {
    // api_key is a plain string wrapped into an optional here. So it is sent even when empty, as
    // long as it is a valid header value.
    if (value && is_valid_header_value(*value)) headers.emplace_back(name, *value);
  };
  add("x-api-key", client.api_key);
  add("x-device-id", client.device_id);
  add("x-device-platform", client.device_platform);
  add("x-device-label", client.device_label);
  add("x-session-id", client.session_id);
  add("x-app-version", client.app_version);
  add("x-workflow-id", workflow_id);
  return headers;
}

HeaderList backend_headers(const BackendClient& client) {
  return backend_headers_with_workflow(client, std::nullopt);
}

BackendResult<HttpResponse> send_backend_request(const BackendClient& client,
                                                 BackendRequest request) {
  HttpRequest http;
  http.method = std::move(request.method);
  http.url = client.base_url + request.path;
  http.headers = std::move(request.headers);
  http.body = std::move(request.body);
  // A per-request limit wins; without one the client's timeout_secs (60 by default) applies.
  http.timeout_secs = request.timeout_secs.value_or(client.timeout_secs);
  http.max_body_bytes = request.max_body_bytes;
  http.on_body_piece = std::move(request.on_body_piece);
  // Checked after the request fields were moved out, so a missing pool still consumes the request.
  if (!client.http) return backend_request_error("no HTTP client");
  return map_send_result(client.http->send(http));
}

BackendResult<ordered_json> read_json_answer(const HttpResponse& response,
                                             const std::optional<std::string>& failure_op) {
  // Both 200 and 299 count as success.
  if (response.status >= 200 && response.status <= 299) return map_json_result(response);
  std::string body = body_text_or_empty(response);
  if (failure_op) log_backend_failure(*failure_op, response.status, body);
  return backend_response_error(response.status, body, response.headers);
}

Result<BackendClient> copy_backend_client(state::AppState& state) {
  auto guard = state.backend.lock_or("lock");
  if (!guard) return std::move(guard).take_error();
  // Copies the client while the lock is held. The lock is released on return, before the copy is
  // used.
  return **guard;
}

}  // namespace qv::backend
