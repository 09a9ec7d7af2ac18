/*
 * Runs text actions: a text and a profile id go to POST /actions/text under a new workflow id and
 * a 300 s limit, or a fixed mock answer is returned when the command runs against the mock
 * service. to_upper_full and text_action_echo_answer build a local echo answer whose output_text
 * is the input upper-cased. text_action_output picks the output text out of an answer by trying a
 * fixed list of keys in order.
 */
#include "backend/text_actions.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "backend/commands.h"
#include "core/uuid.h"

namespace qv::backend {

using commands::Answer;
using commands::Args;
using commands::Context;

BackendResult<ordered_json> run_text_action_request(const BackendClient& client,
                                                    const std::string& text,
                                                    std::uint64_t profile_id,
                                                    const std::string& workflow_id) {
  BackendRequest request;
  request.method = "POST";
  request.path = "/actions/text";
  request.headers = backend_headers_with_workflow(client, workflow_id);
  request.body = JsonBody{dump(json{{"profile_id", profile_id}, {"text", text}})};
  request.timeout_secs = kTextActionTimeoutSecs;
  auto sent = send_backend_request(client, std::move(request));
  if (!sent) return sent.error();
  // No operation name is passed to read_json_answer, and a 2xx body of any JSON kind is returned
  // as is.
  return read_json_answer(*sent, std::nullopt);
}

std::string to_upper_full(const std::string& text) {
  // The root locale keeps "i" → "I" under a Turkish default locale too.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  // The UTF-8 text is converted to UTF-16 and back; full case mapping may lengthen it, so the
  // output is not the same size as the input.
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

ordered_json text_action_echo_answer(const std::string& text, std::uint64_t profile_id, bool echo,
                                     bool mock) {
  // Keys are set in alphabetical order on an ordered_json, so the answer is written out in that
  // order.
  ordered_json answer = ordered_json::object();
  answer["echo"] = echo;
  answer["mock"] = mock;
  answer["output_text"] = to_upper_full(text);
  answer["profile_id"] = profile_id;
  answer["text"] = text;
  return answer;
}

std::optional<std::string> text_action_output(const ordered_json& answer) {
  if (!answer.is_object()) return std::nullopt;
  // The first string found wins, and a key whose value is not a string is skipped, so
  // {"output_text": null, "text": "a"} gives "a"; data.output_text is looked at only after all
  // three.
  for (const char* key : {"output_text", "text", "result"}) {
    auto it = answer.find(key);
    if (it != answer.end() && it->is_string()) return it->get<std::string>();
  }
  auto data = answer.find("data");
  if (data != answer.end() && data->is_object()) {
    auto it = data->find("output_text");
    if (it != data->end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

Answer backend_run_text_action(Context& ctx, const Args& args) {
  auto profile_id = args.required<std::uint64_t>("profileId");
  if (!profile_id) return std::move(profile_id).take_error();
  auto text = args.required<std::string>("text");
  if (!text) return std::move(text).take_error();
  return run_service_command(
      ctx, nullptr,
      [&] {
        return ordered_json(json{{"mock", true},
                                 {"profile_id", *profile_id},
                                 {"result", "Mock text action"},
                                 {"text", *text}});
      },
      [&](const BackendClient& client) {
        // Each run gets a fresh workflow id from uuid_v4.
        return run_text_action_request(client, *text, *profile_id, uuid_v4());
      });
}

}  // namespace qv::backend
