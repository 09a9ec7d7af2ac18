// The desktop and platform command bodies: the clipboard, the platform's
// capabilities and permissions, links and files, the advanced-settings
// switch of the command line and the badge drag.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "commands/table.h"
#include "core/result.h"

namespace qv::desktop {

void register_desktop_commands(commands::CommandTable& table);

// Keeps the arguments the program was started with (after its path).
void keep_program_arguments(int argc, char** argv);

// Whether the arguments switch the advanced settings on: the bare flags
// "--show-advanced-settings"/"--advanced-settings" or either with "=" and an
// on/off word; the last deciding argument wins.
bool advanced_settings_enabled(const std::vector<std::string>& args);

// Rich e-mail composition exists on another platform only: the reason this
// call fails.
Error compose_report_email(const std::string& subject, const std::string& plain_text,
                           const std::optional<std::string>& html_body);

}  // namespace qv::desktop
