/*
 * Reads `.env` text into ordered key/value pairs and loads them into the process environment.
 * `parse_dotenv` walks the lines, skipping blank and comment lines, dropping an "export" prefix
 * and leaving out lines without "=", with invalid keys, or whose value `parse_value` rejects.
 * `load_dotenv_file` sets only variables not already set, so an earlier assignment wins over later
 * ones for the same key. Start-up searches upward from the working folder, then from the
 * executable's folder through at most five parents.
 */
#include "core/dotenv.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/env.h"
#include "core/text.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

// The first character must be a letter or underscore; later ones may also be digits or dots:
// "A.b_1" is accepted, "1A" and "A-B" are not.
bool valid_key(std::string_view key) {
  if (key.empty()) return false;
  auto c0 = key.front();
  if (!(c0 == '_' || (c0 >= 'A' && c0 <= 'Z') || (c0 >= 'a' && c0 <= 'z'))) return false;
  for (char c : key) {
    bool ok = c == '_' || c == '.' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
              (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Parses the value part of a line. None when the quoting is malformed.
std::optional<std::string> parse_value(std::string_view v) {
  v = trim_view(v);
  if (v.empty()) return std::string();
  // Single quotes take everything up to the next quote as is, with no escapes; after the closing
  // quote only blanks or a comment may follow: "'a b' # x" gives "a b", "'a'b" gives none.
  if (v.front() == '\'') {
    auto end = v.find('\'', 1);
    if (end == std::string_view::npos) return std::nullopt;
    auto rest = trim_view(v.substr(end + 1));
    if (!rest.empty() && rest.front() != '#') return std::nullopt;
    return std::string(v.substr(1, end - 1));
  }
  if (v.front() == '"') {
    std::string out;
    for (size_t i = 1; i < v.size(); ++i) {
      char c = v[i];
      // A backslash as the last character is appended as itself; the value then has no closing
      // quote and is refused.
      if (c == '\\' && i + 1 < v.size()) {
        char n = v[++i];
        switch (n) {
          case 'n':
            out += '\n';
            break;
          case 't':
            out += '\t';
            break;
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          // Unknown escapes keep their backslash: \q stays \q.
          default:
            out += '\\';
            out += n;
        }
      } else if (c == '"') {
        auto rest = trim_view(v.substr(i + 1));
        if (!rest.empty() && rest.front() != '#') return std::nullopt;
        return out;
      } else {
        out += c;
      }
    }
    return std::nullopt;  // unterminated
  }
  // Unquoted: a " #" starts a comment.
  auto hash = v.find(" #");
  if (hash != std::string_view::npos) v = v.substr(0, hash);
  return trim(v);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_dotenv(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(text);
  std::string raw;
  while (std::getline(in, raw)) {
    std::string_view line = trim_view(raw);
    if (line.empty() || line.front() == '#') continue;
    // The prefix counts only when followed by a space or tab, so "exportX=1" keeps "exportX" as
    // its key.
    if (line.substr(0, 7) == "export " || line.substr(0, 7) == "export\t") {
      line = trim_view(line.substr(7));
    }
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = trim_view(line.substr(0, eq));
    if (!valid_key(key)) continue;
    auto value = parse_value(line.substr(eq + 1));
    if (!value) continue;
    // Repeated keys are all kept, in file order.
    out.emplace_back(std::string(key), std::move(*value));
  }
  return out;
}

Result<void> load_dotenv_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err("cannot open " + path);
  std::stringstream buf;
  buf << in.rdbuf();
  // `bad()` catches a read error after a successful open.
  if (in.bad()) return Err("cannot read " + path);
  for (auto& [key, value] : parse_dotenv(buf.str())) {
    // Within one file the first assignment of a key sets it and later ones are skipped, because
    // `env_raw` then finds it set.
    if (!env_raw(key)) env_set(key, value);
  }
  return Ok();
}

std::optional<std::string> find_dotenv_upward(const std::string& start) {
  fs::path dir(start);
  for (;;) {
    fs::path candidate = dir / ".env";
    struct stat st {};
    // `stat` follows links; a ".env" that is a folder or other non-regular entry is passed over
    // and the search goes up.
    if (::stat(candidate.c_str(), &st) == 0) {
      if (S_ISREG(st.st_mode)) return candidate.string();
    } else if (errno != ENOENT) {
      return std::nullopt;  // unreadable folder: the search ends without a file
    }
    // Ends at the root, where a path is its own parent, or at a relative path with no parent left:
    // "a/b" checks "a/b", then "a", then stops.
    if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
    dir = dir.parent_path();
  }
}

std::optional<std::string> find_dotenv_near(const std::string& start) {
  fs::path dir(start);
  // At most six folders: `dir` and five parents. Any entry that exists counts, regular file or
  // not, and a failing `stat` of any kind just moves up.
  for (int i = 0; i < 6; ++i) {
    fs::path candidate = dir / ".env";
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0) return candidate.string();
    if (!dir.has_parent_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  return std::nullopt;
}

void load_startup_dotenv(const std::string& cwd, const std::optional<std::string>& exe_path) {
  if (!cwd.empty()) {
    // Load failures are ignored. The working folder's file is loaded first, so its values win over
    // the executable's file for keys both define.
    if (auto f = find_dotenv_upward(cwd)) (void)load_dotenv_file(*f);
  }
  if (exe_path) {
    fs::path exe(*exe_path);
    if (exe.has_parent_path()) {
      if (auto f = find_dotenv_near(exe.parent_path().string())) (void)load_dotenv_file(*f);
    }
  }
}

}  // namespace qv
