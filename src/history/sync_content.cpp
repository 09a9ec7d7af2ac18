/*
 * Builds the two JSON objects a cloud push carries: one with the transcription's texts and one
 * with the details that describe it. Each optional text goes through the same blank test, so an
 * absent value and a whitespace-only value both leave their key out. The instant is turned into a
 * system_clock time point and written by the capture-time formatter, so the metadata shares that
 * formatter's text form.
 */
#include "history/sync_content.h"

#include <chrono>
#include <cmath>

#include "core/text.h"
#include "platform/context_capture.h"

namespace qv::history {

namespace {

// Trimming serves only the blank test; the stored value keeps its surrounding whitespace, e.g. "
// hi " is sent as "  hi ".
void put_if_not_blank(json& obj, const char* key, const std::optional<std::string>& value) {
  if (value && !trim_view(*value).empty()) obj[key] = *value;
}

}  // namespace

json build_sync_content(const std::optional<std::string>& text,
                        const std::optional<std::string>& primary_text,
                        const std::optional<std::string>& secondary_text,
                        const std::optional<std::string>& expected_text) {
  json content = json::object();
  put_if_not_blank(content, "text", text);
  put_if_not_blank(content, "primary_text", primary_text);
  put_if_not_blank(content, "secondary_text", secondary_text);
  put_if_not_blank(content, "expected_text", expected_text);
  return content;
}

json build_sync_metadata(const std::optional<std::string>& filename,
                         std::optional<std::uint64_t> profile_id,
                         const std::optional<std::string>& model_used, UtcInstant timestamp,
                         double duration_seconds) {
  json metadata = json::object();
  put_if_not_blank(metadata, "filename", filename);
  // NaN and infinities have no JSON form, so they become the integer 0 rather than a real.
  metadata["duration_seconds"] = std::isfinite(duration_seconds) ? json(duration_seconds) : json(0);
  if (profile_id) metadata["profile_id"] = *profile_id;
  put_if_not_blank(metadata, "model_used", model_used);
  // The nanoseconds are added before duration_cast, which truncates toward zero when the clock's
  // tick is coarser than a nanosecond.
  auto when = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(timestamp.seconds) + std::chrono::nanoseconds(timestamp.nanos)));
  metadata["original_timestamp"] = platform::format_capture_time(when);
  metadata["source"] = "desktop";
  return metadata;
}

}  // namespace qv::history
