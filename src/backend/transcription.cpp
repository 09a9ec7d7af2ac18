/*
 * Uploads audio to POST /transcriptions as a multipart form with a file part and an optional
 * profile_id field, under a limit read from QUILLOVOX_TRANSCRIBE_TIMEOUT_SECS. The extractors pull
 * the transcript, its primary and secondary variants, the expected transcription and the model
 * name out of the JSON answer. Each of them accepts any JSON value and returns nothing where the
 * expected string is not found.
 */
#include "backend/transcription.h"

#include <initializer_list>

#include "core/env.h"
#include "core/text.h"

namespace qv::backend {

std::uint64_t parse_transcribe_timeout(const std::optional<std::string>& value) {
  if (!value) return kDefaultTimeoutSecs;
  // An unset variable, or a value parse_u64 rejects, gives kDefaultTimeoutSecs; a parsed 0 is
  // returned as 0.
  return parse_u64(*value).value_or(kDefaultTimeoutSecs);
}

std::uint64_t transcribe_timeout_secs() {
  return parse_transcribe_timeout(env_raw("QUILLOVOX_TRANSCRIBE_TIMEOUT_SECS"));
}

std::string audio_content_type(const std::string& file_name) {
  // Only the text after the last dot counts and it is compared case-insensitively, so "take.1.MP3"
  // gives audio/mpeg; a name without a dot or with an unknown extension gives
  // application/octet-stream.
  auto dot = file_name.rfind('.');
  if (dot != std::string::npos) {
    static const std::pair<const char*, const char*> kTypes[] = {
        {"wav", "audio/wav"},   {"mp3", "audio/mpeg"},       {"m4a", "audio/mp4"},
        {"aac", "audio/aac"},   {"flac", "audio/flac"},      {"ogg", "audio/ogg"},
        {"oga", "audio/ogg"},   {"opus", "audio/ogg"},       {"wma", "audio/x-ms-wma"},
        {"webm", "video/webm"}, {"mka", "audio/x-matroska"}, {"mkv", "video/x-matroska"}};
    std::string ext = to_lower_ascii(file_name.substr(dot + 1));
    for (const auto& [known, type] : kTypes) {
      if (ext == known) return type;
    }
  }
  return "application/octet-stream";
}

BackendResult<ordered_json> transcribe_audio(const BackendClient& client, const std::string& audio,
                                             const std::string& file_name,
                                             std::optional<std::uint64_t> profile_id,
                                             const std::optional<std::string>& workflow_id) {
  Multipart form;
  // The file part is built from the audio held in memory, with its file pointer left unset so
  // nothing is streamed from disk.
  form.push_back({"file", audio, file_name, audio_content_type(file_name)});
  if (profile_id)
    form.push_back({"profile_id", std::to_string(*profile_id), std::nullopt, std::nullopt});
  BackendRequest request;
  request.method = "POST";
  request.path = "/transcriptions";
  request.headers = backend_headers_with_workflow(client, workflow_id);
  request.body = std::move(form);
  // The environment is read on every call, so a changed variable applies to the next upload.
  request.timeout_secs = transcribe_timeout_secs();
  auto sent = send_backend_request(client, std::move(request));
  if (!sent) return sent.error();
  return read_json_answer(*sent, std::nullopt);
}

namespace {

std::optional<std::string> text_at(const ordered_json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> first_text(const ordered_json& obj,
                                      std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (auto t = text_at(obj, key)) return t;
  }
  return std::nullopt;
}

// The nested object's text under `key`.
std::optional<std::string> nested_text(const ordered_json& obj, const char* parent,
                                       const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(parent);
  // A parent that is not an object makes text_at return nothing.
  if (it == obj.end()) return std::nullopt;
  return text_at(*it, key);
}

// The fallback key counts only when the first key is missing altogether.
std::optional<std::string> text_or_fallback(const ordered_json& obj, const char* key,
                                            const char* fallback) {
  // Example: {"primary_transcription": null, "primary_text": "a"} gives nothing because the first
  // key exists, while without primary_transcription it gives "a".
  if (obj.is_object() && obj.contains(key)) return text_at(obj, key);
  return text_at(obj, fallback);
}

}  // namespace

std::optional<std::string> extract_transcript_text(const ordered_json& answer) {
  // The four top-level keys are tried in this order; data.text is used only when none of them
  // holds a string.
  if (auto t = first_text(answer, {"text", "output_text", "transcription", "transcript"})) return t;
  return nested_text(answer, "data", "text");
}

std::pair<std::optional<std::string>, std::optional<std::string>> extract_stt_variants(
    const ordered_json& answer) {
  return {text_or_fallback(answer, "primary_transcription", "primary_text"),
          text_or_fallback(answer, "secondary_transcription", "secondary_text")};
}

std::optional<std::string> extract_expected_transcription(const ordered_json& answer) {
  return text_at(answer, "expected_transcription");
}

std::optional<std::string> extract_model_used(const ordered_json& answer) {
  if (auto t = first_text(
          answer, {"model_used", "stt_model_used", "stt_model", "model", "model_name", "engine"})) {
    return t;
  }
  // metadata.model is used only when none of the six top-level keys holds a string.
  return nested_text(answer, "metadata", "model");
}

}  // namespace qv::backend
