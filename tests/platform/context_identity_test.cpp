// Context snapshots and the device and build identity.
#include <gtest/gtest.h>

#include "core/env.h"
#include "platform/context_capture.h"
#include "platform/identity.h"
#include "support/temp_dir.h"

namespace qv::test {
namespace {

// Digits are written only as far as the precision needs. A whole second gets no fraction, 250 ms
// gets three digits, 1 µs gets six (".000001"), and 123456789 ns gets all nine.
TEST(CaptureTime, WritesOnlyTheFractionDigitsItNeeds) {
  using namespace std::chrono;
  // A UTC time point, so each expected text ends in +00:00.
  const sys_seconds base = sys_days{year{2024} / 5 / 1} + hours{8} + minutes{30};
  const std::vector<std::pair<system_clock::duration, std::string>> cases = {
      {nanoseconds{0}, "2024-05-01T08:30:00+00:00"},
      {milliseconds{250}, "2024-05-01T08:30:00.250+00:00"},
      {microseconds{1}, "2024-05-01T08:30:00.000001+00:00"},
      {nanoseconds{123456789}, "2024-05-01T08:30:00.123456789+00:00"},
  };
  for (const auto& [offset, text] : cases)
    EXPECT_EQ(platform::format_capture_time(base + offset), text);
}

// The snapshot with its time blanked, as the command answers it.
std::string shape(ordered_json snapshot) {
  // capturedAt must be a string. It is then replaced with "T" so the dump can be compared exactly,
  // and ordered_json keeps the key order under test.
  EXPECT_TRUE(snapshot["capturedAt"].is_string());
  snapshot["capturedAt"] = "T";
  return snapshot.dump();
}

// Each platform section on Linux is the same unavailable object with its reason, placed between
// the fixed fields in a set order.
TEST(ContextSnapshot, PlaceholdersInTheirOrder) {
  const std::string off = R"({"available":false,"reason":"Windows only"})";
  EXPECT_EQ(
      shape(platform::capture_context_snapshot(std::string("debug"), "0.2.52")),
      R"({"capturedAt":"T","recordingMode":"debug","appVersion":"0.2.52","foregroundWindow":)" +
          off + R"(,"focusedControl":)" + off + R"(,"keyboard":)" + off + R"(,"uiAutomation":)" +
          off + R"(,"inspection":)" + off + "}");
  // A missing mode is written as JSON null, not left out.
  EXPECT_EQ(platform::capture_context_snapshot(std::nullopt, "1")["recordingMode"], nullptr);
  EXPECT_EQ(
      shape(platform::capture_document_scan()),
      R"({"capturedAt":"T","foregroundWindow":)" + off + R"(,"focusedControl":)" + off +
          R"(,"available":false,"source":null,"charCount":0,"truncated":false,"text":null,"reason":"Windows only"})");
}

// Input is trimmed and matched without case for the known aliases. Blank, missing or unknown input
// falls back to desktop-linux. "desktop-ios" passes only in exact lower case, since "Desktop-IOS"
// falls back.
TEST(DeviceIdentity, PlatformNames) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "desktop-linux"},    {"   ", "desktop-linux"},
      {" OSX ", "desktop-macos"},         {"WIN32", "desktop-windows"},
      {"Windows", "desktop-windows"},     {"linux", "desktop-linux"},
      {"Desktop-Linux", "desktop-linux"}, {"desktop-ios", "desktop-ios"},
      {"Desktop-IOS", "desktop-linux"},   {"android", "desktop-linux"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(platform::normalize_device_platform(in), out) << in.value_or("none");
}

TEST(DeviceIdentity, LabelFromTheEnvironmentElseTheComputerName) {
  TempDir dir;
  // Comment lines are skipped, and the quoted value has its backslash escapes undone.
  write_file(dir / "machine-info", "# comment\nPRETTY_HOSTNAME=\"Studio \\\"A\\\"\"\n");
  EXPECT_EQ(platform::system_computer_name((dir / "machine-info").string()), "Studio \"A\"");
  // A blank value counts as absent, giving the same answer as a missing file.
  write_file(dir / "blank", "PRETTY_HOSTNAME=\"  \"\n");
  EXPECT_EQ(platform::system_computer_name((dir / "blank").string()),
            platform::system_computer_name((dir / "missing").string()));

  // A whitespace-only label is ignored. COMPUTERNAME, trimmed, wins over HOSTNAME.
  ScopedEnv label("QUILLOVOX_DEVICE_LABEL", "   ");
  ScopedEnv computer("COMPUTERNAME", " Studio ");
  ScopedEnv host("HOSTNAME", "box");
  EXPECT_EQ(platform::default_device_label(), "Studio");
  // With both names gone, the label falls back to the computer name read by default.
  ScopedEnv no_computer("COMPUTERNAME", nullptr);
  ScopedEnv no_host("HOSTNAME", nullptr);
  EXPECT_EQ(platform::default_device_label(), platform::system_computer_name());
}

TEST(RuntimeIdentity, LinuxRecordWithTheBuildValues) {
  auto id = platform::to_json(platform::runtime_identity("0.2.52"));
  // A build without release values (this one) answers null for each.
  EXPECT_EQ(
      id.dump(),
      R"({"app_version":"0.2.52","platform":"linux","release_tag":null,"git_ref":null,"git_sha":null,)"
      R"("build_run_id":null,"build_run_attempt":null,"build_artifact_name":null})");
}

}  // namespace
}  // namespace qv::test
