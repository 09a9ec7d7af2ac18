/*
 * Implements the instruction commands. Template create, update and delete and the feedback
 * suggestion go through run_service_command with a fixed mock answer and a service call. Settings
 * reads and writes go to /me/instruction-settings, or to the local settings store when the backend
 * is mocked. Reading settings lists the templates, fetches the settings, writes back a cleaned
 * copy when ids had to be dropped, and, until the store's migration flag is set, uploads the local
 * settings once if the service holds none. Every service call here is built by json_call.
 */
#include "backend/instructions.h"

#include <algorithm>

#include "backend/commands.h"
#include "core/json_read.h"
#include "core/log.h"
#include "core/uuid.h"
#include "settings/keys.h"
#include "state/app.h"

namespace qv::backend {

using commands::Answer;
using commands::Args;
using commands::Context;

namespace {

constexpr const char* kTemplatesPath = "/me/instruction-templates";
constexpr const char* kSettingsPath = "/me/instruction-settings";

// One JSON request with the common headers (or the given ones).
BackendResult<ordered_json> json_call(const BackendClient& client, const char* method,
                                      std::string path, std::optional<json> body, const char* op,
                                      std::optional<HeaderList> headers = std::nullopt) {
  BackendRequest request;
  request.method = method;
  request.path = std::move(path);
  // Given headers replace the common ones entirely rather than adding to them; the feedback call
  // relies on this to pass its workflow headers.
  request.headers = headers ? std::move(*headers) : backend_headers(client);
  // Without a body the request's body is left unset, so the GET and DELETE calls send none.
  if (body) request.body = JsonBody{dump(*body)};
  auto sent = send_backend_request(client, std::move(request));
  // A request that got no usable answer returns its error unchanged; only an answer that came back
  // is handed to read_json_answer, with op as the operation's name.
  if (!sent) return sent.error();
  return read_json_answer(*sent, std::string(op));
}

// A service error is turned into a plain error holding its JSON text, so fetch and put share one
// Result type; a successful answer is converted to json and decoded by the JSON reader.
Result<InstructionSettings> decode_settings(BackendResult<ordered_json> answer) {
  if (!answer) return Err(answer.error().json_text());
  return jr::read<InstructionSettings>(json(*answer));
}

// The PUT body carries exactly the two settings fields, so the service receives the ids as given,
// sanitized or not.
json settings_body(const InstructionSettings& s) {
  return json{{"active_template_ids", s.active_template_ids},
              {"apply_instructions", s.apply_instructions}};
}

ordered_json settings_json(const InstructionSettings& s) {
  return jr::to_ordered_json(s);
}

// An id of 42 gives "/me/instruction-templates/42".
std::string template_path(std::uint64_t id) {
  return std::string(kTemplatesPath) + "/" + std::to_string(id);
}

Result<std::shared_ptr<settings::Store>> open_store(Context& ctx) {
  return ctx.app.store();
}

InstructionSettings local_settings(Context& ctx) {
  auto store = open_store(ctx);
  // Without a store the reader is given null and returns the defaults: apply off and no active
  // ids.
  return read_local_instruction_settings(store ? store->get() : nullptr);
}

// Only a stored boolean true counts as migrated; a missing store, a missing key or a value of
// another kind all leave the upload pending.
bool migrated(Context& ctx) {
  auto store = open_store(ctx);
  if (!store) return false;
  auto flag = (*store)->get(settings::keys::kInstructionSettingsBackendMigrated);
  return flag && flag->is_boolean() && flag->get<bool>();
}

Result<void> mark_instruction_settings_migrated(Context& ctx) {
  auto store = open_store(ctx);
  if (!store) return std::move(store).take_error();
  // The previous value is kept so that a failed save can put the in-memory store back as it was.
  const auto before = (*store)->get(settings::keys::kInstructionSettingsBackendMigrated);
  (*store)->set(settings::keys::kInstructionSettingsBackendMigrated, true);
  auto saved = (*store)->save();
  // A flag that did not reach the disk is not set: the next read considers
  // the upload again, as it would after a restart.
  if (!saved) {
    // Restores the old value, or removes the key if there was none, so the store in memory matches
    // what is on disk.
    if (before) {
      (*store)->set(settings::keys::kInstructionSettingsBackendMigrated, *before);
    } else {
      (*store)->remove(settings::keys::kInstructionSettingsBackendMigrated);
    }
  }
  // The save's failure is still returned after the rollback, so callers decide whether it ends the
  // command.
  return saved;
}

// The service holds the settings already; a flag that could not be saved
// only means the one-time upload is considered again on the next read.
void mark_after_write(Context& ctx) {
  if (auto r = mark_instruction_settings_migrated(ctx); !r) {
    log::warn(log::kCommandsTarget,
              "Instruction settings saved, but the migration flag was not: {}", r.error());
  }
}

}  // namespace

Answer get_instruction_settings(Context& ctx, const Args&) {
  auto state = app_state(ctx);
  if (!state) return std::move(state).take_error();
  // With a mock backend the answer is the local store's settings as read, with no sanitizing and
  // no upload.
  if ((*state)->mock_backend) return settings_json(local_settings(ctx));
  auto client = copy_backend_client(**state);
  if (!client) return std::move(client).take_error();

  // Templates are listed first because the active ids are checked against them; the list is
  // converted to json once and used by both sanitize calls.
  auto templates = list_instruction_templates(*client);
  if (!templates) return Err(templates.error().json_text());
  auto current = fetch_instruction_settings(*client);
  if (!current) return std::move(current).take_error();
  const json listed(*templates);

  bool wrote = false;
  // Unknown ids, repeats and any past the third are dropped, while apply_instructions is copied.
  // Example: active [5, 9, 5] with templates 5 and 7 listed gives [5], since 9 is unknown and the
  // second 5 is a repeat.
  InstructionSettings cleaned = sanitize_active_template_ids(*current, listed);
  // Only a changed id list is written back, and the service's reply to that PUT becomes the
  // current settings.
  if (cleaned.active_template_ids != current->active_template_ids) {
    auto written = put_instruction_settings(*client, cleaned);
    if (!written) return std::move(written).take_error();
    current = std::move(written);
    wrote = true;
  }

  // The one-time upload of the local settings runs only while the migration flag is unset.
  if (!migrated(ctx)) {
    InstructionSettings local = sanitize_active_template_ids(local_settings(ctx), listed);
    // The service counts as empty only with apply off and no active ids, and the local settings go
    // up only then and only if they hold something, so settings already on the service are never
    // overwritten by the local copy.
    const bool service_empty = !current->apply_instructions && current->active_template_ids.empty();
    if (service_empty && (local.apply_instructions || !local.active_template_ids.empty())) {
      auto written = put_instruction_settings(*client, local);
      if (!written) return std::move(written).take_error();
      current = std::move(written);
      wrote = true;
    }
    // After a write a flag failure is only logged; with nothing written the flag is still set, so
    // the comparison is not repeated, and here a failed save fails the command.
    if (wrote) {
      mark_after_write(ctx);
    } else if (auto r = mark_instruction_settings_migrated(ctx); !r) {
      return std::move(r).take_error();
    }
  }
  return settings_json(*current);
}

Answer set_instruction_settings(Context& ctx, const Args& args) {
  auto given = args.required<InstructionSettings>("settings");
  if (!given) return std::move(given).take_error();
  auto state = app_state(ctx);
  if (!state) return std::move(state).take_error();
  // With a mock backend the given settings go into the store under the keys
  // read_local_instruction_settings reads, unsanitized, and the answer is read back from the store
  // after saving.
  if ((*state)->mock_backend) {
    auto store = open_store(ctx);
    if (!store) return std::move(store).take_error();
    (*store)->set("instruction_apply", given->apply_instructions);
    (*store)->set("instruction_active_template_ids", given->active_template_ids);
    if (auto r = (*store)->save(); !r) return std::move(r).take_error();
    return settings_json(read_local_instruction_settings(store->get()));
  }
  auto client = copy_backend_client(**state);
  if (!client) return std::move(client).take_error();
  // The given settings are sent unsanitized; the answer shown is the service's decoded reply, not
  // the input.
  auto written = put_instruction_settings(*client, *given);
  if (!written) return std::move(written).take_error();
  // The service holds the new settings already, but the user is told that
  // the save did not complete.
  if (auto r = mark_instruction_settings_migrated(ctx); !r) return std::move(r).take_error();
  return settings_json(*written);
}

Answer create_template(Context& ctx, const Args& args) {
  auto name = args.required<std::string>("name");
  if (!name) return std::move(name).take_error();
  auto scope = args.required<std::string>("scope");
  if (!scope) return std::move(scope).take_error();
  auto content = args.required<std::string>("content");
  if (!content) return std::move(content).take_error();
  log::debug(log::kCommandsTarget, "backend_create_instruction_template requested name={}", *name);
  // Two lambdas are passed, one building the fixed mock answer and one sending the request; which
  // of them runs is left to run_service_command.
  return run_service_command(
      ctx, nullptr,
      [] {
        return ordered_json(json{{"id", 1}, {"mock", true}});
      },
      [&](const BackendClient& client) {
        // All three fields are required for a new template, and each is sent as a plain string.
        return json_call(client, "POST", kTemplatesPath,
                         json{{"content", *content}, {"name", *name}, {"scope", *scope}},
                         "create_instruction_template");
      });
}

Answer update_template(Context& ctx, const Args& args) {
  auto id = args.required<std::uint64_t>("templateId");
  if (!id) return std::move(id).take_error();
  // The checks after each optional argument fail only on an argument error, not on absence; each
  // of name, scope and content then goes through optional_json.
  auto name = args.optional<std::string>("name");
  if (!name) return std::move(name).take_error();
  auto scope = args.optional<std::string>("scope");
  if (!scope) return std::move(scope).take_error();
  auto content = args.optional<std::string>("content");
  if (!content) return std::move(content).take_error();
  log::debug(log::kCommandsTarget, "backend_update_instruction_template requested id={}", *id);
  return run_service_command(
      ctx, nullptr,
      [&] {
        return ordered_json(json{{"id", *id}, {"mock", true}});
      },
      [&](const BackendClient& client) {
        return json_call(client, "PUT", template_path(*id),
                         json{{"content", optional_json(*content)},
                              {"name", optional_json(*name)},
                              {"scope", optional_json(*scope)}},
                         "update_instruction_template");
      });
}

Answer delete_template(Context& ctx, const Args& args) {
  auto id = args.required<std::uint64_t>("templateId");
  if (!id) return std::move(id).take_error();
  log::debug(log::kCommandsTarget, "backend_delete_instruction_template requested id={}", *id);
  return run_service_command(
      ctx, nullptr,
      [&] {
        // The mock answer reports the deleted template as inactive.
        return ordered_json(json{{"id", *id}, {"mock", true}, {"status", "inactive"}});
      },
      [&](const BackendClient& client) {
        // DELETE is sent with no body and the common headers.
        return json_call(client, "DELETE", template_path(*id), std::nullopt,
                         "delete_instruction_template");
      });
}

Answer generate_feedback_instruction(Context& ctx, const Args& args) {
  auto original = args.optional<std::string>("originalTextSnippet");
  if (!original) return std::move(original).take_error();
  auto corrected = args.optional<std::string>("correctedText");
  if (!corrected) return std::move(corrected).take_error();
  auto comment = args.required<std::string>("userCorrectionComment");
  if (!comment) return std::move(comment).take_error();
  return run_service_command(
      ctx, nullptr,
      [] {
        return ordered_json(
            json{{"mock", true},
                 {"suggested_instruction_content",
                  "Toujours orthographier les noms propres comme l'utilisateur l'indique."},
                 {"suggested_instruction_title", "Orthographe noms propres"}});
      },
      [&](const BackendClient& client) {
        return json_call(client, "POST", "/actions/feedback/generate-instruction",
                         json{{"corrected_text", optional_json(*corrected)},
                              {"original_text_snippet", optional_json(*original)},
                              {"user_correction_comment", *comment}},
                         "generate_feedback_instruction",
                         backend_headers_with_workflow(client, uuid_v4()));
      });
}

InstructionSettings sanitize_active_template_ids(const InstructionSettings& settings,
                                                 const json& templates) {
  std::vector<std::uint64_t> known;
  // A templates value that is not an array, entries that are not objects, and ids that are not
  // non-negative integers are all ignored, so an unusable list leaves nothing known and clears
  // every active id.
  if (templates.is_array()) {
    for (const auto& t : templates) {
      if (!t.is_object()) continue;
      auto id = t.find("id");
      if (id != t.end() && is_non_negative_integer(*id)) known.push_back(id->get<std::uint64_t>());
    }
  }
  InstructionSettings out;
  out.apply_instructions = settings.apply_instructions;
  for (std::uint64_t id : settings.active_template_ids) {
    // The cap is checked before filtering and input order is kept. Example: [1, 2, 2, 3, 4] with
    // all listed gives [1, 2, 3]: the second 2 is a repeat, and 4 arrives after three are kept.
    if (out.active_template_ids.size() >= kMaxActiveTemplates) break;
    auto& kept = out.active_template_ids;
    if (std::find(known.begin(), known.end(), id) == known.end()) continue;
    if (std::find(kept.begin(), kept.end(), id) != kept.end()) continue;
    kept.push_back(id);
  }
  return out;
}

InstructionSettings read_local_instruction_settings(const settings::Store* store) {
  InstructionSettings s;
  if (store == nullptr) return s;
  // Values of the wrong kind are skipped rather than reported: a non-boolean leaves apply off, and
  // array entries that are not non-negative integers are dropped one by one, so [3, "x", -1, 4]
  // gives [3, 4].
  if (auto apply = store->get("instruction_apply"); apply && apply->is_boolean()) {
    s.apply_instructions = apply->get<bool>();
  }
  if (auto ids = store->get("instruction_active_template_ids"); ids && ids->is_array()) {
    for (const auto& id : *ids) {
      if (is_non_negative_integer(id)) s.active_template_ids.push_back(id.get<std::uint64_t>());
    }
  }
  return s;
}

BackendResult<ordered_json> list_instruction_templates(const BackendClient& client) {
  auto answer =
      json_call(client, "GET", kTemplatesPath, std::nullopt, "list_instruction_templates");
  // A 2xx answer that is not an array becomes a request error naming "a sequence"; errors and
  // arrays pass through unchanged.
  if (answer && !answer->is_array()) {
    return backend_request_error(jr::invalid_type(json(*answer), "a sequence"));
  }
  return answer;
}

Result<InstructionSettings> fetch_instruction_settings(const BackendClient& client) {
  return decode_settings(
      json_call(client, "GET", kSettingsPath, std::nullopt, "get_instruction_settings"));
}

Result<InstructionSettings> put_instruction_settings(const BackendClient& client,
                                                     const InstructionSettings& settings) {
  // The PUT's reply is decoded as settings, so callers get the settings as the service returned
  // them.
  return decode_settings(
      json_call(client, "PUT", kSettingsPath, settings_body(settings), "set_instruction_settings"));
}

}  // namespace qv::backend
