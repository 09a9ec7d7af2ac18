// The interface's file table as the desktop program embeds it.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <regex>
#include <set>

#include "core/json.h"
#include "shell/gtk/assets.h"
#include "support/temp_dir.h"

namespace qv::test {
namespace {

// Builds a fresh application context from the embedded file table, so each test works on the same
// table the program would serve from.
state::AppContext context() {
  return state::build_app_context(shell::embedded_files());
}

// Returns the path of every table entry in table order; callers sort or filter the result
// themselves.
std::vector<std::string> table_paths(const state::AppContext& c) {
  std::vector<std::string> paths;
  for (const auto& f : c.assets) paths.emplace_back(f.path);
  return paths;
}

TEST(EmbeddedAssets, TableHoldsExactlyTheInterfaceFiles) {
  auto c = context();
  auto paths = table_paths(c);
  // Every file of the build, and nothing else: a script left out is a view
  // or page that its window can never show.
  std::vector<std::string> built;
  // Walks the build folder recursively and keeps only regular files, turning each into a rooted
  // forward-slash path such as "/assets/x.js" so it compares directly with the table's paths.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(QV_UI_DIST_DIR)) {
    if (entry.is_regular_file())
      built.push_back("/" +
                      std::filesystem::relative(entry.path(), QV_UI_DIST_DIR).generic_string());
  }
  // Both lists are sorted because the table's order and the directory iterator's order are
  // unrelated; after sorting, equality means the same paths with the same duplicates.
  std::sort(built.begin(), built.end());
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, built);

  // Counts the table paths the whole pattern matches (regex_match, not search), so "/[^/]+\.svg"
  // matches only an SVG at the top level and never one under /assets.
  auto count = [&](const std::string& pattern) {
    std::regex re(pattern);
    return std::count_if(paths.begin(), paths.end(),
                         [&](const std::string& p) { return std::regex_match(p, re); });
  };
  EXPECT_EQ(count("/index\\.html"), 1);
  EXPECT_EQ(count("/backend-instances\\.json"), 1);
  EXPECT_EQ(count("/[^/]+\\.svg"), 1);
  // The tray's icon, rasterised at build time from the same drawing.
  EXPECT_EQ(count("/quillovox\\.png"), 1);
  // The "[^/]+" part stands for whatever suffix the build adds to the name; requiring exactly one
  // match also fails when a second file with the same prefix sits in the table.
  EXPECT_EQ(count("/assets/[^/]+\\.css"), 1);
  EXPECT_EQ(count("/assets/index-[^/]+\\.js"), 1);
  // The bridge's three on-demand modules.
  EXPECT_EQ(count("/assets/app-version-[^/]+\\.js"), 1);
  EXPECT_EQ(count("/assets/process-exit-[^/]+\\.js"), 1);
  EXPECT_EQ(count("/assets/dialog-[^/]+\\.js"), 1);
  // Each window's view, each page and each dialog in a script of its own.
  for (const char* part :
       {"BadgeView", "MainView", "SettingsPage", "TriggersPage", "InstructionsPage", "HistoryPage",
        "TranscribePage", "AboutPage", "SetupAssistant", "BugReportDialog", "UpdateViews"}) {
    // The part name is streamed so a failure says which view or page is missing or doubled.
    EXPECT_EQ(count(std::string("/assets/") + part + "-[^/]+\\.js"), 1) << part;
  }
}

// The scripts another script names ("./name.js"), whether imported at load or on demand.
std::vector<std::string> named_scripts(const std::string& code) {
  std::vector<std::string> names;
  // Visits every "./" in the text; resuming two characters past each match keeps the scan moving
  // forward.
  for (size_t at = code.find("./"); at != std::string::npos; at = code.find("./", at + 2)) {
    // Only a "./" directly after a double quote, single quote or backtick starts a name, so "./"
    // at the very start or inside text such as "a./b" is skipped.
    if (at == 0 || std::string("\"'`").find(code[at - 1]) == std::string::npos) continue;
    // The name runs over letters, digits, underscore, dot and hyphen; any other character,
    // including "/", ends it.
    size_t end = at + 2;
    while (end < code.size() && (std::isalnum(static_cast<unsigned char>(code[end])) ||
                                 std::string("_.-").find(code[end]) != std::string::npos)) {
      ++end;
    }
    std::string name = code.substr(at + 2, end - at - 2);
    // The name is kept only if the closing character is the same quote that opened it and it ends
    // in ".js". For example, "./x.js" gives "x.js", while "./x.js?v=1", "./sub/x.js" and "./x.css"
    // are all dropped.
    if (end < code.size() && code[end] == code[at - 1] && name.ends_with(".js"))
      names.push_back(name);
  }
  return names;
}

