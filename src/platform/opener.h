// The system's opener of addresses (xdg-open), given the address as its one
// argument, never through a shell. The desktop shell sends links of the
// pages here, and `open_external_url` runs the same opener.
#pragma once

#include <string>
#include <string_view>

#include "core/process.h"
#include "core/result.h"

namespace qv::platform {

// Runs the opener on `url` and waits for it; fails only when it cannot start.
Result<ProcessOutput> open_with_system(const std::string& url);

// Whether a link leaving the pages goes to the system: web addresses and
// e-mail drafts ("mailto:"); every other scheme stays refused.
bool opened_by_system(std::string_view url);

}  // namespace qv::platform
