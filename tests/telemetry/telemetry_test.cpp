/*
 * Checks the telemetry helpers: the exact text of one record line, the environment switch and its
 * refusal to create folders, and how the output path is chosen from a variable, the log folder,
 * HOME or /tmp.
 */
#include "telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "support/temp_dir.h"

namespace qv::telemetry {
namespace {

namespace fs = std::filesystem;

TEST(Telemetry, LineHasSortedKeysAtBothLevels) {
  json fields = {{"text_len", 0}, {"duration_secs", 0.25}, {"success", false}, {"skipped", true}};
  // Keys are sorted inside fields and at the top: duration_secs, skipped, success, text_len, then
  // event, fields, ts_ms.
  EXPECT_EQ(telemetry_line("voice_transcription.completed", fields, 1700000000123),
            "{\"event\":\"voice_transcription.completed\",\"fields\":{\"duration_secs\":0.25,"
            "\"skipped\":true,\"success\":false,\"text_len\":0},\"ts_ms\":1700000000123}");
}

// The map is copied into the lambda, so the lookup stays valid after the caller's map is gone.
storage::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Telemetry, SwitchPathAndNoFolderCreated) {
  test::TempDir dir;
  auto file = (dir / "t/quillovox-telemetry.jsonl").string();
  {
    test::ScopedEnv off("QUILLOVOX_TELEMETRY", "on");  // only 1/true/yes switch it on
    telemetry_reset_for_tests();
    telemetry_record(file, "voice_transcription.start", {{"mode", "voice"}});
    EXPECT_FALSE(fs::exists(dir / "t"));
  }
  // Accepted in upper case, so the switch ignores case.
  test::ScopedEnv on("QUILLOVOX_TELEMETRY", "TRUE");
  telemetry_reset_for_tests();
  telemetry_record(file, "voice_transcription.start", {{"mode", "voice"}});
  EXPECT_FALSE(fs::exists(dir / "t"));  // the folder is never created
  // Records append only into a folder that exists: two records give two lines.
  fs::create_directory(dir / "t");
  telemetry_record(file, "voice_transcription.start", {{"mode", "voice"}});
  telemetry_record(file, "voice_transcription.audio", {{"bytes", 10}});
  auto text = test::read_file(file);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  // rfind at position 0 returns 0 only when the file starts with the first record.
  EXPECT_EQ(
      text.rfind(
          "{\"event\":\"voice_transcription.start\",\"fields\":{\"mode\":\"voice\"},\"ts_ms\":", 0),
      0u);
  // Reset again so later tests start from fresh telemetry state.
  telemetry_reset_for_tests();
}

TEST(Telemetry, PathFromTheVariableTheLogFolderHomeOrTmp) {
  struct Case {
    std::optional<std::string> log_dir;
    std::map<std::string, std::string> vars;
    std::string path;
  } cases[] = {
      {"/logs", {{"QUILLOVOX_TELEMETRY_PATH", " /t/x.jsonl"}}, " /t/x.jsonl"},
      {"/logs", {{"QUILLOVOX_TELEMETRY_PATH", "   "}}, "/logs/quillovox-telemetry.jsonl"},
      {std::nullopt,
       {{"HOME", "/home/a"}},
       "/home/a/.local/state/com.quillovox.desktop/quillovox-telemetry.jsonl"},
      {std::nullopt, {{"HOME", "  "}}, "/tmp/quillovox-telemetry.jsonl"},
  };
  for (const auto& c : cases) {
    // Both lookups get the same variables. A set path is kept verbatim, leading space included; a
    // blank one falls back to the log folder; with no log folder HOME's state folder is used, or
    // /tmp when HOME is blank.
    EXPECT_EQ(telemetry_path(c.log_dir, env_of(c.vars), env_of(c.vars)), c.path);
  }
}

}  // namespace
}  // namespace qv::telemetry
