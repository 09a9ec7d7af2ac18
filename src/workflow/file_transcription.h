// Transcription of an audio file already on disk: measured and refused
// past 20 minutes, uploaded straight from its descriptor, and ended like a
// recording (history row, announcement, cloud push, retention).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "state/app.h"

namespace qv::workflow {

// Files measured longer than this are refused before anything is sent.
inline constexpr double kMaxFileDurationSecs = 1200.0;

// The service's answer (any JSON value, unchanged), the mock answer, or the
// error text: "Audio duration exceeds 20 minutes", a service error's JSON
// text, or "lock".
Result<ordered_json> backend_transcribe_file(state::App& app, const std::string& file_path,
                                             const std::optional<std::string>& filename,
                                             std::optional<std::uint64_t> profile_id);

}  // namespace qv::workflow
