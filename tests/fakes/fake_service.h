// A fake transcription service for tests: a small HTTP/1.1 server on
// 127.0.0.1 (a free port chosen by the system) that records every request
// and answers from a script.
//
//   FakeService svc;                                   // listening at once
//   svc.on("GET", "/health", FakeReply::json_reply(200, {{"status", "ok"}}));
//   svc.on("POST", "/transcriptions", [](const FakeRequest& r) {
//     return FakeReply::json_reply(200, {{"text", r.part("file")->filename.value_or("")}});
//   });
//   ... point the client at svc.url() ...
//   auto reqs = svc.requests_to("GET", "/health");     // in arrival order
//   reqs[0].header("x-api-key");                        // first value, any case
//
// Recorded per request: method, path, query (without "?"), every header in
// arrival order with its name as sent (empty values included), the raw body,
// the body parsed as JSON when it is JSON, and for multipart/form-data the
// parts (name, filename, content type, bytes) in order, plus the index of the
// connection it came on (so pooled connections can be told apart).
//
// Answers are chosen by exact method and path (the query is not part of the
// match): a fixed `FakeReply` (status, body, headers that may repeat, and a
// delay before answering) or a handler called with the request. A request
// without a scripted answer gets 404 {"detail":"no answer scripted for M P"}.
// A later `on` for the same route replaces the earlier one. Connections are
// kept alive; the destructor stops the server, cutting pending delays short.
// `closed_local_port()` gives a port where connections are refused.
//
// The standalone program `qv-fake-service` serves the same from a routes file
// (see fake_service_main.cpp) and prints each request as a JSON line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.h"

namespace qv::test {

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

struct FakePart {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string data;
};

struct FakeRequest {
  std::string method;
  std::string path;
  std::string query;
  FakeHeaders headers;
  std::string body;
  std::optional<json> json_body;
  std::vector<FakePart> parts;
  int connection = 0;
  // The body's length, and on a route that counts bodies (count_bodies) its
  // FNV-1a 64 hash instead of the body itself.
  std::uint64_t body_size = 0;
  std::optional<std::uint64_t> body_hash;

  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
  // Lower-cased names of the headers beginning with `prefix` ("x-"), in order.
  std::vector<std::string> header_names_with_prefix(std::string_view prefix) const;
  const FakePart* part(std::string_view name) const;
  // A JSON rendering for logs and the standalone program (part bytes as sizes).
  json to_json() const;
};

// A point in a reply's body where the rest waits until the test releases
// it (or the server stops).
class FakeHold {
 public:
  void release();
  // Waits until the bytes before the point have been sent.
  bool wait_reached(std::chrono::milliseconds timeout) const;

 private:
  friend class FakeService;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool reached_ = false;
  bool released_ = false;
};

struct FakeReply {
  int status = 200;
  std::string body;
  FakeHeaders headers;
  std::chrono::milliseconds delay{0};
  // Body framing: Content-Length (default), chunked in pieces of this many
  // bytes, or a Content-Length for the whole body of which only the first
  // `cut_after` bytes are sent before the connection closes.
  std::size_t chunk_size = 0;
  std::optional<std::size_t> cut_after;
  // With a Content-Length body: the first `hold_at` bytes are sent, the rest
  // once `hold` is released.
  std::shared_ptr<FakeHold> hold;
  std::size_t hold_at = 0;

  static FakeReply json_reply(int status, const json& body, FakeHeaders headers = {});
  static FakeReply text(int status, std::string body, FakeHeaders headers = {});
  // A chunked body that repeats `chunk` until the client stops reading.
  static FakeReply endless_chunked(int status, std::string chunk);
  bool endless = false;
  FakeReply with_delay(std::chrono::milliseconds d) && {
    delay = d;
    return std::move(*this);
  }
};

class FakeService {
 public:
  using Handler = std::function<FakeReply(const FakeRequest&)>;

  // Listens on 127.0.0.1:`port` (0: any free port). Throws when it cannot.
  explicit FakeService(int port = 0);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:{port}"
  std::string url() const;

