// Upload of an audio file from disk to the transcription endpoint: the
// form (file streamed from its descriptor, profile id, measured duration),
// the answer's log line and the fields the history takes from it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "backend/client.h"
#include "core/regular_file.h"

namespace qv::backend {

inline constexpr std::uint64_t kFileTranscriptionTimeoutSecs = 300;

// The last component of a path after dropping trailing "/" and "."
// components; none for "..", an empty path or the root.
std::optional<std::string> file_name_of_path(const std::string& path);

// Plain decimal notation, the shortest that reads back to the same number
// (90 → "90", 1e-7 → "0.0000001").
std::string duration_seconds_text(double seconds);

// Reading a file for a service call: its failure becomes a request error
// (logged "Backend request error: {}") with the system's text as message.
template <class T>
BackendResult<T> map_backend_transport_error(Result<T> read) {
  if (!read) return backend_request_error(read.error());
  return std::move(read).value();
}

struct FileUpload {
  std::shared_ptr<const RegularFile> file;
  std::string path;       // its extension gives the media type
  std::string part_name;  // the file name sent with the part
  std::optional<std::uint64_t> profile_id;
  std::optional<double> duration_secs;  // sent only when finite and above 0
  std::string workflow_id;
};

// POST /transcriptions; logs the failure line or the answer's shape.
BackendResult<ordered_json> transcribe_file(const BackendClient& client, const FileUpload& upload);

// "file_path", "filename", "mock", "profile_id", "text".
ordered_json mock_file_transcription(const std::string& file_path,
                                     const std::optional<std::string>& filename,
                                     std::optional<std::uint64_t> profile_id);

// What the history takes from a file transcription's answer (a key of the
// wrong type counts as absent).
struct FileAnswerFields {
  std::optional<std::string> text;
  std::optional<std::string> primary;
  std::optional<std::string> secondary;
  std::optional<std::string> expected;
  std::optional<std::string> model;
  std::optional<double> duration_secs;
};
FileAnswerFields read_file_answer(const ordered_json& answer);

}  // namespace qv::backend
