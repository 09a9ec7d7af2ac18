/*
 * Creates BackendError values with their JSON text, and maps each stage of an HTTP exchange onto
 * them: sending, reading the body and parsing it. A request or response error has its text
 * computed once when it is built, so json_text never changes afterwards. Every failure routed
 * through backend_request_error or backend_response_error is logged at error level before it is
 * returned.
 */
#include "backend/errors.h"

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"

namespace qv::backend {

namespace {

// The format shown in log lines: Some(quoted text) or None.
std::string optional_debug(const std::optional<std::string>& v) {
  return v ? "Some(" + debug_quoted(*v) + ")" : std::string("None");
}

// The first of "detail", "message", "error" that holds a text.
std::optional<std::string> message_from_json(const json& body) {
  if (!body.is_object()) return std::nullopt;
  // A key holding something other than a string is skipped, so {"detail":5,"message":"x"} gives
  // "x".
  for (const char* key : {"detail", "message", "error"}) {
    auto it = body.find(key);
    if (it != body.end() && it->is_string())
      return cut_outside_text(it->get_ref<const std::string&>());
  }
  return std::nullopt;
}

bool is_visible_ascii_or_tab(std::string_view value) {
  for (unsigned char c : value) {
    // Tab is allowed; any other control byte or any byte of 127 and above rejects the whole id, so
    // a non-ASCII request id is dropped rather than cut.
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

}  // namespace

BackendError BackendError::request(std::string message) {
  BackendError e;
  e.kind_ = BackendErrorKind::Request;
  e.message_ = std::move(message);
  e.text_ = backend_error_json("request_error", std::nullopt, e.message_, std::nullopt);
  return e;
}

BackendError BackendError::response(long status, std::optional<std::string> message,
                                    std::optional<std::string> request_id) {
  BackendError e;
  e.kind_ = BackendErrorKind::Response;
  e.status_ = status;
  e.message_ = std::move(message);
  e.request_id_ = std::move(request_id);
  e.text_ = backend_error_json("backend_response", status, e.message_, e.request_id_);
  return e;
}

std::string backend_error_json(std::string_view type, std::optional<long> status,
                               const std::optional<std::string>& message,
                               const std::optional<std::string>& request_id) {
  // The header lists these keys in ascending order; a missing status, message or request id is
  // written through optional_json.
  json out = json::object();
  out["message"] = optional_json(message);
  out["request_id"] = optional_json(request_id);
  out["status"] = optional_json(status);
  out["type"] = std::string(type);
  return dump(out);
}

std::string backend_error_display(const BackendError& error) {
  return error.json_text();
}

BackendError backend_request_error(const std::string& failure) {
  log::error(kBackendLogTarget, "Backend request error: {}", failure);
  return BackendError::request(failure);
}

BackendError backend_response_error(long status, std::string_view body, const HeaderList& headers) {
  std::string_view trimmed = trim_view(body);
  std::optional<std::string> message;
  // A body that is empty or only whitespace leaves the message none.
  if (!trimmed.empty()) {
    std::string text = utf8_lossy(trimmed);
    // A JSON body with no text under "detail", "message" or "error", or a body that is not JSON,
    // falls back to the raw text when it is short enough. For example, a 300-byte plain body gives
    // no message, while a 40-byte one becomes the message.
    if (auto parsed = parse_json(text)) message = message_from_json(*parsed);
    // The raw-size rule counts the bytes as received.
    if (!message && trimmed.size() <= kMaxRawMessageBytes) message = std::move(text);
  }
  std::optional<std::string> request_id;
  // find_header takes the first x-request-id in any letter case; an id containing a control or
  // non-ASCII byte is dropped.
  if (auto id = find_header(headers, "x-request-id"); id && is_visible_ascii_or_tab(*id)) {
    request_id = cut_outside_text(*id);
  }
  log::error(kBackendLogTarget, "Backend response error status={} request_id={} message={}", status,
             optional_debug(request_id), optional_debug(message));
  return BackendError::response(status, std::move(message), std::move(request_id));
}

BackendResult<HttpResponse> map_send_result(Result<HttpResponse> sent) {
  // The transport's failure text becomes the request error's message.
  if (!sent) return backend_request_error(sent.error());
  return std::move(*sent);
}

std::string body_text_or_empty(const HttpResponse& response) {
  // Used when the body is only wanted for logging or error details, not as a result.
  return response.body_error ? std::string() : response.body;
}

BackendResult<std::string> map_transport_result(const HttpResponse& response) {
  // An unreadable body is a request error even though a status arrived.
  if (response.body_error) return backend_request_error(*response.body_error);
  return utf8_lossy(response.body);
}

BackendError body_decode_error(const std::string& parser_error) {
  // The parser quotes what it read last, which may be most of the body.
  return backend_request_error(utf8_lossy(cut_outside_text(parser_error)));
}

BackendResult<ordered_json> map_body_decode_result(std::string_view text) {
  auto value = parse_json_text<ordered_json>(text);
  // The parser's description passes through body_decode_error, which cuts it and replaces invalid
  // UTF-8.
  if (!value) return body_decode_error(value.error());
  return std::move(*value);
}

BackendResult<ordered_json> map_json_result(const HttpResponse& response) {
  if (response.body_error) return backend_request_error(*response.body_error);
  return map_body_decode_result(response.body);
}

void log_backend_failure(std::string_view op, long status, std::string_view body) {
  // Logs only the body's length, never its content.
  log::error(kBackendLogTarget, "Backend {} failed status={} body_len={}", op, status, body.size());
}

}  // namespace qv::backend
