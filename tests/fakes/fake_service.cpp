/*
 * Runs a loopback HTTP/1.1 server for tests, with one accept thread and one thread per connection.
 * Each connection parses requests: the head, chunked or Content-Length bodies, multipart parts and
 * JSON. It records each request, looks up a scripted reply by exact method and path or by longest
 * prefix, and writes it back. Replies can be delayed, chunked, held, cut short or streamed
 * endlessly. Listed paths upgrade to WebSocket; text messages from clients are recorded, and
 * ws_send broadcasts to them. mutex_ guards the shared state, and cv_ wakes waiters on new
 * requests, messages and stop. Instruction templates and settings use their own mutex. stop()
 * shuts down connections, wakes the accept thread through a pipe and joins every thread.
 */
#include "fakes/fake_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "core/base64.h"

namespace qv::test {

namespace {

// The cast to unsigned char keeps bytes above 127 valid input for std::tolower.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Trims only spaces and tabs, not CR or LF.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Codes not listed get a generic phrase; clients go by the number.
const char* reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// One attribute of a Content-Disposition or Content-Type value: name="x" or name=x.
std::optional<std::string> header_param(std::string_view value, std::string_view param) {
  // The name is matched without regard to case, but the value is taken from the original text, so
  // its case is kept. A match must start the value or follow ';' or a space. In 'form-data;
  // filename="b.wav"; name="a"', the 'name=' inside 'filename=' is skipped and "a" is found. A
  // quoted value runs to the next quote, or to the end if unclosed, with no unescaping. An
  // unquoted value runs to ';' and is trimmed.
  std::string lowered = lower(value);
  std::string key = std::string(param) + "=";
  size_t pos = 0;
  while ((pos = lowered.find(key, pos)) != std::string::npos) {
    bool boundary_ok = pos == 0 || lowered[pos - 1] == ';' || lowered[pos - 1] == ' ';
    if (!boundary_ok) {
      pos += key.size();
      continue;
    }
    std::string_view rest = value.substr(pos + key.size());
    if (!rest.empty() && rest.front() == '"') {
      auto end = rest.find('"', 1);
      return std::string(
          rest.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
    }
    auto end = rest.find(';');
    return std::string(trim_ows(rest.substr(0, end)));
  }
  return std::nullopt;
}

// Splits on CRLF and skips lines without a colon. Names are kept as sent, values are trimmed, and
// duplicate headers stay in order.
FakeHeaders parse_header_lines(std::string_view block) {
  FakeHeaders headers;
  size_t pos = 0;
  while (pos < block.size()) {
    auto end = block.find("\r\n", pos);
    if (end == std::string_view::npos) end = block.size();
    std::string_view line = block.substr(pos, end - pos);
    pos = end + 2;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers.emplace_back(std::string(line.substr(0, colon)),
                         std::string(trim_ows(line.substr(colon + 1))));
  }
  return headers;
}

std::vector<FakePart> parse_multipart(std::string_view body, const std::string& boundary) {
  std::vector<FakePart> parts;
  std::string delim = "--" + boundary;
  // The loop ends at the closing delimiter, or at a part that lacks a blank line or a following
  // delimiter. A part's data is everything between its blank line and the CRLF before the next
  // delimiter.
  size_t pos = body.find(delim);
  while (pos != std::string_view::npos) {
    pos += delim.size();
    if (body.substr(pos, 2) == "--") break;  // closing delimiter
    if (body.substr(pos, 2) == "\r\n") pos += 2;
    auto head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) break;
    FakeHeaders part_headers = parse_header_lines(body.substr(pos, head_end - pos));
    size_t data_start = head_end + 4;
    auto next = body.find("\r\n" + delim, data_start);
    if (next == std::string_view::npos) break;
    FakePart part;
    part.data = std::string(body.substr(data_start, next - data_start));
    for (const auto& [name, value] : part_headers) {
      std::string n = lower(name);
      if (n == "content-disposition") {
        // A part without a name parameter gets an empty name.
        part.name = header_param(value, "name").value_or("");
        part.filename = header_param(value, "filename");
      } else if (n == "content-type") {
        part.content_type = value;
      }
    }
    parts.push_back(std::move(part));
    // `next` points at the CRLF before the delimiter, so skipping 2 lands on the delimiter for the
    // next round.
    pos = next + 2;
  }
  return parts;
}

// Sends `head` then `body` as one stream: a large body goes out from where it
// is kept, never copied behind its head, and a small answer still leaves in
// one segment.
bool send_all(int fd, std::string_view head, std::string_view body = {}) {
  // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE. A
  // partial send is split between the two views: if 10 bytes go out with a 6-byte head, the head
  // empties and 4 bytes come off the body. Once the head is empty, only the body's iovec is
  // passed. A zero or failed send returns false.
  while (!head.empty() || !body.empty()) {
    iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                      {const_cast<char*>(body.data()), body.size()}};
    msghdr message{};
    message.msg_iov = head.empty() ? parts + 1 : parts;
    message.msg_iovlen = head.empty() ? 1 : 2;
    ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    auto sent = static_cast<size_t>(n);
    auto from_head = std::min(sent, head.size());
    head.remove_prefix(from_head);
    body.remove_prefix(sent - from_head);
  }
  return true;
}

// Buffered reading from a connection.
class Reader {
 public:
  // Bytes received beyond the current need stay in buffer_. That lets the next keep-alive request
  // or WebSocket frame be read without loss.
  explicit Reader(int fd) : fd_(fd) {}
  // Reads until `marker`; returns the text before it (marker consumed).
  std::optional<std::string> until(std::string_view marker) {
    for (;;) {
      // Returns nullopt if the connection ends before the marker arrives.
      auto found = buffer_.find(marker);
      if (found != std::string::npos) {
        std::string out = buffer_.substr(0, found);
        buffer_.erase(0, found + marker.size());
        return out;
      }
      if (!fill()) return std::nullopt;
    }
  }
  // Hands the next `n` bytes to `sink` piece by piece, keeping none.
  template <class Sink>
  bool stream(size_t n, Sink&& sink) {
    // A count of 0 returns true without reading.
    while (n > 0) {
      if (buffer_.empty() && !fill()) return false;
      size_t take = std::min(n, buffer_.size());
      sink(std::string_view(buffer_).substr(0, take));
      buffer_.erase(0, take);
      n -= take;
    }
    return true;
  }
  std::optional<std::string> exactly(size_t n) {
    // Returns nullopt if the peer closes before n bytes are buffered.
    while (buffer_.size() < n) {
      if (!fill()) return std::nullopt;
    }
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
  }

