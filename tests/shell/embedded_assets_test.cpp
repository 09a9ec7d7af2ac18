// The interface's file table as the desktop program embeds it.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <regex>

#include "core/json.h"
#include "shell/gtk/assets.h"
#include "support/temp_dir.h"

namespace qv::test {
namespace {

state::AppContext context() {
  return state::build_app_context(shell::embedded_files());
}

TEST(EmbeddedAssets, TableHoldsExactlyTheInterfaceFiles) {
  auto c = context();
  std::vector<std::string> paths;
  for (const auto& f : c.assets) paths.emplace_back(f.path);
  ASSERT_EQ(paths.size(), 9u) << ::testing::PrintToString(paths);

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
  EXPECT_EQ(count("/assets/[^/]+\\.css"), 1);
  EXPECT_EQ(count("/assets/index-[^/]+\\.js"), 1);
  // The bridge's three on-demand modules and nothing else split off.
  EXPECT_EQ(count("/assets/app-version-[^/]+\\.js"), 1);
  EXPECT_EQ(count("/assets/process-exit-[^/]+\\.js"), 1);
  EXPECT_EQ(count("/assets/dialog-[^/]+\\.js"), 1);
}

TEST(EmbeddedAssets, EveryEntryDecompressesToTheBuiltFile) {
  auto c = context();
  for (const auto& f : c.assets) {
    auto served = shell::serve_asset(c, f.path);
    ASSERT_TRUE(served) << f.path << ": " << served.error();
    std::string on_disk = read_file(std::string(QV_UI_DIST_DIR) + std::string(f.path));
    EXPECT_EQ(served->bytes, on_disk) << f.path;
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
    std::string ext = path.substr(path.rfind('.') + 1);
    std::map<std::string, std::string> expected = {
        {"html", "text/html"},        {"js", "text/javascript"}, {"css", "text/css"},
        {"json", "application/json"}, {"svg", "image/svg+xml"},  {"png", "image/png"}};
    EXPECT_EQ(served->content_type, expected.at(ext)) << path;
  }
  EXPECT_EQ(shell::content_type_for("/a/b.WOFF2"), "font/woff2");
  EXPECT_EQ(shell::content_type_for("/assets.d/readme"), "application/octet-stream");
  for (const char* missing :
       {"/", "", "/index.htm", "index.html", "/assets/", "/../index.html", "/INDEX.HTML"}) {
    EXPECT_FALSE(shell::serve_asset(c, missing)) << missing;
  }
}

TEST(EmbeddedAssets, BrotliRoundTripAndMalformedStreams) {
  std::string text(100000, 'q');
  for (size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  std::string packed(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  size_t size = packed.size();
  ASSERT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size,
                                    reinterpret_cast<uint8_t*>(packed.data())));
  packed.resize(size);
  auto back = shell::brotli_decompress(packed);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, text);

  EXPECT_FALSE(shell::brotli_decompress(packed.substr(0, packed.size() / 2)));  // truncated
  EXPECT_FALSE(shell::brotli_decompress(packed + "x"));                         // trailing bytes
  EXPECT_FALSE(shell::brotli_decompress(std::string("\xff\xff\xff\xff", 4)));
}

}  // namespace
}  // namespace qv::test
