// Sending a bundle to the service: POST /bug-reports as a multipart form.
#pragma once

#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace qv::state {
class App;
}

namespace qv::bug_report {

struct BackendBugReportUploadResult {
  static constexpr const char* kName = "BackendBugReportUploadResult";
  std::string report_id;
  std::string status;
  std::optional<std::string> received_at;
  template <class V>
  void visit(V& v) {
    v.field("reportId", report_id);
    v.field("status", status);
    v.field("receivedAt", received_at);
  }
};

inline constexpr std::uint64_t kUploadTimeoutSecs = 120;

// The bytes of the bundle to send. Only a bundle this program makes may be
// sent: a regular file named "quillovox-bug-report-*.zip" directly in the
// temporary folder (opened there by its bare name, never through a link),
// within the size limit; anything else is refused ("zip_path is not a
// bug-report bundle"). Such a name that has gone or cannot be read is a
// service error of the type "request_error" (JSON text, logged).
Result<std::string> read_bundle(const std::string& zip_path);

Result<BackendBugReportUploadResult> backend_upload_bug_report(
    state::App& app, const std::string& zip_path, const std::string& report_id,
    const std::optional<std::string>& title);

}  // namespace qv::bug_report
