// Upload of a finished recording to the transcription endpoint, and the
// readers that pick the text and its companions out of the answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "backend/client.h"

namespace qv::backend {

// The upload's limit: QUILLOVOX_TRANSCRIBE_TIMEOUT_SECS when its whole value
// is an unsigned decimal integer ("+" allowed), else 60 s. Read at each upload.
std::uint64_t transcribe_timeout_secs();
std::uint64_t parse_transcribe_timeout(const std::optional<std::string>& value);

// The media type of a file name by its extension (case-insensitive).
std::string audio_content_type(const std::string& file_name);

// POST /transcriptions: the `file` part, then `profile_id` when given.
BackendResult<ordered_json> transcribe_audio(const BackendClient& client, const std::string& audio,
                                             const std::string& file_name,
                                             std::optional<std::uint64_t> profile_id,
                                             const std::optional<std::string>& workflow_id);

std::optional<std::string> extract_transcript_text(const ordered_json& answer);
// Primary and secondary recognition texts.
std::pair<std::optional<std::string>, std::optional<std::string>> extract_stt_variants(
    const ordered_json& answer);
std::optional<std::string> extract_expected_transcription(const ordered_json& answer);
std::optional<std::string> extract_model_used(const ordered_json& answer);

}  // namespace qv::backend
