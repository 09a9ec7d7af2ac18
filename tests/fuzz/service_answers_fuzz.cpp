// The readers of the service's answers: the first byte picks the answer (and
// its status), the rest is its body. Error bodies give an error whose JSON
// text parses; list answers are arrays or request errors; the readers of
// transcriptions, sync items, devices, instruction settings and the release
// manifest take what they need or refuse, and never throw.
#include <algorithm>
#include <cmath>

#include "backend/client.h"
#include "backend/errors.h"
#include "backend/file_transcription.h"
#include "backend/instructions.h"
#include "backend/text_actions.h"
#include "backend/transcription.h"
#include "fuzz_support.h"
#include "history/sync.h"
#include "history/timestamps.h"
#include "updates/updater.h"

using qv::json;
using qv::ordered_json;
using qv::fuzz::check;
using namespace qv::backend;

namespace {

// Fourteen statuses, both 2xx and failures; which reader runs is chosen apart from the status.
constexpr long kStatuses[] = {200, 201, 204, 400, 401, 403, 404, 409, 413, 422, 429, 500, 502, 503};

// An error, whatever body made it, must turn into JSON text that parses to an object, and must
// have some text to display.
void check_error(const BackendError& error) {
  auto parsed = qv::parse_json_text(error.json_text());
  check(parsed && parsed->is_object(), "an error whose JSON text does not parse");
  check(!backend_error_display(error).empty(), "an error with nothing to show");
}

// A 2xx answer's body as JSON, or the error it gives.
std::optional<ordered_json> answer_of(long status, std::string_view body, bool list) {
  // Only the status and the body vary between runs; the content type and request id are always the
  // same.
  HttpResponse response;
  response.status = status;
  response.headers = {{"content-type", "application/json"}, {"x-request-id", "req-1"}};
  response.body = std::string(body);
  auto value = read_json_answer(response, std::nullopt);
  if (!value) {
    check_error(value.error());
    // A refusal is allowed only for a status outside 2xx or a body that is not JSON; a 2xx answer
    // whose body parses must be read.
    check(status < 200 || status > 299 || !qv::parse_json_text(body),
          "a 2xx answer that parses was refused");
    return std::nullopt;
  }
  // The converse also holds: an answer that was read must have carried a 2xx status.
  check(status >= 200 && status <= 299, "a failure status was read as an answer");
  // List readers get only arrays; any other value read from a list answer ends the run without a
  // check.
  if (list && !value->is_array()) return std::nullopt;
  return *value;
}

// Each extractor runs only so that it would crash or throw on bad input; only the file answer's
// duration is checked, and only for being finite.
void transcription(const ordered_json& answer) {
  (void)extract_transcript_text(answer);
  (void)extract_stt_variants(answer);
  (void)extract_expected_transcription(answer);
  (void)extract_model_used(answer);
  (void)text_action_output(answer);
  auto fields = read_file_answer(answer);
  if (fields.duration_secs) {
    check(std::isfinite(*fields.duration_secs), "a duration that is not a number");
  }
}

// Non-object elements are skipped. A created_at that is missing, not a string, or not parseable
// leaves the instant empty, and in every case the pulled values must number 17.
void sync_items(const ordered_json& items) {
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    auto created = item.find("created_at");
    std::optional<qv::history::UtcInstant> at;
    if (created != item.end() && created->is_string()) {
      at = qv::history::parse_history_timestamp(created->get<std::string>());
    }
    auto values = qv::history::pulled_item_values(item, "sync-1", at);
    check(values.size() == 17, "a pulled item without all its values");
  }
}

// Settings that do not read are dropped. Without a templates member the sanitizer gets an empty
// array.
void instruction_settings(const ordered_json& answer) {
  auto settings = qv::jr::read<InstructionSettings>(json(answer));
  if (!settings) return;
  const json templates = answer.contains("templates") ? json(answer["templates"]) : json::array();
  auto clean = sanitize_active_template_ids(*settings, templates);
  check(clean.active_template_ids.size() <= kMaxActiveTemplates, "too many active templates");
  // Each kept id appears once and was among the ids asked for, and at most kMaxActiveTemplates
  // remain.
  for (auto id : clean.active_template_ids) {
    check(std::count(clean.active_template_ids.begin(), clean.active_template_ids.end(), id) == 1,
          "an active template listed twice");
    check(std::count(settings->active_template_ids.begin(), settings->active_template_ids.end(),
                     id) > 0,
          "an active template that was not asked for");
  }
}

// The running version is fixed at 0.2.52. Only a reason for a refusal and a url and signature for
// an offer are checked here.
void manifest(std::string_view text, bool downgrades) {
  auto offer = qv::updates::read_release_manifest(text, "0.2.52", downgrades);
  if (!offer) {
    check(!offer.error().empty(), "a manifest refused without a reason");
    return;
  }
  if (*offer) {
    check(!(*offer)->url.empty() && !(*offer)->signature.empty(), "an offer without package");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t pick = data[0];
  const std::string_view body = qv::fuzz::text(data + 1, size - 1);
  // The upper five bits pick the status. For example, pick 0x2A gives 42 >> 3 = 5, which is 409,
  // and 42 % 8 = 2, the transcription reader, which reads with 200 whatever the status.
  const long status = kStatuses[(pick >> 3) % std::size(kStatuses)];
  // The low three bits pick the reader, and 6 and 7 both fall to the manifest. Its downgrade flag,
  // bit 3, is also the lowest bit of the status index.
  switch (pick % 8) {
    case 0: {  // an error body with any status
      HeaderList headers = {{"content-type", "application/json"}, {"x-request-id", "r"}};
      // Error bodies are turned into errors under any status, 2xx included. The body decode is
      // checked as an error only when it fails.
      check_error(backend_response_error(status, body, headers));
      auto decoded = map_body_decode_result(body);
      if (!decoded) check_error(decoded.error());
      break;
    }
    case 1:  // profiles, instruction templates
      (void)answer_of(status, body, true);
      break;
    case 2:
      // Cases 2 to 5 read with status 200, so a refusal there can come only from a body that is
      // not JSON.
      if (auto a = answer_of(200, body, false)) transcription(*a);
      break;
    case 3:
      if (auto a = answer_of(200, body, true)) sync_items(*a);
      break;
    case 4:
      if (auto a = answer_of(200, body, true)) (void)qv::history::read_sync_devices(*a);
      break;
    case 5:
      if (auto a = answer_of(200, body, false)) instruction_settings(*a);
      break;
    default:
      manifest(body, (pick & 8) != 0);
      break;
  }
  return 0;
}
