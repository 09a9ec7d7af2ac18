/*
 * Sends one HTTP request through libcurl and collects its status, headers and body. HttpClient
 * holds a curl share handle, so connections, TLS sessions and DNS results are reused across sends,
 * with each kind of shared data guarded by its own mutex. send creates a fresh easy handle per
 * call, builds the header list and the JSON, multipart or empty body, and registers header, body
 * and progress callbacks that fill a Collected record. The body limit is enforced while data
 * arrives. A transfer that fails after a final head still returns a response, with body_error set.
 */
#include "backend/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <climits>
#include <cstdio>
#include <mutex>
#include <vector>

#include "core/tasks.h"
#include "core/text.h"

namespace qv::backend {

bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    // Control bytes other than tab are rejected, and so is DEL; bytes above 127 pass.
    if ((c < 32 && c != '\t') || c == 127) return false;
  }
  return true;
}

std::optional<std::string> find_header(const HeaderList& headers, std::string_view name) {
  // Matching ignores ASCII letter case, and only the first match is returned.
  std::string wanted = to_lower_ascii(name);
  for (const auto& [n, v] : headers) {
    if (to_lower_ascii(n) == wanted) return v;
  }
  return std::nullopt;
}

std::string body_too_large_text(std::uint64_t max_bytes) {
  return fmt::format("response body too large (over {} bytes)", max_bytes);
}

long timeout_ms_from_secs(std::uint64_t secs) {
  constexpr auto kMax = static_cast<std::uint64_t>(LONG_MAX);
  // A zero timeout would turn curl's timeout off, so it becomes 1 ms. Large values clamp instead
  // of overflowing: 300 gives 300000, and anything above LONG_MAX/1000 gives LONG_MAX.
  if (secs == 0) return 1;
  if (secs > kMax / 1000) return LONG_MAX;
  return static_cast<long>(secs * 1000);
}

struct HttpClient::Shared {
  CURLSH* share = nullptr;
  // One mutex per curl_lock_data value; at() checks that the index is in range.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

namespace {

constexpr long kLargeAnswerReadBytes = 512 * 1024;

void global_init() {
  static std::once_flag once;
  // Runs once per process, before the first share handle is created.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user)->at(data).lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user)->at(data).unlock();
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

// What the callbacks collect of one answer.
struct Collected {
  // The status of the latest head, which is replaced when an informational head is followed by the
  // final one.
  long status = 0;
  // Set only at the blank line closing a head with status 200 or above.
  bool head_done = false;
  HeaderList headers;
  std::string body;
  std::uint64_t received = 0;
  std::uint64_t max_body_bytes = kJsonAnswerMaxBytes;
  const std::function<void(std::string_view)>* on_piece = nullptr;
  bool too_large = false;

  // Only a 2xx answer with a non-empty callback is streamed; any other body is collected in body,
  // so error answers can still be read.
  bool streamed() const {
    return on_piece != nullptr && *on_piece && status >= 200 && status <= 299;
  }
};

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// A large body grown by doubling would briefly need up to three times its
// size; take the announced length (within the limit) at once.
void reserve_announced_body(Collected& c) {
  // Only the first content-length header is looked at; a value that does not parse fully or
  // exceeds the limit reserves nothing.
  for (const auto& [name, value] : c.headers) {
    if (to_lower_ascii(name) != "content-length") continue;
    std::uint64_t length = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (ec == std::errc() && end == value.data() + value.size() && length <= c.max_body_bytes) {
      c.body.reserve(static_cast<std::size_t>(length));
    }
    return;
  }
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<Collected*>(user);
  std::string_view line(data, size * count);
  // The status is the digits after the first space, so "HTTP/1.1 100 Continue" gives 100 until the
  // final head replaces it.
  if (line.rfind("HTTP/", 0) == 0) {
    // A new head (after an informational answer) starts afresh.
    c->headers.clear();
    c->head_done = false;
    auto sp = line.find(' ');
    c->status = 0;
    if (sp != std::string_view::npos) {
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        c->status = c->status * 10 + (line[i] - '0');
      }
    }
    return size * count;
  }
  if (line == "\r\n" || line == "\n") {
    // The blank line after an informational head does not mark the head as done.
    if (c->status >= 200) {
      c->head_done = true;
      if (!c->streamed()) reserve_announced_body(*c);
    }
    return size * count;
  }
  auto colon = line.find(':');
  // A line without a colon is ignored.
  if (colon != std::string_view::npos) {
    c->headers.emplace_back(std::string(line.substr(0, colon)),
                            std::string(trim_ows(line.substr(colon + 1))));
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<Collected*>(user);
  const size_t n = size * count;
  // Refused while arriving: an endless body never fills the memory.
  if (n > c->max_body_bytes - c->received) {
    c->too_large = true;
    // This makes curl_easy_perform fail; send checks too_large first, so the size text is what the
    // caller sees.
    return CURL_WRITEFUNC_ERROR;
  }
  // Streamed bytes count toward the limit as well.
  c->received += n;
  if (c->streamed()) {
    (*c->on_piece)(std::string_view(data, n));
  } else {
    c->body.append(data, n);
  }
  return n;
}

// Lets the exit path stop requests that would otherwise wait for minutes.
int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK, which describe_failure
  // reports as "request cancelled".
  return TaskRunner::global().cancelled() ? 1 : 0;
}

// Feeds a file part from its descriptor; curl rewinds through the seek.
struct FileFeed {
  const RegularFile* file = nullptr;
  std::uint64_t pos = 0;
};

size_t feed_file(char* buffer, size_t size, size_t count, void* user) {
  auto* feed = static_cast<FileFeed*>(user);
  // Reads at the feed's own offset; a negative result aborts the upload.
  long got = feed->file->read_at(feed->pos, buffer, size * count);
  if (got < 0) return CURL_READFUNC_ABORT;
  feed->pos += static_cast<std::uint64_t>(got);
  return static_cast<size_t>(got);
}

int seek_file(void* user, curl_off_t offset, int origin) {
  // Only absolute seeks are supported, which is what a rewind needs.
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  static_cast<FileFeed*>(user)->pos = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

std::string describe_failure(CURLcode code, const char* errbuf) {
  // curl's error buffer holds the more detailed text; the generic code text is used only when the
  // buffer is empty.
  std::string text =
      errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  if (code == CURLE_ABORTED_BY_CALLBACK) return "request cancelled";
  // A timeout while still connecting reads "Connection time-out", which the
  // page's error classifier would not take for a timeout.
  if (code == CURLE_OPERATION_TIMEDOUT && text.find("timed out") == std::string::npos) {
    return text + " (timed out)";
  }
  // The "dns error: " prefix marks failures to resolve either the host or the proxy.
  if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY) {
    return "dns error: " + text;
  }
  return text;
}

}  // namespace

HttpClient::HttpClient() : shared_(std::make_unique<Shared>()) {
  global_init();
  shared_->share = curl_share_init();
  // If the share handle cannot be created, every request runs without sharing.
  if (shared_->share != nullptr) {
    curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, share_lock);
    curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, share_unlock);
    curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, &shared_->locks);
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
}

