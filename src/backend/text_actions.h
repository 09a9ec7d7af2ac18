// Text actions on the service: a text and a text-action profile go to
// POST /actions/text, and the answer's output text replaces the selection.
// The echo answer lets the whole action run without a service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "backend/client.h"
#include "commands/table.h"

namespace qv::backend {

inline constexpr std::uint64_t kTextActionTimeoutSecs = 300;

// POST /actions/text with {"profile_id","text"}: a 2xx body as any JSON
// value; another status is a response error (no failure line).
BackendResult<ordered_json> run_text_action_request(const BackendClient& client,
                                                    const std::string& text,
                                                    std::uint64_t profile_id,
                                                    const std::string& workflow_id);

// Full Unicode upper-casing in the root locale ("straße" → "STRASSE"),
// whatever the process locale is.
std::string to_upper_full(const std::string& text);

// The local stand-in for the service: echo, mock, output_text (the input in
// upper case), profile_id, text.
ordered_json text_action_echo_answer(const std::string& text, std::uint64_t profile_id, bool echo,
                                     bool mock);

// The first text among "output_text", "text", "result" and data.output_text.
std::optional<std::string> text_action_output(const ordered_json& answer);

// The body of `backend_run_text_action`.
commands::Answer backend_run_text_action(commands::Context& ctx, const commands::Args& args);

}  // namespace qv::backend