 private:
  // Performs a single recv of up to 16 KiB, retrying on EINTR. End of stream or an error gives
  // false.
  bool fill() {
    char chunk[16384];
    for (;;) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
      return true;
    }
  }
  int fd_;
  std::string buffer_;
};

// SHA-1 (for the WebSocket handshake's accept key only).
std::string sha1(std::string_view data) {
  std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::string m(data);
  std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
  // The message is padded with 0x80, then zeros until its length is 56 mod 64, then the bit length
  // in big-endian order. Each 64-byte block is then mixed into h. The result is the 20 raw digest
  // bytes, which the caller base64-encodes.
  m.push_back(static_cast<char>(0x80));
  while (m.size() % 64 != 56) m.push_back('\0');
  for (int i = 7; i >= 0; --i) m.push_back(static_cast<char>((bits >> (i * 8)) & 0xff));
  auto rol = [](std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); };
  for (std::size_t at = 0; at < m.size(); at += 64) {
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
      w[i] = 0;
      for (int b = 0; b < 4; ++b)
        w[i] = (w[i] << 8) | static_cast<unsigned char>(m[at + i * 4 + b]);
    }
    for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      std::uint32_t f, k;
      if (i < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6;
      }
      std::uint32_t t = rol(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = rol(b, 30);
      b = a;
      a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  }
  std::string out;
  for (std::uint32_t v : h)
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((v >> (i * 8)) & 0xff));
  return out;
}

