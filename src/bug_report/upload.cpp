/*
 * Sends a bug-report ZIP to the service as a multipart POST. backend_upload_bug_report validates
 * its arguments, returns a made-up receipt under the mock backend, and otherwise reads the file
 * through read_bundle, which admits only a bundle-named regular file directly in the temporary
 * folder and within the size limit. The response must have a 2xx status and a JSON object carrying
 * a non-blank report_id; other failures come back as the service's JSON error text.
 */
#include "bug_report/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "backend/client.h"
#include "bug_report/bundle.h"
#include "core/log.h"
#include "core/regular_file.h"
#include "core/text.h"
#include "core/time.h"
#include "state/app.h"

namespace qv::bug_report {

namespace fs = std::filesystem;

Result<std::string> read_bundle(const std::string& zip_path) {
  const Error refused = Err("zip_path is not a bug-report bundle");
  std::error_code ec;
  // absolute plus lexically_normal folds "." and ".." by text alone, so
  // "/tmp/a/../quillovox-bug-report-1.zip" compares as directly in "/tmp".
  fs::path abs = fs::absolute(zip_path, ec).lexically_normal();
  if (ec) return refused;
  // Appending a name and taking its parent drops any trailing separator, so a TMPDIR of "/tmp/"
  // still compares equal to "/tmp".
  fs::path tmp = (system_temp_dir() / "x").lexically_normal().parent_path();
  std::string name = abs.filename().string();
  std::string_view prefix = kBundlePrefix;
  // The name must be longer than the prefix plus ".zip", so "quillovox-bug-report-.zip", with
  // nothing between them, is refused.
  if (abs.parent_path() != tmp || name.size() <= prefix.size() + 4 ||
      name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - 4, 4, ".zip") != 0) {
    return refused;
  }
  // The name is looked up in the temporary folder itself, never through the
  // folders the path went through (a link among them could point anywhere),
  // and what is checked is what is sent: one descriptor.
  auto gone = [](const std::string& why) {
    return Err(backend::backend_request_error(why).json_text());
  };
  int dir = ::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return gone(std::strerror(errno));
  auto opened = open_regular_fd(dir, name, O_RDONLY | O_NOFOLLOW);
  ::close(dir);
  if (!opened.ok()) {
    // A link, a folder or a FIFO is not a bundle; a bundle that has gone or
    // cannot be opened is a failure to read it.
    if (opened.not_regular || opened.error == ELOOP) return refused;
    return gone(opened.message());
  }
  OwnedFd fd(opened.fd);
  // The size open_regular_fd reports is checked before any byte is read, so an oversized bundle is
  // refused without loading it.
  if (auto r = check_bundle_size(opened.size); !r) return std::move(r).take_error();
  std::string bytes;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return gone(std::strerror(errno));
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    // A file that grows while it is read is held to the same limit.
    if (auto r = check_bundle_size(bytes.size()); !r) return std::move(r).take_error();
  }
  return bytes;
}

Result<BackendBugReportUploadResult> backend_upload_bug_report(
    state::App& app, const std::string& zip_path, const std::string& report_id,
    const std::optional<std::string>& title) {
  std::error_code ec;
  // The existence check only feeds the log line; it decides nothing.
  bool exists = fs::exists(zip_path, ec);
  log::debug(log::kCommandsTarget, "backend_upload_bug_report requested report_id={} zip_exists={}",
             report_id, exists);
  if (trim_unicode_view(report_id).empty()) return Err("report_id is required");
  if (trim_unicode_view(zip_path).empty()) return Err("zip_path is required");
  auto state = app.state();
  if (!state) return Err("application state not ready");
  // With the mock backend the file is neither read nor checked, and the receipt echoes the
  // caller's report_id.
  if (state->mock_backend) {
    return BackendBugReportUploadResult{report_id, "received",
                                        rfc3339_utc_offset(std::chrono::system_clock::now())};
  }
  auto client = backend::copy_backend_client(*state);
  if (!client) return std::move(client).take_error();
  auto bytes = read_bundle(zip_path);
  if (!bytes) return std::move(bytes).take_error();
  std::string file_name = fs::path(zip_path).filename().string();
  // A file name that is empty or not valid UTF-8 is replaced by a fixed name for the form part.
  if (!is_valid_utf8(file_name) || file_name.empty()) file_name = "bug-report.zip";
  backend::Multipart parts;
  parts.push_back({"bundle_zip", std::move(*bytes), file_name, "application/zip"});
  parts.push_back({"report_id", report_id, std::nullopt, std::nullopt});
  if (title) {
    std::string t = trim_unicode(*title);
    if (!t.empty()) parts.push_back({"title", t, std::nullopt, std::nullopt});
  }
  backend::BackendRequest request;
  request.method = "POST";
  request.path = "/bug-reports";
  request.headers = backend::backend_headers(*client);
  request.body = std::move(parts);
  request.timeout_secs = kUploadTimeoutSecs;
  auto sent = backend::send_backend_request(*client, std::move(request));
  if (!sent) return Err(sent.error().json_text());

  auto body = backend::map_transport_result(*sent);
  if (!body) return Err(body.error().json_text());
  // Any status outside 200 to 299 is logged with its body and returned as the service's error
  // text.
  if (sent->status < 200 || sent->status > 299) {
    backend::log_backend_failure("upload_bug_report", sent->status, sent->body);
    return Err(
        backend::backend_response_error(sent->status, sent->body, sent->headers).json_text());
  }
  auto answer = backend::map_body_decode_result(*body);
  if (!answer) return Err(answer.error().json_text());

  auto string_member = [&](const char* key) -> std::optional<std::string> {
    if (!answer->is_object()) return std::nullopt;
    auto it = answer->find(key);
    if (it == answer->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto id = string_member("report_id");
  if (!id || trim_unicode_view(*id).empty()) return Err("Backend response missing report_id");
  auto status = string_member("status");
  // A missing or blank status falls back to "received"; received_at stays empty when absent or not
  // a string.
  if (!status || trim_unicode_view(*status).empty()) status = "received";
  return BackendBugReportUploadResult{*id, *status, string_member("received_at")};
}

}  // namespace qv::bug_report
