// The keyboard of the X session's user, through the XTest key driver built
// for the hotkey tests (a suite names its path as QV_XTEST_KEYS).
#pragma once

#include <string>
#include <vector>

namespace qv::test {

// Presses and releases keys exactly as given ("+Keysym", "-Keysym",
// "sleep:MS"); a driver that fails fails the test.
void press_keys(const std::string& driver, const std::vector<std::string>& args);

// Left then right Control, the releases well inside the double-tap window.
extern const std::vector<std::string> kControlDoubleTap;

}  // namespace qv::test