// An unmasked frame from the server.
std::string ws_frame(int opcode, std::string_view payload) {
  // The FIN bit is always set, so every frame is a complete message. Lengths below 126 fit in 7
  // bits, those up to 65535 use a 16-bit extension, and larger ones use 64 bits. A 300-byte
  // payload gets the bytes 126, 0x01, 0x2C.
  std::string f(1, static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(payload.size()));
  } else if (payload.size() < 65536) {
    f.push_back(static_cast<char>(126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    f.push_back(static_cast<char>(127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((payload.size() >> (i * 8)) & 0xff));
  }
  f.append(payload);
  return f;
}

// Reads client frames until the socket closes: text messages (fragments
// joined) go to `on_text`, frames to send back to `reply`.
template <class OnText, class Reply>
void ws_read_frames(Reader& reader, OnText&& on_text, Reply&& reply) {
  std::string message;
  for (;;) {
    auto head = reader.exactly(2);
    if (!head) return;
    auto b0 = static_cast<unsigned char>((*head)[0]);
    auto b1 = static_cast<unsigned char>((*head)[1]);
    // Extended lengths are big-endian. Masked payloads are unmasked with the 4-byte key.
    std::uint64_t length = b1 & 0x7f;
    int extra = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (extra > 0) {
      auto ext = reader.exactly(static_cast<size_t>(extra));
      if (!ext) return;
      length = 0;
      for (char c : *ext) length = (length << 8) | static_cast<unsigned char>(c);
    }
    std::string mask_key = "\0\0\0\0";
    if ((b1 & 0x80) != 0) {
      auto key = reader.exactly(4);
      if (!key) return;
      mask_key = *key;
    }
    // A payload over 64 MiB ends the connection before anything is allocated.
    if (length > (64u << 20)) return;
    auto payload = reader.exactly(static_cast<size_t>(length));
    if (!payload) return;
    for (size_t i = 0; i < payload->size(); ++i) (*payload)[i] ^= mask_key[i % 4];
    int opcode = b0 & 0x0f;
    // A close frame is answered with a close frame carrying its status code (the first two payload
    // bytes), and reading ends. A ping is answered with a pong that carries the same payload.
    if (opcode == 8) {
      reply(ws_frame(8, payload->substr(0, 2)));
      return;
    }
    if (opcode == 9) {
      reply(ws_frame(10, *payload));
      continue;
    }
    // Text (1) and continuation (0) frames build up one message until a frame with FIN set. Binary
    // and pong frames are dropped.
    if (opcode == 1 || opcode == 0) {
      message += *payload;
      if ((b0 & 0x80) != 0) {
        on_text(std::move(message));
        message.clear();
      }
    }
  }
}

}  // namespace

std::optional<std::string> FakeRequest::header(std::string_view name) const {
  // Case-insensitive; the first matching header wins.
  std::string wanted = lower(name);
  for (const auto& [n, v] : headers) {
    if (lower(n) == wanted) return v;
  }
  return std::nullopt;
}

std::size_t FakeRequest::header_count(std::string_view name) const {
  std::string wanted = lower(name);
  return static_cast<std::size_t>(std::count_if(
      headers.begin(), headers.end(), [&](const auto& h) { return lower(h.first) == wanted; }));
}

// Returns the matching names lowercased, in order, duplicates included.
std::vector<std::string> FakeRequest::header_names_with_prefix(std::string_view prefix) const {
  std::vector<std::string> out;
  std::string p = lower(prefix);
  for (const auto& [n, v] : headers) {
    std::string l = lower(n);
    if (l.rfind(p, 0) == 0) out.push_back(l);
  }
  return out;
}

// The pointer stays valid only while `parts` is unchanged.
const FakePart* FakeRequest::part(std::string_view name) const {
  for (const auto& p : parts) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// Bodies and part data appear only as sizes, so the dump stays small.
json FakeRequest::to_json() const {
  json out = json::object();
  out["method"] = method;
  out["path"] = path;
  out["query"] = query;
  out["connection"] = connection;
  json hs = json::array();
  for (const auto& [n, v] : headers) hs.push_back(json::array({n, v}));
  out["headers"] = hs;
  out["body_size"] = body_size;
  out["json"] = json_body ? *json_body : json(nullptr);
  json ps = json::array();
  for (const auto& p : parts) {
    ps.push_back(json{{"name", p.name},
                      {"filename", p.filename ? json(*p.filename) : json(nullptr)},
                      {"content_type", p.content_type ? json(*p.content_type) : json(nullptr)},
                      {"size", p.data.size()}});
  }
  out["parts"] = ps;
  return out;
}

FakeReply FakeReply::json_reply(int status, const json& body, FakeHeaders headers) {
  FakeReply r;
  r.status = status;
  r.body = dump(body);
  r.headers = std::move(headers);
  // Content-Type is appended after the caller's headers.
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

FakeReply FakeReply::text(int status, std::string body, FakeHeaders headers) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// The body is one chunk that serve() repeats until the client stops reading.
FakeReply FakeReply::endless_chunked(int status, std::string chunk) {
  FakeReply r = text(status, std::move(chunk));
  r.endless = true;
  return r;
}

FakeService::FakeService(int port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("fake service: socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error(
        fmt::format("fake service: cannot listen on 127.0.0.1:{}: {}", port, std::strerror(errno)));
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wake_fds_, O_CLOEXEC) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("fake service: pipe failed");
  }
  accept_thread_ = std::thread([this] { accept_loop(); });
}

FakeService::~FakeService() {
  // stop() does nothing after its first call, so an explicit stop() before destruction is
  // harmless.
  stop();
}

std::string FakeService::url() const {
  return fmt::format("http://127.0.0.1:{}", port_);
}

FakeService::Route FakeService::route_of(Handler handler) {
  // Each call builds a new shared reply from the handler's result.
  return [handler = std::move(handler)](const FakeRequest& request) {
    return std::make_shared<const FakeReply>(handler(request));
  };
}

void FakeService::on(const std::string& method, const std::string& path, FakeReply reply) {
  // Kept once and shared by every answer: a scripted body of a hundred
  // megabytes is never copied per request.
  auto kept = std::make_shared<const FakeReply>(std::move(reply));
  std::lock_guard<std::mutex> lock(mutex_);
  // Registering the same method and path again replaces the earlier route.
  routes_[{method, path}] = [kept](const FakeRequest&) { return kept; };
}

void FakeService::on(const std::string& method, const std::string& path, Handler handler) {
  auto route = route_of(std::move(handler));
  std::lock_guard<std::mutex> lock(mutex_);
  routes_[{method, path}] = std::move(route);
}

void FakeService::on_prefix(const std::string& method, const std::string& prefix, Handler handler) {
  auto route = route_of(std::move(handler));
  std::lock_guard<std::mutex> lock(mutex_);
  // Prefix routes are appended. When two match with the same length, the later one answers.
  prefix_routes_.emplace_back(std::pair{method, prefix}, std::move(route));
}

void FakeService::count_bodies(const std::string& method, const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Requests to this route have their bodies hashed as they arrive instead of stored, so large
  // uploads take no memory. body_size and body_hash describe them.
  counted_routes_.emplace_back(method, path);
}

void FakeService::serve_context() {
  on("POST", "/transcriptions/context/begin", FakeReply::json_reply(200, json::object()));
  on("POST", "/transcriptions/context/complete", FakeReply::json_reply(200, json::object()));
  on("POST", "/transcriptions/context/document-memory/lookup",
     FakeReply::json_reply(200, {{"status", "unsupported"}}));
  on("POST", "/transcriptions/context/document-memory/refresh",
     FakeReply::json_reply(200, {{"status", "unsupported"}}));
}

void FakeService::serve_instructions() {
  const std::string templates = "/me/instruction-templates";
  on("GET", templates,
     [this](const FakeRequest&) { return FakeReply::json_reply(200, instruction_templates()); });
  // New templates get the next id and copy content, name and scope; missing keys become null.
  on("POST", templates, [this](const FakeRequest& r) {
    const json body = r.json_body.value_or(json::object());
    std::lock_guard<std::mutex> lock(instructions_mutex_);
    json created = {{"id", next_template_id_++}};
    for (const char* key : {"content", "name", "scope"}) created[key] = body.value(key, json());
    templates_.push_back(created);
    return FakeReply::json_reply(201, created);
  });
  // The id is the rest of the path; an unknown one is a 404 like the service's.
  auto by_id = [this, templates](const FakeRequest& r, bool remove) {
    // The id text is compared with the JSON dump of each stored id. A numeric id 7 matches "7",
    // but a stored string id dumps with quotes and does not match.
    const std::string id_text = r.path.substr(templates.size() + 1);
    std::lock_guard<std::mutex> lock(instructions_mutex_);
    for (auto it = templates_.begin(); it != templates_.end(); ++it) {
      if ((*it)["id"].dump() != id_text) continue;
      if (remove) {
        json gone = {{"id", (*it)["id"]}, {"status", "inactive"}};
        templates_.erase(it);
        return FakeReply::json_reply(200, gone);
      }
      const json body = r.json_body.value_or(json::object());
      for (const char* key : {"content", "name", "scope"}) {
        // PUT changes only keys that are present and not null. DELETE removes the template and
        // returns it with status "inactive".
        if (body.contains(key) && !body[key].is_null()) (*it)[key] = body[key];
      }
      return FakeReply::json_reply(200, *it);
    }
    return FakeReply::json_reply(404, json{{"detail", "template not found"}});
  };
  on_prefix("PUT", templates + "/", [by_id](const FakeRequest& r) { return by_id(r, false); });
  on_prefix("DELETE", templates + "/", [by_id](const FakeRequest& r) { return by_id(r, true); });
  on("GET", "/me/instruction-settings",
     [this](const FakeRequest&) { return FakeReply::json_reply(200, instruction_settings()); });
  on("PUT", "/me/instruction-settings", [this](const FakeRequest& r) {
    set_instruction_settings(r.json_body.value_or(json()));
    return FakeReply::json_reply(200, instruction_settings());
  });
}

void FakeService::set_instruction_templates(const json& templates) {
  std::lock_guard<std::mutex> lock(instructions_mutex_);
  templates_ = templates;
  for (const auto& t : templates_) {
    // Only unsigned numeric ids raise the counter: ids 3 and 9 make the next id at least 10.
    if (t.contains("id") && t["id"].is_number_unsigned())
      next_template_id_ = std::max(next_template_id_, t["id"].get<std::uint64_t>() + 1);
  }
}

json FakeService::instruction_templates() const {
  std::lock_guard<std::mutex> lock(instructions_mutex_);
  return templates_;
}

void FakeService::set_instruction_settings(const json& settings) {
  std::lock_guard<std::mutex> lock(instructions_mutex_);
  instruction_settings_ = settings;
}

json FakeService::instruction_settings() const {
  std::lock_guard<std::mutex> lock(instructions_mutex_);
  return instruction_settings_;
}

void FakeService::serve_websocket(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  ws_paths_.push_back(path);
}

std::vector<std::string> FakeService::ws_messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ws_messages_;
}

