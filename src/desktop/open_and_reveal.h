// Opening web links in the user's browser and revealing files in the file
// manager. Both run on the main thread, so the opener is waited for at most
// 2 s: one that keeps running (xdg-open runs what it starts in the
// foreground outside a known desktop) answers as if it succeeded.
#pragma once

#include <string>

#include "core/result.h"

namespace qv::desktop {

// Only http and https addresses, opened as given after trimming.
Result<void> open_external_url(const std::string& url);

// Shows an existing path selected in the file manager, else opens its
// folder.
Result<void> reveal_in_file_manager(const std::string& path);

}  // namespace qv::desktop
