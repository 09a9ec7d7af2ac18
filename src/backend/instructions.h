// Instruction templates and the instruction settings kept by the service,
// the local copy in the settings store and its one-time upload, and the
// feedback call that turns a user's correction into a suggested instruction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/client.h"
#include "commands/table.h"
#include "settings/store.h"

namespace qv::backend {

struct InstructionSettings {
  static constexpr const char* kName = "InstructionSettings";
  bool apply_instructions = false;
  std::vector<std::uint64_t> active_template_ids;
  template <class V>
  void visit(V& v) {
    v.field("apply_instructions", apply_instructions);
    v.field("active_template_ids", active_template_ids);
  }
  bool operator==(const InstructionSettings&) const = default;
};

// At most this many templates are active at once.
inline constexpr std::size_t kMaxActiveTemplates = 3;

// Keeps the ids that name a listed template, each once, at most three.
InstructionSettings sanitize_active_template_ids(const InstructionSettings& settings,
                                                 const json& templates);

// The store's instruction_apply and instruction_active_template_ids (false
// and none without a store or with values of another kind).
InstructionSettings read_local_instruction_settings(const settings::Store* store);

// The service's operations; a service error's text is its JSON text, an
// undecodable settings answer the JSON reader's text.
BackendResult<ordered_json> list_instruction_templates(const BackendClient& client);
Result<InstructionSettings> fetch_instruction_settings(const BackendClient& client);
Result<InstructionSettings> put_instruction_settings(const BackendClient& client,
                                                     const InstructionSettings& settings);

// The bodies of the instruction commands.
commands::Answer get_instruction_settings(commands::Context& ctx, const commands::Args& args);
commands::Answer set_instruction_settings(commands::Context& ctx, const commands::Args& args);
commands::Answer create_template(commands::Context& ctx, const commands::Args& args);
commands::Answer update_template(commands::Context& ctx, const commands::Args& args);
commands::Answer delete_template(commands::Context& ctx, const commands::Args& args);
commands::Answer generate_feedback_instruction(commands::Context& ctx, const commands::Args& args);

}  // namespace qv::backend