bool FakeService::wait_ws_messages(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counts every message recorded so far, including earlier ones. Returns false on timeout.
  return cv_.wait_for(lock, timeout, [&] { return ws_messages_.size() >= count; });
}

bool FakeService::ws_send(const std::string& text) {
  // The descriptor list is copied under mutex_ and used outside it. ws_send_mutex_ is also held
  // while serve() forgets a closed connection, so no frame goes to a descriptor being closed.
  // Returns true if at least one connection got the frame.
  std::lock_guard<std::mutex> send_lock(ws_send_mutex_);
  std::vector<int> fds;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fds = ws_fds_;
  }
  bool sent = false;
  for (int fd : fds) sent = send_all(fd, ws_frame(1, text)) || sent;
  return sent;
}

int FakeService::ws_open() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(ws_fds_.size());
}

void FakeService::set_observer(std::function<void(const FakeRequest&)> observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The observer runs on the connection thread, outside the lock.
  observer_ = std::move(observer);
}

std::vector<FakeRequest> FakeService::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<FakeRequest> FakeService::requests_to(const std::string& method,
                                                  const std::string& path) const {
  std::vector<FakeRequest> out;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& r : requests_) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

bool FakeService::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The count includes every recorded request, WebSocket upgrade requests too.
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void FakeService::clear_requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

