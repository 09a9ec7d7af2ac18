// The pieces of a bundle that follow fixed rules: names, tails, the size
// limit, the JSON text, strict base64 and the Unicode trim.
#include "bug_report/bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>

#include "bug_report/manifest.h"
#include "core/base64.h"
#include "core/text.h"
#include "support/temp_dir.h"

namespace qv::test {
namespace {

using bug_report::file_name_slug;

// Non-ASCII letters are dropped ("résumé 2.png" gives "rsum-2.png"). Each inner Unicode space
// becomes a hyphen, so two spaces give "--", and outer spaces are trimmed. Slashes and backslashes
// are dropped. Outer dots go, and so do the hyphens around them ("-.-name-.-" gives "-name-"). A
// result with no letters or digits left is nullopt.
TEST(BugReportNames, FileNameSlug) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"résumé 2.png", "rsum-2.png"}, {"a\u3000b", "a-b"},      {"\u00a0\u2028 x \u205f", "x"},
      {"..hidden..", "hidden"},       {"-.-name-.-", "-name-"}, {"a  b", "a--b"},
      {"dir/..\\evil", "dir..evil"},  {"日本語", std::nullopt}, {"---", std::nullopt},
      {"...", std::nullopt},          {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(file_name_slug(c.in), c.out) << c.in;
}

// The extension comes from the MIME type after trimming and ignoring case. A name whose extension
// already fits is kept ("shot.JPG" with " IMAGE/JPG "), otherwise one is added ("shot.jpeg" gives
// "shot.jpeg.jpg"). An unknown type gives ".bin", and a name with no usable slug becomes
// "screenshot-" plus n.
TEST(BugReportNames, ScreenshotFileNames) {
  struct Case {
    std::string filename, mime;
    std::size_t n;
    std::string out;
  };
  const Case cases[] = {
      {"Shot.PNG", "image/png", 1, "Shot.PNG"},   {"shot.jpeg", "image/jpeg", 1, "shot.jpeg.jpg"},
      {"shot.JPG", " IMAGE/JPG ", 1, "shot.JPG"}, {"!!!", "image/gif", 3, "screenshot-3.gif"},
      {"a.webp", "image/webp", 1, "a.webp"},      {"diagram", "application/pdf", 2, "diagram.bin"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bug_report::screenshot_file_name(c.filename, c.mime, c.n), c.out) << c.filename;
  }
}

// The taken set is updated on each call. Repeats get -2, -3 and so on before the extension, or at
// the end when there is no extension.
TEST(BugReportNames, RepeatedNamesGetANumberBeforeTheExtension) {
  std::set<std::string> taken;
  EXPECT_EQ(bug_report::unique_file_name(taken, "shot.png"), "shot.png");
  EXPECT_EQ(bug_report::unique_file_name(taken, "shot.png"), "shot-2.png");
  EXPECT_EQ(bug_report::unique_file_name(taken, "shot.png"), "shot-3.png");
  EXPECT_EQ(bug_report::unique_file_name(taken, "app"), "app");
  EXPECT_EQ(bug_report::unique_file_name(taken, "app"), "app-2");
}

// With a 524288-byte limit, a 524288-byte source is copied whole, first byte included. A
// 524289-byte source loses only its first byte. Success returns ok(true).
TEST(BugReportFiles, TailKeepsTheLastBytes) {
  TempDir dir;
  for (std::size_t size : {std::size_t{524288}, std::size_t{524289}}) {
    std::string content(size, 'a');
    content.front() = 'F';
    content.back() = 'L';
    write_file(dir / "src", content);
    auto r = bug_report::read_file_tail((dir / "src").string(), (dir / "dst").string(), 524288);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(*r);
    std::string tail = read_file(dir / "dst");
    EXPECT_EQ(tail.size(), 524288u);
    EXPECT_EQ(tail.front() == 'F', size == 524288) << size;
    EXPECT_EQ(tail.back(), 'L');
  }
  // Never through a link, never from anything but a regular file, and a
  // source that fails while it is read (/proc/self/mem at offset 0): nothing
  // is staged, and that is no error.
  std::filesystem::create_symlink(dir / "src", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // A link, a directory, a FIFO, a source whose read fails and a missing file all return ok(false)
  // and create no output file.
  for (const auto& source : {dir / "link", dir.path(), dir / "fifo",
                             std::filesystem::path("/proc/self/mem"), dir / "missing"}) {
    auto r = bug_report::read_file_tail(source.string(), (dir / "out").string(), 10);
    ASSERT_TRUE(r) << source << ": " << r.error();
    EXPECT_FALSE(*r) << source;
    EXPECT_FALSE(std::filesystem::exists(dir / "out")) << source;
  }
  // Only a copy that cannot be written is an error.
  EXPECT_FALSE(bug_report::read_file_tail((dir / "src").string(), (dir / "no/out").string(), 10));
}

// 18874368 is 18 × 1048576 and is still allowed; one byte more is refused with the size in the
// message.
TEST(BugReportFiles, SizeLimit) {
  EXPECT_TRUE(bug_report::check_bundle_size(18874368));
  auto over = bug_report::check_bundle_size(18874369);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(),
            "Bug report bundle is too large (18874369 bytes). Remove audio samples or screenshots "
            "and try again.");
}

TEST(BugReportJson, TextRules) {
  json v{{"zeta", 1.0},
         {"alpha", {{"b", std::numeric_limits<double>::quiet_NaN()}, {"a", 0.1}}},
         {"list", json::array({1, "x\"\\\n\x01/é"})},
         {"empty", json::object()},
         {"none", json::array()}};
  EXPECT_EQ(bug_report::json_text(v),
            "{\n"
            "  \"alpha\": {\n"
            "    \"a\": 0.1,\n"
            "    \"b\": null\n"
            "  },\n"
            "  \"empty\": {},\n"
            "  \"list\": [\n"
            "    1,\n"
            "    \"x\\\"\\\\\\n\\u0001/é\"\n"
            "  ],\n"
            "  \"none\": [],\n"
            "  \"zeta\": 1.0\n"
            "}");
}

// Each error names its cause. A length that is not a multiple of 4 is rejected first. A bad symbol
// is given by its ASCII code and offset, so '=' inside the data is reported as symbol 61, and
// "aG=k" fails as padding.
TEST(StrictBase64, DescribesTheFault) {
  struct Case {
    std::string in;
    std::string out_or_error;
    bool ok;
  };
  const Case cases[] = {
      {"aGk=", "hi", true},
      {"", "", true},
      {"aGk", "Invalid input length.", false},
      {"aG!=", "Invalid symbol 33, offset 2.", false},
      {"aGl=", "Invalid last symbol 108, offset 2.", false},
      {"aQ==aGk=", "Invalid symbol 61, offset 2.", false},
      {"a===", "Invalid symbol 61, offset 1.", false},
      {"aG=k", "Invalid padding.", false},
  };
  for (const auto& c : cases) {
    auto r = base64_decode_strict(c.in);
    ASSERT_EQ(r.ok(), c.ok) << c.in;
    EXPECT_EQ(c.ok ? *r : r.error(), c.out_or_error) << c.in;
  }
}

// Characters with the Unicode White_Space property, U+0085 included, are trimmed, but U+200B is
// not. An invalid byte such as 0xFF is kept, and only the space after it goes.
TEST(UnicodeTrim, RemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_unicode("\u3000\u00a0 title\u2029\t"), "title");
  EXPECT_EQ(trim_unicode("\u200b x \u200b"), "\u200b x \u200b");  // zero width is not space
  EXPECT_EQ(trim_unicode("\u0085"), "");
  EXPECT_EQ(trim_unicode("\xff "), "\xff");
}

}  // namespace
}  // namespace qv::test
