#include "telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace qv::telemetry {
namespace {

namespace fs = std::filesystem;

TEST(Telemetry, LineHasSortedKeysAtBothLevels) {
  json fields = {{"text_len", 0}, {"duration_secs", 0.25}, {"success", false}, {"skipped", true}};
  EXPECT_EQ(telemetry_line("voice_transcription.completed", fields, 1700000000123),
            "{\"event\":\"voice_transcription.completed\",\"fields\":{\"duration_secs\":0.25,"
            "\"skipped\":true,\"success\":false,\"text_len\":0},\"ts_ms\":1700000000123}");
}

TEST(Telemetry, SwitchPathAndNoFolderCreated) {
  test::TempDir dir;
  auto file = dir / "t/quillovox-telemetry.jsonl";
  test::ScopedEnv path("QUILLOVOX_TELEMETRY_PATH", file.c_str());
  {
    test::ScopedEnv off("QUILLOVOX_TELEMETRY", "on");  // only 1/true/yes switch it on
    telemetry_reset_for_tests();
    telemetry_record("voice_transcription.start", {{"mode", "voice"}});
    EXPECT_FALSE(fs::exists(dir / "t"));
  }
  test::ScopedEnv on("QUILLOVOX_TELEMETRY", "TRUE");
  telemetry_reset_for_tests();
  telemetry_record("voice_transcription.start", {{"mode", "voice"}});
  EXPECT_FALSE(fs::exists(dir / "t"));  // the folder is never created
  fs::create_directory(dir / "t");
  telemetry_record("voice_transcription.start", {{"mode", "voice"}});
  telemetry_record("voice_transcription.audio", {{"bytes", 10}});
  auto text = test::read_file(file);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_EQ(
      text.rfind(
          "{\"event\":\"voice_transcription.start\",\"fields\":{\"mode\":\"voice\"},\"ts_ms\":", 0),
      0u);
  telemetry_reset_for_tests();
}

TEST(Telemetry, BlankPathVariableFallsBackToTheLogFolder) {
  test::ScopedEnv path("QUILLOVOX_TELEMETRY_PATH", "   ");
  auto p = telemetry_path();
  EXPECT_NE(p, "   ");
  EXPECT_EQ(fs::path(p).filename(), "quillovox-telemetry.jsonl");
}

}  // namespace
}  // namespace qv::telemetry
