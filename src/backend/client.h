// The service client: the address, key and identity of one configuration,
// and one connection pool that every copy shares. Service calls copy the
// client out of the application state and send on the copy, so no lock is
// held while a request waits.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "backend/errors.h"
#include "backend/http.h"
#include "core/result.h"

// The application state holds the client (declared here, defined above).
namespace qv::state {
struct AppState;
}

namespace qv::backend {

inline constexpr std::uint64_t kDefaultTimeoutSecs = 60;

struct BackendClient {
  std::string base_url;  // normalised
  std::string api_key;
  std::optional<std::string> device_id;
  std::optional<std::string> device_platform;
  std::optional<std::string> device_label;
  std::optional<std::string> session_id;
  std::optional<std::string> app_version;
  std::shared_ptr<const HttpClient> http;
  std::uint64_t timeout_secs = kDefaultTimeoutSecs;

  BackendClient with_device_identity(std::optional<std::string> id,
                                     std::optional<std::string> platform,
                                     std::optional<std::string> label) const;
  BackendClient with_session_info(std::optional<std::string> session,
                                  std::optional<std::string> version) const;
};

// A client with the normalised address, the key and a new connection pool.
BackendClient new_backend_client(const std::string& base_url, const std::string& api_key);

// x-api-key (also when empty), x-device-id, x-device-platform,
// x-device-label, x-session-id, x-app-version, x-workflow-id; each only when
// present, and only when its value is a valid header value.
HeaderList backend_headers(const BackendClient& client);
HeaderList backend_headers_with_workflow(const BackendClient& client,
                                         const std::optional<std::string>& workflow_id);

// One service request: the path (beginning with "/") on the client's
// address, with the given headers and body, under the operation's own limit
// or else the client's.
struct BackendRequest {
  std::string method = "GET";
  std::string path;
  HeaderList headers;
  RequestBody body;
  std::optional<std::uint64_t> timeout_secs;
  std::uint64_t max_body_bytes = kJsonAnswerMaxBytes;
  // A 2xx body piece by piece as it arrives (see HttpRequest).
  std::function<void(std::string_view)> on_body_piece;
};

// Sends the request: the answer, whatever its status, or a request error.
BackendResult<HttpResponse> send_backend_request(const BackendClient& client,
                                                 BackendRequest request);

// Reads an answer the common way: 2xx decodes the body as any JSON value;
// another status writes the failure line of `failure_op` (when given), then
// gives the response error.
BackendResult<ordered_json> read_json_answer(const HttpResponse& response,
                                             const std::optional<std::string>& failure_op);

// A copy of the application state's client (sharing its pool); "lock" when
// a holder failed.
Result<BackendClient> copy_backend_client(state::AppState& state);

}  // namespace qv::backend