int FakeService::connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connection_count_;
}

void FakeService::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    // Only the first call proceeds. shutdown() makes blocked recv and send calls on each
    // connection return, so their threads leave serve().
    stopping_ = true;
    for (int fd : connection_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  char byte = 1;
  (void)!::write(wake_fds_[1], &byte, 1);
  // The accept thread is joined before the thread list is taken, so no connection thread is added
  // after the swap.
  if (accept_thread_.joinable()) accept_thread_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    threads.swap(connection_threads_);
  }
  for (auto& t : threads) t.join();
  ::close(listen_fd_);
  ::close(wake_fds_[0]);
  ::close(wake_fds_[1]);
}

void FakeService::accept_loop() {
  for (;;) {
    // Any event on the pipe ends the loop.
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    // stopping_ is checked under the same lock stop() uses. A connection accepted during stop is
    // closed instead of getting a thread that stop() would never join.
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Connections are numbered from 0; the number becomes FakeRequest::connection.
    int index = connection_count_++;
    connection_fds_.push_back(fd);
    connection_threads_.emplace_back([this, fd, index] { serve(fd, index); });
  }
}

void FakeHold::release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

bool FakeHold::wait_reached(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return reached_; });
}

bool FakeService::wait_released(FakeHold& hold) {
  {
    std::lock_guard<std::mutex> lock(hold.mutex_);
    // Setting reached_ lets a test blocked in wait_reached() go on.
    hold.reached_ = true;
  }
  hold.changed_.notify_all();
  // The server's stop is seen within a tick.
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(hold.mutex_);
      // Waits in 50 ms slices and checks stopping_ between them. A stopping server makes this
      // return false, so the connection closes instead of hanging. The hold's lock is released
      // before mutex_ is taken.
      if (hold.changed_.wait_for(lock, std::chrono::milliseconds(50),
                                 [&] { return hold.released_; })) {
        return true;
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return false;
  }
}

