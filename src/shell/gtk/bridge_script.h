// The script injected into every page at document start: the one global
// object `window.__QUILLOVOX__` (window label, invoke, listen) that the
// interface's bridge module uses.
#pragma once

#include <string>

#include "core/json.h"

namespace qv::shell {

inline constexpr const char* kMessageHandler = "quillovox";

std::string bridge_script(const std::string& label, const std::string& token);
// The call that hands an event to the page's listeners.
std::string dispatch_script(const std::string& event, const json& payload);

}  // namespace qv::shell
