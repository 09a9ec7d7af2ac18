// `.env` files: KEY=VALUE lines, an optional "export " prefix, "#" comments,
// single quotes literal, double quotes with \n \t \" \\ escapes. A malformed
// line is skipped; a variable that is already set is never replaced.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"

namespace qv {

// The assignments of a `.env` text, in order; malformed lines left out.
std::vector<std::pair<std::string, std::string>> parse_dotenv(const std::string& text);
// Loads one file into the environment without replacing set variables.
Result<void> load_dotenv_file(const std::string& path);
// The nearest regular ".env" from `start` upward; a folder where the entry
// does not exist is passed over, any other error ends the search.
std::optional<std::string> find_dotenv_upward(const std::string& start);
// The first ".env" that exists in `dir` or its at most five parents.
std::optional<std::string> find_dotenv_near(const std::string& dir);
// Both start-up stages: the working folder's file, then the executable's.
void load_startup_dotenv(const std::string& cwd, const std::optional<std::string>& exe_path);

}  // namespace qv
