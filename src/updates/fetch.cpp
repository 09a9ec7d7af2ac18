/*
 * Runs one HTTP GET through libcurl's easy interface and streams its body to caller callbacks.
 * fetch wires a Transfer record into the header, write and progress callbacks. on_header picks the
 * final 2xx head after interim and redirect heads, checks the announced length against max_bytes
 * and calls on_head. Only after that does on_body count blocks and forward them. A callback that
 * aborts stores its message in Transfer::failure, which fetch reports ahead of curl's own code.
 * fetch_text builds on fetch by appending every block to one string.
 */
#include "updates/fetch.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "core/tasks.h"

namespace qv::updates {

namespace {

// Per-request state shared by the three callbacks through curl's user pointer; the pointers refer
// to fetch's arguments and are valid only during its one curl_easy_perform.
struct Transfer {
  CURL* easy = nullptr;
  const FetchOptions* options = nullptr;
  const OnHead* on_head = nullptr;
  const OnBlock* on_block = nullptr;
  long status = 0;
  // Set once the final head passed its checks; body bytes that arrive before it belong to interim
  // or redirect answers and are dropped.
  bool head_seen = false;
  std::uint64_t received = 0;
  // First message of a callback-side abort; fetch reports it in place of the curl code that the
  // abort caused.
  std::optional<std::string> failure;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // Curl calls this once per header line; only the blank line that ends a head is acted on, so
  // each head is judged once it is complete.
  if (line != "\r\n" && line != "\n") return size * count;
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  // Informational and redirect heads are followed by the real one.
  if (status < 200 || (status >= 300 && status < 400)) return size * count;
  t->status = status;
  // For status 400 and up, returning a count other than size*count makes curl abort the transfer.
  if (status > 299) {
    t->failure = fmt::format("the release host answered with status {}", status);
    return 0;
  }
  curl_off_t length = -1;
  curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  std::optional<std::uint64_t> announced;
  // A negative value means no length was announced, as with chunked bodies, so on_head gets an
  // empty optional.
  if (length >= 0) announced = static_cast<std::uint64_t>(length);
  if (announced && *announced > t->options->max_bytes) {
    t->failure = fmt::format("the download of {} bytes exceeds the limit of {} bytes", *announced,
                             t->options->max_bytes);
    return 0;
  }
  t->head_seen = true;
  // on_head may hold no target (fetch_text passes nullptr), hence the check before calling it.
  if (*t->on_head) (*t->on_head)(announced);
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  // Bodies of skipped interim or redirect heads are swallowed without counting against the cap.
  if (!t->head_seen) return n;
  t->received += n;
  // The cap applies to bytes actually received, whatever was announced: with max_bytes 100, blocks
  // of 60 and 50 fail on the second at 110.
  if (t->received > t->options->max_bytes) {
    t->failure = fmt::format("the download exceeds the limit of {} bytes", t->options->max_bytes);
    return 0;
  }
  if (!(*t->on_block)(data, n)) {
    // Keeps a message that is already there; otherwise records a generic one.
    if (!t->failure) t->failure = "the download was abandoned";
    return 0;
  }
  return n;
}

int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK, which fetch turns into
  // "request cancelled".
  return TaskRunner::global().cancelled() ? 1 : 0;
}

}  // namespace

Result<void> fetch(const FetchOptions& options, const OnHead& on_head, const OnBlock& on_block) {
  static std::once_flag once;
  // curl_global_init must run once before any easy handle and is not thread-safe, so call_once
  // guards it across threads.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, void (*)(CURL*)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return Err("cannot create an HTTP request");
  CURL* h = easy.get();
  Transfer t;
  t.easy = h;
  t.options = &options;
  t.on_head = &on_head;
  t.on_block = &on_block;
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::string accept = "Accept: " + options.accept;
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(
      curl_slist_append(nullptr, accept.c_str()), curl_slist_free_all);
  curl_easy_setopt(h, CURLOPT_URL, options.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  // Stops libcurl from using signals for its timeouts, which matters when requests run on worker
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Restricts both the first URL and every redirect target to http and https.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_secs);
  // A limit of 1 byte per second over stall_timeout_secs aborts a transfer that stops moving.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, options.stall_timeout_secs);
  if (options.total_timeout_secs) curl_easy_setopt(h, CURLOPT_TIMEOUT, *options.total_timeout_secs);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // Progress callbacks are off by default; turning them on lets on_progress poll the cancel flag
  // while data flows.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);

  CURLcode rc = curl_easy_perform(h);
  // A callback's own message is more specific than the write error curl reports for it, so it is
  // checked first.
  if (t.failure) return Err(*t.failure);
  if (rc == CURLE_ABORTED_BY_CALLBACK) return Err("request cancelled");
  if (rc != CURLE_OK) {
    // The error buffer holds curl's detailed text when it was filled; otherwise the generic text
    // for the code is used.
    return Err(errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  }
  // A transfer that ended without error but never produced an accepted 2xx head is still a
  // failure.
  if (!t.head_seen) return Err("the release host sent no answer");
  return Ok();
}

Result<std::string> fetch_text(const FetchOptions& options) {
  std::string body;
  // This block callback never refuses, so only the cap, the status or a transport error can stop
  // the transfer.
  auto r = fetch(options, nullptr, [&](const char* data, std::size_t n) {
    body.append(data, n);
    return true;
  });
  if (!r) return std::move(r).take_error();
  return body;
}

}  // namespace qv::updates