TEST(EmbeddedAssets, EveryScriptThatAPageCanLoadIsInTheTable) {
  auto c = context();
  auto page = shell::serve_asset(c, "/index.html");
  ASSERT_TRUE(page);
  // The first src attribute that names a script under /assets is taken as the page's entry script.
  std::smatch entry;
  ASSERT_TRUE(
      std::regex_search(page->bytes, entry, std::regex(R"re(src="(/assets/[^"]+\.js)")re")));
  // From the page's script, every script reachable through the imports.
  std::set<std::string> seen{entry[1]};
  std::vector<std::string> next{entry[1]};
  while (!next.empty()) {
    std::string path = next.back();
    next.pop_back();
    // Every name found must be served, so a script that is imported but missing from the table
    // fails here, naming the path.
    auto script = shell::serve_asset(c, path);
    ASSERT_TRUE(script) << path << " is named but not served";
    EXPECT_EQ(script->content_type, "text/javascript") << path;
    for (const auto& name : named_scripts(script->bytes)) {
      // Names are resolved against /assets/ because named_scripts keeps only plain file names with
      // no folder part.
      std::string named = "/assets/" + name;
      if (seen.insert(named).second) next.push_back(named);
    }
  }
  // All of them are reachable: no script is built that nothing loads.
  std::set<std::string> scripts;
  // Reachable scripts are compared with every .js entry in the table, so a built script that
  // nothing loads makes the two sets differ.
  for (const auto& p : table_paths(c)) {
    if (p.ends_with(".js")) scripts.insert(p);
  }
  EXPECT_EQ(seen, scripts);
}

TEST(EmbeddedAssets, EveryEntryDecompressesToTheBuiltFile) {
  auto c = context();
  for (const auto& f : c.assets) {
    // serve_asset decompresses the entry's brotli bytes, and the result must equal the file on
    // disk byte for byte.
    auto served = shell::serve_asset(c, f.path);
    ASSERT_TRUE(served) << f.path << ": " << served.error();
    std::string on_disk = read_file(std::string(QV_UI_DIST_DIR) + std::string(f.path));
    EXPECT_EQ(served->bytes, on_disk) << f.path;
    // The compressed entry may be up to 15 bytes larger than its source, which allows for small or
    // already compressed files such as the PNG, but no more.
    EXPECT_LT(f.brotli.size(), on_disk.size() + 16) << f.path;
  }
}

TEST(EmbeddedAssets, PageNamesItsScriptAndStyleAndTheInstanceListIsBuiltIn) {
  auto c = context();
  auto page = shell::serve_asset(c, "/index.html");
  ASSERT_TRUE(page);
  EXPECT_NE(page->bytes.find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_NE(page->bytes.find("<title>Quillovox</title>"), std::string::npos);
  EXPECT_TRUE(std::regex_search(
      page->bytes,
      std::regex(R"(<script type="module" crossorigin src="/assets/index-[^"]+\.js">)")));
  EXPECT_TRUE(std::regex_search(
      page->bytes, std::regex(R"(<link rel="stylesheet" crossorigin href="/assets/[^"]+\.css">)")));
  // No inline script: the policy admits none.
  EXPECT_FALSE(std::regex_search(page->bytes, std::regex(R"(<script(?![^>]*\bsrc=)[^>]*>)")));

  // The instance list is served from the table and parsed as JSON; the expected values are the
  // ones in the built file.
  auto list = shell::serve_asset(c, "/backend-instances.json");
  ASSERT_TRUE(list);
  auto parsed = parse_json(list->bytes);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["updated_at"], "2026-01-25T22:37:33Z");
  ASSERT_EQ((*parsed)["instances"].size(), 2u);
  EXPECT_EQ((*parsed)["instances"][0]["id"], "beta1");
  EXPECT_EQ((*parsed)["instances"][1]["display_name"], "Production 1");
}

TEST(EmbeddedAssets, ContentTypesAndUnknownPaths) {
  auto c = context();
  for (const auto& f : c.assets) {
    std::string path(f.path);
    auto served = shell::serve_asset(c, path);
    ASSERT_TRUE(served);
    // The extension is the text after the last dot. expected.at throws for an extension that is
    // not in the map, so a new file type in the build fails this test until it is listed.
    std::string ext = path.substr(path.rfind('.') + 1);
    std::map<std::string, std::string> expected = {
        {"html", "text/html"},        {"js", "text/javascript"}, {"css", "text/css"},
        {"json", "application/json"}, {"svg", "image/svg+xml"},  {"png", "image/png"}};
    EXPECT_EQ(served->content_type, expected.at(ext)) << path;
  }
  // The extension lookup ignores case: ".WOFF2" still gives "font/woff2".
  EXPECT_EQ(shell::content_type_for("/a/b.WOFF2"), "font/woff2");
  // Here the only dot is in a folder name, and the result is the fallback type, so the extension
  // is taken from the last path segment alone.
  EXPECT_EQ(shell::content_type_for("/assets.d/readme"), "application/octet-stream");
  // Each of these must find nothing. The table is not searched after adding a missing leading
  // slash, resolving "..", folding case, or treating a folder or "/" as index.html.
  for (const char* missing :
       {"/", "", "/index.htm", "index.html", "/assets/", "/../index.html", "/INDEX.HTML"}) {
    EXPECT_FALSE(shell::serve_asset(c, missing)) << missing;
  }
}

TEST(EmbeddedAssets, BrotliRoundTripAndMalformedStreams) {
  // The text is 100000 'q's with every seventh character replaced by a letter that cycles through
  // the alphabet: index 0 becomes 'a', 7 becomes 'h', 14 becomes 'o'. This gives text that
  // compresses well but is not uniform.
  std::string text(100000, 'q');
  for (size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  // The buffer is sized to the encoder's worst-case bound, then cut to the real output size once
  // encoding has written `size`.
  std::string packed(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  size_t size = packed.size();
  ASSERT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size,
                                    reinterpret_cast<uint8_t*>(packed.data())));
  packed.resize(size);
  auto back = shell::brotli_decompress(packed);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, text);

  // Half a stream must fail instead of returning the part it could decode.
  EXPECT_FALSE(shell::brotli_decompress(packed.substr(0, packed.size() / 2)));  // truncated
  // A single byte after a complete stream makes the whole input fail.
  EXPECT_FALSE(shell::brotli_decompress(packed + "x"));                         // trailing bytes
  EXPECT_FALSE(shell::brotli_decompress(std::string("\xff\xff\xff\xff", 4)));
}

}  // namespace
}  // namespace qv::test
