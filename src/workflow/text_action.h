// The text action: the text selected in the window that had the focus (X11
// PRIMARY, read without any copy keystroke) goes to the service with the
// text-action profile, and the answer is pasted in its place.
#pragma once

#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "state/app.h"

namespace qv::workflow {

// The `text_action_result` object, or why the action stopped.
Result<ordered_json> run_text_action_workflow(state::App& app,
                                              const std::optional<std::string>& mock_text);

}  // namespace qv::workflow
