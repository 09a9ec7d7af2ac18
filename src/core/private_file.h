// Writing a file at a fixed, guessable name (in a shared folder such as
// /tmp): the name is opened without following a symbolic link, only a
// regular file is replaced, and the file is owner-only.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace qv {

// Creates or truncates `path` (mode 0600) and writes `bytes`. The error is
// the system's text ("Too many levels of symbolic links" for a link, "not a
// regular file" for anything else that is not one).
Result<void> replace_private_file(const std::string& path, std::string_view bytes);

}  // namespace qv