bool FakeService::sleep_for(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Returns false when stop() comes during the delay.
  return !cv_.wait_for(lock, d, [&] { return stopping_; });
}

std::shared_ptr<const FakeReply> FakeService::answer(const FakeRequest& request) {
  Route handler;
  std::function<void(const FakeRequest&)> observer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The request is recorded before lookup, so unscripted requests are logged too.
    requests_.push_back(request);
    auto it = routes_.find({request.method, request.path});
    if (it != routes_.end()) {
      handler = it->second;
    } else {
      // The longest matching prefix answers.
      std::size_t best = 0;
      for (const auto& [route, h] : prefix_routes_) {
        // An exact route beats any prefix. Among prefixes, the longest wins, and a later
        // registration wins a tie.
        if (route.first == request.method && request.path.rfind(route.second, 0) == 0 &&
            route.second.size() >= best) {
          best = route.second.size();
          handler = h;
        }
      }
    }
    // The handler and observer are copied out and run without mutex_, so they can call back into
    // the service (requests(), ws_send(), and so on).
    observer = observer_;
  }
  cv_.notify_all();
  if (observer) observer(request);
  if (handler) return handler(request);
  return std::make_shared<const FakeReply>(FakeReply::json_reply(
      404, json{{"detail", "no answer scripted for " + request.method + " " + request.path}}));
}

