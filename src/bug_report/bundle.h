// The bug-report bundle: a fresh staging folder in the temporary folder with
// the user's report, screenshots, chosen transcriptions and recordings, log
// and telemetry tails, the settings file without its key, and the manifest,
// zipped next to it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace qv::state {
class App;
}

namespace qv::bug_report {

inline constexpr std::uint64_t kMaxBundleZipBytes = 18'874'368;
inline constexpr std::uint64_t kLogTailBytes = 1'048'576;
inline constexpr std::uint64_t kTelemetryTailBytes = 524'288;
inline constexpr std::size_t kMaxLogFiles = 3;
inline constexpr std::int64_t kSelectableHistoryRows = 200;
inline constexpr const char* kBundlePrefix = "quillovox-bug-report-";

struct BugReportSelectedTranscriptionInput {
  static constexpr const char* kName = "BugReportSelectedTranscriptionInput";
  std::int64_t id = 0;
  bool include_audio = false;
  template <class V>
  void visit(V& v) {
    v.field("id", id);
    v.field("includeAudio", include_audio);
  }
};

struct BugReportImageInput {
  static constexpr const char* kName = "BugReportImageInput";
  std::string filename;
  std::string mime_type;
  std::string bytes_base64;
  std::optional<std::uint64_t> size_bytes;
  template <class V>
  void visit(V& v) {
    v.field("filename", filename);
    v.field("mimeType", mime_type);
    v.field("bytesBase64", bytes_base64);
    v.field("sizeBytes", size_bytes);
  }
};

struct CreateBugReportBundleInput {
  static constexpr const char* kName = "CreateBugReportBundleInput";
  std::string title;
  std::string description;
  std::string locale;
  std::vector<BugReportSelectedTranscriptionInput> selected_transcriptions;
  std::vector<BugReportImageInput> clipboard_images;
  template <class V>
  void visit(V& v) {
    v.field("title", title);
    v.field("description", description);
    v.field("locale", locale);
    v.field("selectedTranscriptions", selected_transcriptions);
    v.field("clipboardImages", clipboard_images);
  }
};

struct CreateBugReportBundleResult {
  static constexpr const char* kName = "CreateBugReportBundleResult";
  std::string report_id;
  std::string zip_path;
  std::uint64_t zip_size_bytes = 0;
  std::string subject;
  std::string body_text;
  std::vector<std::string> warnings;
  template <class V>
  void visit(V& v) {
    v.field("reportId", report_id);
    v.field("zipPath", zip_path);
    v.field("zipSizeBytes", zip_size_bytes);
    v.field("subject", subject);
    v.field("bodyText", body_text);
    v.field("warnings", warnings);
  }
};

// ASCII letters and digits, "-", "." and "_" kept, Unicode white space turned
// into "-", everything else dropped; then "-" and then "." stripped from both
// ends. None when nothing is left.
std::optional<std::string> file_name_slug(std::string_view text);

// TMPDIR when set and not empty (made absolute), else "/tmp".
std::filesystem::path system_temp_dir();

// The regular files of a folder (not following links) with their
// modification times; entries that cannot be read are left out.
std::vector<std::pair<std::filesystem::path, std::filesystem::file_time_type>>
scan_files_with_mtime(const std::filesystem::path& dir);

// Writes the last `limit` bytes of `source` (opened without blocking and
// without following a link) to `dest`, created or truncated. False, with
// nothing written, when the source is not a regular file or cannot be read;
// an error when the copy cannot be written.
Result<bool> read_file_tail(const std::string& source, const std::string& dest,
                            std::uint64_t limit);

// `name`, or, when taken, the name with "-2", "-3"… before its extension;
// the result is added to `taken`.
std::string unique_file_name(std::set<std::string>& taken, const std::string& name);

// The screenshot file name of image `n` (from 1).
std::string screenshot_file_name(const std::string& filename, const std::string& mime_type,
                                 std::size_t n);

// The size rule of the ZIP: at most `limit` bytes.
Result<void> check_bundle_size(std::uint64_t size, std::uint64_t limit = kMaxBundleZipBytes);

Result<CreateBugReportBundleResult> create_bug_report_bundle(state::App& app,
                                                             const CreateBugReportBundleInput& in);

}  // namespace qv::bug_report
