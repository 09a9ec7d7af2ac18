// The HTTP layer of the service client, over libcurl. One `HttpClient` owns a
// share handle (connections, TLS sessions, DNS cache); every request runs on
// its own easy handle, so copies of a client may send from any thread at once.
//
// Rules every request follows: no redirects, http and https only, no
// `Expect: 100-continue`, one total deadline (never "no limit"), header
// values with control bytes never reach the wire, and failures worded so the
// interface can sort them ("dns error: …", curl's "Failed to connect …",
// "… timed out …").
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/regular_file.h"
#include "core/result.h"

namespace qv::backend {

// Header name and value pairs in sending order (a name may repeat).
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A header value is valid when it holds no byte below 32 except tab, and no 127.
bool is_valid_header_value(std::string_view value);

// The first header of that name (ASCII case-insensitive), if any.
std::optional<std::string> find_header(const HeaderList& headers, std::string_view name);

// A limit in seconds as curl milliseconds: saturated, and at least 1 ms so a
// configured 0 never turns into curl's "no limit".
long timeout_ms_from_secs(std::uint64_t secs);

// Answer bodies are collected in memory up to these sizes and refused as
// they arrive past them. Downloads that stream to disk have their own rules.
inline constexpr std::uint64_t kSmallAnswerMaxBytes = 1ull << 20;  // health, version, /me
inline constexpr std::uint64_t kSyncListMaxBytes = 256ull << 20;   // a full pull with reports
inline constexpr std::uint64_t kJsonAnswerMaxBytes = 64ull << 20;  // every other answer

// "response body too large (over {N} bytes)"
std::string body_too_large_text(std::uint64_t max_bytes);

struct MultipartPart {
  std::string name;
  std::string data;
  // A file part has a file name and a media type; a text field has neither.
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  // When set, the part's bytes are streamed from this file (its size at
  // opening) instead of `data`, so a file is never held in memory whole.
  std::shared_ptr<const RegularFile> file = nullptr;
};

struct JsonBody {
  std::string text;  // sent as application/json
};
using Multipart = std::vector<MultipartPart>;
using RequestBody = std::variant<std::monostate, JsonBody, Multipart>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  RequestBody body;
  std::uint64_t timeout_secs = 60;
  std::uint64_t max_body_bytes = kJsonAnswerMaxBytes;
  // When set, a 2xx answer's body is handed here piece by piece as it
  // arrives instead of being kept in `body`; the size limit counts it all
  // the same. Any other answer's body is kept as usual.
  std::function<void(std::string_view)> on_body_piece;
};

struct HttpResponse {
  long status = 0;
  HeaderList headers;
  std::string body;
  // Set when the answer's head arrived but its body could not be read.
  std::optional<std::string> body_error;
};

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole answer. The error is the failure's
  // description (nothing came back, or the head could not be read).
  Result<HttpResponse> send(const HttpRequest& request) const;

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

}  // namespace qv::backend