void FakeService::serve(int fd, int connection) {
  Reader reader(fd);
  // Each pass handles one request, so keep-alive connections serve several.
  for (;;) {
    auto head = reader.until("\r\n\r\n");
    if (!head) break;
    FakeRequest req;
    bool counted = false;
    // Counted bodies are hashed as they come; others are kept whole.
    auto take_body = [&counted](FakeRequest& r, std::string_view piece) {
      if (!counted) {
        r.body.append(piece);
        return;
      }
      // Each piece continues the running hash, so the result does not depend on how the body was
      // split.
      r.body_hash = fnv1a64(piece, r.body_hash.value_or(0xcbf29ce484222325ULL));
      r.body_size += piece.size();
    };
    req.connection = connection;
    auto line_end = head->find("\r\n");
    std::string request_line = head->substr(0, line_end);
    req.headers = parse_header_lines(
        line_end == std::string::npos ? "" : std::string_view(*head).substr(line_end + 2));
    auto sp1 = request_line.find(' ');
    auto sp2 = request_line.find(' ', sp1 + 1);
    // A malformed request line ends the connection.
    if (sp1 == std::string::npos || sp2 == std::string::npos) break;
    req.method = request_line.substr(0, sp1);
    std::string target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    auto q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.query = target.substr(q + 1);

    {
      std::lock_guard<std::mutex> lock(mutex_);
      counted = std::find(counted_routes_.begin(), counted_routes_.end(),
                          std::pair{req.method, req.path}) != counted_routes_.end();
    }
    // A counted request with no body still carries the hash of empty input.
    if (counted) req.body_hash = fnv1a64("");
    // Upgrades happen only on paths given to serve_websocket. An upgrade request to any other path
    // falls through and is answered as an ordinary GET.
    if (req.method == "GET" && lower(req.header("upgrade").value_or("")) == "websocket") {
      bool served;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        served = std::find(ws_paths_.begin(), ws_paths_.end(), req.path) != ws_paths_.end();
      }
      if (served) {
        // The accept key is the base64 of the SHA-1 of the client's key joined with the fixed
        // handshake string.
        std::string accept = base64_encode(sha1(req.header("sec-websocket-key").value_or("") +
                                                "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"));
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // The upgrade request is recorded here and never goes through answer(), so routes and
          // the observer do not see it.
          requests_.push_back(req);
        }
        cv_.notify_all();
        if (!send_all(fd,
                      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                      "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                          accept + "\r\n\r\n"))
          break;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // The descriptor is registered only after the 101 response, so ws_send cannot write
          // frames before the handshake reply.
          ws_fds_.push_back(fd);
        }
        ws_read_frames(
            reader,
            [&](std::string text) {
              {
                std::lock_guard<std::mutex> lock(mutex_);
                ws_messages_.push_back(std::move(text));
              }
              cv_.notify_all();
            },
            [&](const std::string& frame) {
              // Pong and close replies take the same send lock as ws_send, so frames from two
              // threads never interleave.
              std::lock_guard<std::mutex> lock(ws_send_mutex_);
              send_all(fd, frame);
            });
        // Forgotten under the send lock, so no frame goes to a closed descriptor.
        std::lock_guard<std::mutex> send_lock(ws_send_mutex_);
        std::lock_guard<std::mutex> lock(mutex_);
        ws_fds_.erase(std::remove(ws_fds_.begin(), ws_fds_.end(), fd), ws_fds_.end());
        break;
      }
    }
    if (lower(req.header("expect").value_or("")) == "100-continue") {
      // Sent before the body is read, so a client waiting for it goes on sending.
      if (!send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) break;
    }
    bool complete = true;
    if (lower(req.header("transfer-encoding").value_or("")).find("chunked") != std::string::npos) {
      for (;;) {
        auto size_line = reader.until("\r\n");
        if (!size_line) {
          complete = false;
          break;
        }
        // The size is parsed as hex, and strtoul stops at any chunk extension. Each chunk is read
        // with its trailing CRLF, which is then dropped.
        size_t size = std::strtoul(size_line->c_str(), nullptr, 16);
        if (size == 0) {
          // After the zero chunk, one more line (the empty line ending the trailers) is consumed.
          complete = reader.until("\r\n").has_value();  // trailer end
          break;
        }
        auto chunk = reader.exactly(size + 2);
        if (!chunk) {
          complete = false;
          break;
        }
        take_body(req, std::string_view(*chunk).substr(0, size));
      }
    } else if (auto length = req.header("content-length")) {
      // Without chunking or Content-Length, the request has no body.
      complete = reader.stream(std::strtoull(length->c_str(), nullptr, 10),
                               [&](std::string_view piece) { take_body(req, piece); });
    }
    if (!complete) break;
    // A counted body stays empty, and its size was summed in take_body. Otherwise body_size
    // becomes the stored size.
    req.body_size += req.body.size();

    std::string content_type = req.header("content-type").value_or("");
    // Multipart bodies are split only when a boundary parameter exists, and are never parsed as
    // JSON. Other non-empty bodies go to parse_json.
    if (lower(content_type).rfind("multipart/form-data", 0) == 0) {
      if (auto boundary = header_param(content_type, "boundary"))
        req.parts = parse_multipart(req.body, *boundary);
    } else if (!req.body.empty()) {
      req.json_body = parse_json(req.body);
    }
    bool close_after = lower(req.header("connection").value_or("")) == "close";

    // The shared pointer keeps the reply alive for the whole send, even if its route is replaced
    // meanwhile.
    auto answered = answer(req);
    const FakeReply& reply = *answered;
    // A delay cut short by stop() closes the connection with no reply.
    if (reply.delay.count() > 0 && !sleep_for(reply.delay)) break;
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason_phrase(reply.status));
    for (const auto& [n, v] : reply.headers) out += n + ": " + v + "\r\n";
    // The headers go out, then the same chunk again and again until a send fails. The connection
    // always ends afterwards.
    if (reply.endless) {
      std::string chunk = fmt::format("{:x}\r\n{}\r\n", reply.body.size(), reply.body);
      if (!send_all(fd, out + "Transfer-Encoding: chunked\r\n\r\n")) break;
      while (send_all(fd, chunk)) {
      }
      break;
    }
    // A 10-byte body with chunk_size 4 goes out as chunks of 4, 4 and 2, then the zero chunk, all
    // in one send.
    if (reply.chunk_size > 0) {
      out += "Transfer-Encoding: chunked\r\n\r\n";
      for (std::size_t at = 0; at < reply.body.size(); at += reply.chunk_size) {
        std::string piece = reply.body.substr(at, reply.chunk_size);
        out += fmt::format("{:x}\r\n", piece.size()) + piece + "\r\n";
      }
      out += "0\r\n\r\n";
      if (!send_all(fd, out)) break;
    } else {
      out += fmt::format("Content-Length: {}\r\n\r\n", reply.body.size());
      std::string_view body = reply.body;
      // The headers and the first hold_at bytes (clamped to the body size) go out. The rest
      // follows only after release, and a stop during the hold ends the connection.
      if (reply.hold) {
        const std::size_t at = std::min(reply.hold_at, body.size());
        if (!send_all(fd, out, body.substr(0, at)) || !wait_released(*reply.hold)) break;
        out.clear();
        body.remove_prefix(at);
      }
      // Content-Length announces the full body, but with cut_after only that many bytes of what
      // remains are sent before the connection closes, so the client sees a short body.
      if (!send_all(fd, out, reply.cut_after ? body.substr(0, *reply.cut_after) : body)) break;
    }
    if (close_after || reply.cut_after) break;
  }
  ::shutdown(fd, SHUT_RDWR);
  std::lock_guard<std::mutex> lock(mutex_);
  // The descriptor is closed here, by its own thread, and forgotten so stop()
  // never touches a number the system may have reused.
  connection_fds_.erase(std::remove(connection_fds_.begin(), connection_fds_.end(), fd),
                        connection_fds_.end());
  ::close(fd);
}

std::uint64_t fnv1a64(std::string_view bytes, std::uint64_t hash) {
  // XORs in each byte, then multiplies by the prime, wrapping at 64 bits. Passing a previous
  // result as `hash` continues an earlier run.
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

int closed_local_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("closed_local_port: socket failed");
  // Binding port 0 makes the system choose a free port, which getsockname reads back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("closed_local_port: bind failed");
  }
  // Bound but never listening, then released: connections are refused.
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace qv::test
