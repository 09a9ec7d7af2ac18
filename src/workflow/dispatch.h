// Trigger dispatch: every trigger ends as an action text; the same trigger
// starts a recording when none is active and stops it when one is.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "state/app.h"

namespace qv::workflow {

// What an action text asks for.
struct TriggerAction {
  enum Kind { Profile, VoiceTrigger, Dual, TextAction, Unknown };
  Kind kind = Unknown;
  std::optional<std::uint64_t> profile_id;  // Profile only
};
// "profile:<id>" (the id trimmed, "+" allowed), else the exact names.
TriggerAction parse_trigger_action(const std::string& action);

// A profile id of the store: the key's value when it is a non-negative integer.
std::optional<std::uint64_t> read_stored_profile_id(state::App& app, const char* key);
// `dual_profile_id` when the store holds a non-negative integer there.
std::optional<std::uint64_t> read_dual_profile_id(state::App& app);

// Runs the start, stop or text action the action asks for and waits for
// it; answers and errors are the workflows' own business.
void dispatch_trigger_action(state::App& app, const std::string& action);

// The text action; until it is built, the action does nothing.
using TextActionRunner = std::function<void(state::App&)>;
void set_text_action_runner(TextActionRunner runner);

}  // namespace qv::workflow
