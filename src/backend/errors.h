// The error of every service call and how answers turn into it. A call ends
// in a value, a response error (the service answered with a status outside
// 200-299) or a request error (no usable answer). Both errors travel as one
// JSON text {"message","request_id","status","type"}, which commands return
// as their error text and the interface classifies.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "backend/http.h"
#include "core/json.h"
#include "core/result.h"

namespace qv::backend {

inline constexpr const char* kBackendLogTarget = "app_lib::backend";
// Longest raw body (trimmed, in bytes) kept as a message.
inline constexpr std::size_t kMaxRawMessageBytes = 280;

enum class BackendErrorKind { Request, Response };

class BackendError {
 public:
  // A request error: null status and request id.
  static BackendError request(std::string message);
  static BackendError response(long status, std::optional<std::string> message,
                               std::optional<std::string> request_id);

  BackendErrorKind kind() const { return kind_; }
  std::optional<long> status() const { return status_; }
  const std::optional<std::string>& message() const { return message_; }
  const std::optional<std::string>& request_id() const { return request_id_; }
  // The JSON text, which is also the error's text form.
  const std::string& json_text() const { return text_; }

 private:
  BackendError() = default;
  BackendErrorKind kind_ = BackendErrorKind::Request;
  std::optional<long> status_;
  std::optional<std::string> message_;
  std::optional<std::string> request_id_;
  std::string text_;
};

// A value of a service call, or its error.
template <class T>
class [[nodiscard]] BackendResult {
 public:
  BackendResult(T value)
      : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  BackendResult(BackendError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T take() && { return std::get<0>(std::move(v_)); }
  const BackendError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, BackendError> v_;
};

// The JSON text: keys message, request_id, status, type (ascending order).
std::string backend_error_json(std::string_view type, std::optional<long> status,
                               const std::optional<std::string>& message,
                               const std::optional<std::string>& request_id);
// The text form of an error (its JSON text).
std::string backend_error_display(const BackendError& error);

// A failure without any answer: logs "Backend request error: {}".
BackendError backend_request_error(const std::string& failure);
// An answer with an error status: message from the body, request id from the
// first x-request-id header; logs "Backend response error …".
BackendError backend_response_error(long status, std::string_view body, const HeaderList& headers);

// Sending: the answer, or a request error.
BackendResult<HttpResponse> map_send_result(Result<HttpResponse> sent);
// The raw body bytes, or empty when the body could not be read.
std::string body_text_or_empty(const HttpResponse& response);
// The body as text (invalid UTF-8 replaced), or a request error when it
// could not be read.
BackendResult<std::string> map_transport_result(const HttpResponse& response);
// The request error of a body that does not parse, from the parser's description.
BackendError body_decode_error(const std::string& parser_error);
// A body text parsed as JSON, or a request error with the parser's description.
BackendResult<ordered_json> map_body_decode_result(std::string_view text);
// A response's body decoded as JSON: an unreadable body or a parse failure is
// a request error.
BackendResult<ordered_json> map_json_result(const HttpResponse& response);

// "Backend {op} failed status={} body_len={}" at error level.
void log_backend_failure(std::string_view op, long status, std::string_view body);

}  // namespace qv::backend
