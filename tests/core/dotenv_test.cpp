/*
 * Tests the startup .env support. parse_dotenv turns text into key/value pairs in file order and
 * skips lines it cannot read. load_startup_dotenv sets variables from a file found from the
 * working folder and one found from the executable's folder. find_dotenv_upward searches parent
 * folders. ScopedEnv sets or unsets (nullptr) a variable for one test.
 */
#include "core/dotenv.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/temp_dir.h"

namespace qv {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::write_file;

// The input exercises the grammar. "export" and spaces around the key and value are dropped.
// Single quotes keep text literally. Double quotes decode \n, \t, \" and \\. An unquoted " #"
// starts a comment. Lines without "=", keys with spaces or a leading digit, and unclosed quotes
// are skipped.
TEST(Dotenv, ParsesTheGrammar) {
  auto vars = parse_dotenv(
      "# comment\n"
      "PLAIN=value\n"
      "export EXPORTED = spaced out  \n"
      "SINGLE='lit\\n $x'\n"
      "DOUBLE=\"a\\nb\\t\\\"q\\\" \\\\ end\"\n"
      "INLINE=kept # dropped\n"
      "EMPTY=\n"
      "not a line\n"
      "BAD KEY=x\n"
      "UNTERMINATED=\"open\n"
      "1DIGIT=x\n"
      "LAST=ok");
  std::vector<std::pair<std::string, std::string>> expected = {
      {"PLAIN", "value"},      {"EXPORTED", "spaced out"},
      {"SINGLE", "lit\\n $x"}, {"DOUBLE", "a\nb\t\"q\" \\ end"},
      {"INLINE", "kept"},      {"EMPTY", ""},
      {"LAST", "ok"},
  };
  EXPECT_EQ(vars, expected);
}

TEST(Dotenv, EnvironmentWinsThenWorkingFolderThenExecutableFolder) {
  TempDir root;
  write_file(root / "work/.env", "QVT_A=work\nQVT_B=work\n");
  write_file(root / "exe/.env", "QVT_A=exe\nQVT_B=exe\nQVT_C=exe\n");
  ScopedEnv a("QVT_A", "process");
  ScopedEnv b("QVT_B", nullptr);
  ScopedEnv c("QVT_C", nullptr);
  // QVT_A keeps its process value. QVT_B comes from the working-folder file, not the executable's.
  // QVT_C exists only beside the executable.
  load_startup_dotenv((root / "work").string(), (root / "exe/quillovox").string());
  EXPECT_STREQ(std::getenv("QVT_A"), "process");
  EXPECT_STREQ(std::getenv("QVT_B"), "work");
  EXPECT_STREQ(std::getenv("QVT_C"), "exe");
}

TEST(Dotenv, WorkingFolderSearchGoesUpToTheRoot) {
  TempDir root;
  write_file(root / ".env", "QVT_UP=found\n");
  std::filesystem::create_directories(root / "a/b/c/d/e/f/g");
  auto found = find_dotenv_upward((root / "a/b/c/d/e/f/g").string());
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (root / ".env").string());
}

// Parents of bin are 5, 4, 3, 2, 1 and then root. So root/1 is the fifth parent, which is
// searched, and root is the sixth, which is not.
TEST(Dotenv, ExecutableFolderAndFiveParentsOnly) {
  TempDir root;
  // The executable sits six folders below root: root/1/2/3/4/5/bin/quillovox.
  auto bin = root / "1/2/3/4/5/bin";
  std::filesystem::create_directories(bin);
  write_file(root / ".env", "QVT_SIX=loaded\n");  // six levels above bin: not searched
  ScopedEnv six("QVT_SIX", nullptr);
  load_startup_dotenv("", (bin / "quillovox").string());
  EXPECT_EQ(std::getenv("QVT_SIX"), nullptr);

  write_file(root / "1/.env", "QVT_FIVE=loaded\n");  // five levels above bin
  ScopedEnv five("QVT_FIVE", nullptr);
  load_startup_dotenv("", (bin / "quillovox").string());
  EXPECT_STREQ(std::getenv("QVT_FIVE"), "loaded");
}

}  // namespace
}  // namespace qv