  void on(const std::string& method, const std::string& path, FakeReply reply);
  void on(const std::string& method, const std::string& path, Handler handler);
  // Answers every path that begins with `prefix` and has no exact route.
  void on_prefix(const std::string& method, const std::string& prefix, Handler handler);
  // Bodies sent to this route are counted and hashed as they arrive, never
  // kept (for uploads larger than memory should hold).
  void count_bodies(const std::string& method, const std::string& path);

  // The context routes a dictation calls around its upload, answered as a
  // service without document memory answers them.
  void serve_context();
  // A service that keeps instruction templates and settings: a created
  // template takes the next id (from 1), an update changes the fields given
  // (not null), a delete removes it; the settings are the last ones PUT,
  // at first {"active_template_ids":[],"apply_instructions":false}. Routes
  // scripted afterwards with `on` take precedence.
  void serve_instructions();
  // The state behind those routes (tests seed and inspect it).
  void set_instruction_templates(const json& templates);
  json instruction_templates() const;
  void set_instruction_settings(const json& settings);
  json instruction_settings() const;
  // A WebSocket peer at `path`: a GET there asking to upgrade is recorded,
  // answered 101, and its connection then carries frames. Text messages
  // received on any socket are kept in arrival order; pings are answered,
  // a close is echoed.
  void serve_websocket(const std::string& path);
  std::vector<std::string> ws_messages() const;
  bool wait_ws_messages(std::size_t count, std::chrono::milliseconds timeout) const;
  // Sends a text frame on every open socket; false when none is open.
  bool ws_send(const std::string& text);
  int ws_open() const;
  // Called for every request as it is recorded (before the answer).
  void set_observer(std::function<void(const FakeRequest&)> observer);

  std::vector<FakeRequest> requests() const;
  std::vector<FakeRequest> requests_to(const std::string& method, const std::string& path) const;
  // Waits until at least `count` requests were recorded.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  void clear_requests();
  // Connections accepted so far.
  int connections() const;

  // Stops listening and closes every connection (the destructor does this).
  void stop();

 private:
  void accept_loop();
  void serve(int fd, int connection);
  // Answers are shared, not copied: a fixed reply is built once.
  using Route = std::function<std::shared_ptr<const FakeReply>(const FakeRequest&)>;
  static Route route_of(Handler handler);
  std::shared_ptr<const FakeReply> answer(const FakeRequest& request);
  // Sleeps up to `d`; false when the server stopped meanwhile.
  bool sleep_for(std::chrono::milliseconds d);
  // Waits until `hold` is released; false when the server stopped first.
  bool wait_released(FakeHold& hold);

  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  int port_ = 0;
  std::thread accept_thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::pair<std::string, std::string>, Route> routes_;
  std::vector<std::pair<std::pair<std::string, std::string>, Route>> prefix_routes_;
  std::vector<std::pair<std::string, std::string>> counted_routes_;
  mutable std::mutex instructions_mutex_;
  json templates_ = json::array();
  std::uint64_t next_template_id_ = 1;
  json instruction_settings_ = {{"active_template_ids", json::array()},
                                {"apply_instructions", false}};
  std::function<void(const FakeRequest&)> observer_;
  std::vector<std::string> ws_paths_;
  std::vector<int> ws_fds_;
  mutable std::mutex ws_send_mutex_;  // one frame at a time on a socket
  std::vector<std::string> ws_messages_;
  std::vector<FakeRequest> requests_;
  std::vector<int> connection_fds_;
  std::vector<std::thread> connection_threads_;
  int connection_count_ = 0;
};

// FNV-1a 64 of `bytes`, continued from `hash` (the offset basis by default).
std::uint64_t fnv1a64(std::string_view bytes, std::uint64_t hash = 0xcbf29ce484222325ULL);

// A 127.0.0.1 port on which nothing listens (for refused connections).
int closed_local_port();

}  // namespace qv::test
