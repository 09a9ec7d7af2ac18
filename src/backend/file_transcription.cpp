/*
 * Sends an audio file from disk as a multipart upload to POST /transcriptions, logs the shape of
 * the answer and reads the fields the history keeps from it. transcribe_file assembles a file part
 * streamed from the shared descriptor, plus optional profile and duration text parts, and sends it
 * with the service headers and a 300-second timeout before reading the JSON answer.
 * mock_file_transcription builds the answer used instead of the service. read_file_answer takes
 * text, model and duration from an answer, treating keys of the wrong type leniently.
 */
#include "backend/file_transcription.h"

#include <charconv>
#include <cmath>

#include "backend/transcription.h"
#include "core/log.h"
#include "core/text.h"

namespace qv::backend {

// Each pass strips trailing slashes and looks at the last component. A "." loses its one
// character, so the slash before it is stripped on the next pass. Traces: "a/b/./" goes to "a/b/."
// then "a/b/" then "a/b", giving "b"; "." alone goes to "" and gives none; "a/.." and "/" give
// none.
std::optional<std::string> file_name_of_path(const std::string& path) {
  std::string_view rest(path);
  for (;;) {
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    auto slash = rest.rfind('/');
    std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (last == ".") {
      rest.remove_suffix(1);
      continue;
    }
    if (last.empty() || last == "..") return std::nullopt;
    return std::string(last);
  }
}

std::string duration_seconds_text(double seconds) {
  char buffer[512];
  // Fixed notation without a precision gives the shortest text that reads back exactly; 512 bytes
  // holds the longest fixed form of any double. A failure falls back to "0".
  auto r = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
  if (r.ec != std::errc()) return "0";
  return std::string(buffer, r.ptr);
}

namespace {

void log_answer_shape(const ordered_json& answer) {
  constexpr const char* kTarget = kBackendLogTarget;
  // Only the type and sizes are logged, never the transcribed text itself.
  switch (answer.type()) {
    case ordered_json::value_t::null:
      log::info(kTarget, "Backend transcribe_file response null");
      break;
    case ordered_json::value_t::boolean:
      log::info(kTarget, "Backend transcribe_file response bool={}", answer.get<bool>());
      break;
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned:
    case ordered_json::value_t::number_float:
      log::info(kTarget, "Backend transcribe_file response number={}", dump(answer));
      break;
    case ordered_json::value_t::string:
      log::info(kTarget, "Backend transcribe_file response string_len={}",
                answer.get_ref<const std::string&>().size());
      break;
    case ordered_json::value_t::array:
      log::info(kTarget, "Backend transcribe_file response array_len={}", answer.size());
      break;
    case ordered_json::value_t::object: {
      // Keys appear in the answer's own order, each debug-quoted, as in ["text", "model"].
      std::string keys = "[";
      for (auto it = answer.begin(); it != answer.end(); ++it) {
        if (keys.size() > 1) keys += ", ";
        keys += debug_quoted(it.key());
      }
      keys += "]";
      std::optional<std::size_t> text_len;
      if (auto t = answer.find("text"); t != answer.end() && t->is_string()) {
        text_len = t->get_ref<const std::string&>().size();
      }
      log::info(kTarget, "Backend transcribe_file response keys={} text_len={}", keys,
                log::some_or_none(text_len));
      break;
    }
    // The remaining JSON types log nothing.
    default:
      break;
  }
}

std::optional<std::string> text_of(const ordered_json& answer, const char* key) {
  auto it = answer.find(key);
  // A key that is present but not a string counts as absent.
  if (it == answer.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

BackendResult<ordered_json> transcribe_file(const BackendClient& client, const FileUpload& upload) {
  Multipart form;
  MultipartPart file_part;
  file_part.name = "file";
  file_part.filename = upload.part_name;
  // The media type comes from the path's extension, not from part_name.
  file_part.content_type = audio_content_type(upload.path);
  file_part.file = upload.file;
  form.push_back(std::move(file_part));
  auto text_part = [&](const char* name, std::string value) {
    MultipartPart part;
    part.name = name;
    part.data = std::move(value);
    form.push_back(std::move(part));
  };
  if (upload.profile_id) text_part("profile_id", std::to_string(*upload.profile_id));
  // A NaN, infinite, zero or negative duration is left out of the form entirely.
  if (upload.duration_secs && std::isfinite(*upload.duration_secs) && *upload.duration_secs > 0) {
    text_part("duration_seconds", duration_seconds_text(*upload.duration_secs));
  }
  BackendRequest request;
  request.method = "POST";
  request.path = "/transcriptions";
  request.headers = backend_headers_with_workflow(client, upload.workflow_id);
  request.body = std::move(form);
  request.timeout_secs = kFileTranscriptionTimeoutSecs;
  auto sent = send_backend_request(client, std::move(request));
  // A send failure is returned unchanged.
  if (!sent) return sent.error();
  auto answer = read_json_answer(*sent, std::string("transcribe_file"));
  // The shape is logged only for an answer that was read successfully.
  if (answer) log_answer_shape(*answer);
  return answer;
}

ordered_json mock_file_transcription(const std::string& file_path,
                                     const std::optional<std::string>& filename,
                                     std::optional<std::uint64_t> profile_id) {
  return ordered_json(json{{"file_path", file_path},
                           {"filename", optional_json(filename)},
                           {"mock", true},
                           {"profile_id", optional_json(profile_id)},
                           {"text", "Mock transcription result"}});
}

FileAnswerFields read_file_answer(const ordered_json& answer) {
  FileAnswerFields f;
  // An answer that is not an object yields every field empty.
  if (!answer.is_object()) return f;
  f.text = text_of(answer, "text");
  f.primary = text_of(answer, "primary_stt_text");
  f.secondary = text_of(answer, "secondary_stt_text");
  f.expected = text_of(answer, "expected_transcription");
  // The first model key present decides, even when it is not a text.
  for (const char* key : {"stt_model_used", "stt_model", "model"}) {
    if (answer.contains(key)) {
      f.model = text_of(answer, key);
      break;
    }
  }
  // Unlike the model keys, a non-number moves on to the next key, while a number that is not
  // positive stops the search. {"duration_seconds":"5","duration":4.2} gives 4.2, but
  // {"duration_seconds":0,"duration":4} gives none.
  for (const char* key : {"duration_seconds", "duration"}) {
    auto it = answer.find(key);
    if (it == answer.end() || !it->is_number()) continue;
    double d = it->get<double>();
    if (std::isfinite(d) && d > 0) f.duration_secs = d;
    break;
  }
  return f;
}

}  // namespace qv::backend