HttpClient::~HttpClient() {
  if (shared_->share != nullptr) curl_share_cleanup(shared_->share);
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Err("cannot create an HTTP request");
  CURL* h = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  Collected collected;
  collected.max_body_bytes = request.max_body_bytes;
  collected.on_piece = &request.on_body_piece;

  // Header values are checked here, before the list exists: a value with a
  // control byte would split the header block.
  curl_slist* raw_list = nullptr;
  auto append = [&](const std::string& line) {
    // If appending fails, the list built so far is kept and only that line is lost.
    if (curl_slist* next = curl_slist_append(raw_list, line.c_str())) raw_list = next;
  };
  for (const auto& [name, value] : request.headers) {
    // A header whose name or value fails the check is silently left out.
    if (!is_valid_header_value(value) || !is_valid_header_value(name)) continue;
    // "name;" is curl's way of sending a header with an empty value.
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  // An empty "Expect:" stops curl from adding "Expect: 100-continue" to uploads.
  append("Expect:");
  if (std::holds_alternative<JsonBody>(request.body)) append("Content-Type: application/json");
  std::unique_ptr<curl_slist, ListDeleter> list(raw_list);

  // Declared before the form, which reads from them until it is freed.
  std::vector<std::unique_ptr<FileFeed>> feeds;
  std::unique_ptr<curl_mime, MimeDeleter> mime;
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Redirects are not followed; a 3xx answer is returned as it is.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms_from_secs(request.timeout_secs));
  if (shared_->share != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &collected);
  // An answer allowed to be large is read in large pieces: a bulk list
  // arrives in a few hundred reads instead of thousands.
  if (request.max_body_bytes > kJsonAnswerMaxBytes) {
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kLargeAnswerReadBytes);
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &collected);
  // Progress reporting must be on for on_progress to be called at all.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);

  if (const auto* json_body = std::get_if<JsonBody>(&request.body)) {
    // The size is set before COPYPOSTFIELDS so curl copies exactly that many bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(json_body->text.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, json_body->text.c_str());
  } else if (const auto* parts = std::get_if<Multipart>(&request.body)) {
    mime.reset(curl_mime_init(h));
    if (!mime) return Err("cannot create a multipart form");
    for (const auto& p : *parts) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      curl_mime_name(part, p.name.c_str());
      if (p.file) {
        feeds.push_back(std::make_unique<FileFeed>());
        feeds.back()->file = p.file.get();
        // The part's length is announced from the file's size, and its bytes are read through
        // feed_file and seek_file.
        curl_mime_data_cb(part, static_cast<curl_off_t>(p.file->size()), feed_file, seek_file,
                          nullptr, feeds.back().get());
      } else {
        curl_mime_data(part, p.data.data(), p.data.size());
      }
      if (p.filename) curl_mime_filename(part, p.filename->c_str());
      if (p.content_type) curl_mime_type(part, p.content_type->c_str());
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
  } else if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  // Any other method, such as PUT or DELETE, is sent as a custom request on top of the body set up
  // above.
  if (request.method != "GET" && request.method != "POST") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  if (collected.too_large) return Err(body_too_large_text(request.max_body_bytes));
  // A failure after a final head, such as a timeout during the body, still yields a response with
  // its status and headers.
  if (rc != CURLE_OK && !(collected.head_done && collected.status >= 200)) {
    return Err(describe_failure(rc, errbuf));
  }
  HttpResponse response;
  response.status = collected.status;
  response.headers = std::move(collected.headers);
  if (rc == CURLE_OK) {
    response.body = std::move(collected.body);
  } else {
    // The partial body is discarded, and the failure text is kept as body_error.
    response.body_error = describe_failure(rc, errbuf);
  }
  return response;
}

}  // namespace qv::backend
