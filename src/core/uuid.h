#pragma once

#include <string>

namespace qv {

// A random UUID version 4 in lower-case hyphenated form.
std::string uuid_v4();

}  // namespace qv
