// The interface calls the core only through one module, which lists the
// names of the commands it calls; a name the table does not know would fail
// at run time with "Command … not found".
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/commands.h"
#include "commands/table.h"

namespace qv::commands {
namespace {

struct Listed {
  std::vector<std::string> names;
  // Lines of the list that are not one quoted name: the reading would miss them.
  std::vector<std::string> unread;
  bool found = false;
};

// The names of `COMMAND_NAMES = [ … ]`, one quoted name a line as the
// formatter writes it.
Listed listed_names(const std::string& source) {
  Listed out;
  const std::string opening = "COMMAND_NAMES = [";
  auto start = source.find(opening);
  if (start == std::string::npos) return out;
  auto end = source.find(']', start);
  if (end == std::string::npos) return out;
  out.found = true;
  std::istringstream lines(source.substr(start + opening.size(), end - start - opening.size()));
  static const std::regex entry(R"(^\s*'([a-z0-9_]+)',?\s*$)");
  static const std::regex blank(R"(^\s*$)");
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_match(line, m, entry))
      out.names.push_back(m[1]);
    else if (!std::regex_match(line, blank))
      out.unread.push_back(line);
  }
  return out;
}

TEST(InterfaceCommands, EveryNameTheInterfaceCallsIsACommandOfTheTable) {
  std::ifstream file(QV_UI_COMMANDS_TS);
  ASSERT_TRUE(file) << "cannot read " << QV_UI_COMMANDS_TS;
  std::stringstream text;
  text << file.rdbuf();
  auto listed = listed_names(text.str());
  ASSERT_TRUE(listed.found) << "no COMMAND_NAMES list in " << QV_UI_COMMANDS_TS;
  EXPECT_TRUE(listed.unread.empty()) << "not a quoted name: " << listed.unread.front();
  ASSERT_FALSE(listed.names.empty());

  std::set<std::string> table;
  for (const auto& c : app::command_names()) table.insert(c.name);
  std::set<std::string> seen;
  for (const auto& name : listed.names) {
    EXPECT_TRUE(table.count(name)) << name << " is not a command of the core";
    EXPECT_TRUE(seen.insert(name).second) << name << " is listed twice";
  }
}

TEST(InterfaceCommands, ReadingTheListMissesNoLine) {
  auto listed = listed_names(
      "export const COMMAND_NAMES = [\n  'sync_pull',\n\n  'clipboard_copy'\n] as const\n");
  EXPECT_EQ(listed.names, (std::vector<std::string>{"sync_pull", "clipboard_copy"}));
  EXPECT_TRUE(listed.unread.empty());

  // Two names on a line, a double-quoted one, or one in capitals are not read
  // as names: they show as unread lines rather than pass unchecked.
  listed =
      listed_names("COMMAND_NAMES = [\n  'a', 'b',\n  \"sync_pull\",\n  'Sync_pull',\n] as const");
  EXPECT_TRUE(listed.names.empty());
  EXPECT_EQ(listed.unread.size(), 3u);
  EXPECT_FALSE(listed_names("const NAMES = ['a']").found);
}

}  // namespace
}  // namespace qv::commands
