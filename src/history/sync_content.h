// The two objects a cloud push carries besides its id: the texts of the
// transcription and what describes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"
#include "history/timestamps.h"

namespace qv::history {

// "text", "primary_text", "secondary_text", "expected_text": each only when
// not blank, sent untrimmed.
json build_sync_content(const std::optional<std::string>& text,
                        const std::optional<std::string>& primary_text,
                        const std::optional<std::string>& secondary_text,
                        const std::optional<std::string>& expected_text);

// "filename" (when not blank), "duration_seconds" (0 when not finite),
// "profile_id" (when given), "model_used" (when not blank),
// "original_timestamp" (RFC 3339, "+00:00") and "source": "desktop".
json build_sync_metadata(const std::optional<std::string>& filename,
                         std::optional<std::uint64_t> profile_id,
                         const std::optional<std::string>& model_used, UtcInstant timestamp,
                         double duration_seconds);

}  // namespace qv::history
