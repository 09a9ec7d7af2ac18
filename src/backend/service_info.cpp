/*
 * Reads what the service reports about itself and the key in use (version, health, profiles, /me)
 * with small GET requests, and supplies fixed mock answers for each. Version and health go through
 * read_text_then_json, profiles and client information through read_json_answer. The version check
 * for an address not yet configured uses its own HttpClient and sends no headers.
 */
#include "backend/service_info.h"

#include "backend/config.h"
#include "core/json_read.h"

namespace qv::backend {

namespace {

// Version and health read the body as text whatever the status, so an
// unreadable body is a request error even for an error status.
BackendResult<ordered_json> read_text_then_json(const BackendResult<HttpResponse>& sent) {
  if (!sent) return sent.error();
  // A body that could not be read is returned as an error before the status is looked at, so it
  // wins over an error status.
  auto text = map_transport_result(*sent);
  if (!text) return text.error();
  // Only statuses 200 to 299 decode the text as JSON; any other status becomes a response error
  // built from the raw body and headers.
  if (sent->status >= 200 && sent->status <= 299) return map_body_decode_result(*text);
  return backend_response_error(sent->status, sent->body, sent->headers);
}

BackendResult<HttpResponse> get(const BackendClient& client, const char* path,
                                std::uint64_t max_body_bytes = kSmallAnswerMaxBytes) {
  BackendRequest request;
  request.path = path;
  request.headers = backend_headers(client);
  request.max_body_bytes = max_body_bytes;
  return send_backend_request(client, std::move(request));
}

}  // namespace

BackendResult<ordered_json> get_backend_version(const BackendClient& client) {
  return read_text_then_json(get(client, "/version"));
}

BackendResult<ordered_json> get_backend_version_for_url(const std::string& base_url) {
  // Its own client: testing an address never touches the shared pool, and
  // never hands the key to an address that is not configured yet.
  HttpClient http;
  HttpRequest request;
  // The limit is kVersionForUrlTimeoutSecs instead of the request's 60 s default, and the request
  // carries no headers.
  request.url = normalize_base_url(base_url) + "/version";
  request.timeout_secs = kVersionForUrlTimeoutSecs;
  request.max_body_bytes = kSmallAnswerMaxBytes;
  return read_text_then_json(map_send_result(http.send(request)));
}

BackendResult<ordered_json> backend_health_check(const BackendClient& client) {
  return read_text_then_json(get(client, "/health"));
}

BackendResult<ordered_json> list_profiles(const BackendClient& client) {
  auto sent = get(client, "/profiles", kJsonAnswerMaxBytes);
  if (!sent) return sent.error();
  auto value = read_json_answer(*sent, "list_profiles");
  // A 2xx answer that is not an array becomes a request error naming "a sequence".
  if (value && !value->is_array()) {
    return backend_request_error(jr::invalid_type(json(*value), "a sequence"));
  }
  return value;
}

BackendResult<ordered_json> get_client_info(const BackendClient& client) {
  auto sent = get(client, "/me");
  if (!sent) return sent.error();
  return read_json_answer(*sent, "client_info");
}

ordered_json mock_backend_version() {
  return ordered_json{{"mock", true}, {"version", "mock-backend-v0.0.0"}};
}

ordered_json mock_health_check() {
  return ordered_json{{"mock", true}, {"status", "ok"}};
}

ordered_json mock_profiles() {
  return ordered_json::array({ordered_json{{"id", 1}, {"name", "Mock Profile A"}},
                              ordered_json{{"id", 2}, {"name", "Mock Profile B"}}});
}

ordered_json mock_client_info() {
  return ordered_json{
      {"client_name", "Mock client"}, {"key_expiry", nullptr}, {"max_devices", nullptr}};
}

}  // namespace qv::backend
