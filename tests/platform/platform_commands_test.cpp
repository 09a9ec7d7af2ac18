// The command bodies through the real headless program, without a display.
#include <gtest/gtest.h>

#include "support/headless_driver.h"

namespace qv::test {
namespace {

// With DISPLAY empty, caching the window still answers null. Injection fails its trust check with
// the same reason as the fakes and emits injection_failed to "*", "badge" and "main" in that
// order.
TEST(PlatformCommands, WithoutADisplayInjectionIsNotTrusted) {
  HeadlessOptions o;
  o.env["DISPLAY"] = "";  // no X display: not trusted
  HeadlessDriver d(o);
  const std::string reason = "macOS Accessibility permission is required for text injection";
  EXPECT_EQ(d.call("cache_foreground_window")["ok"], nullptr);
  EXPECT_EQ(d.call("inject_text", {{"text", "hello"}})["error"], reason);
  std::vector<std::string> targets;
  for (const auto& e : d.events()) {
    ASSERT_EQ(e["event"], "injection_failed");
    EXPECT_EQ(
        e["payload"].dump(),
        R"({"message":"Transcription disponible dans l'historique et dans le presse-papiers.","reason":")" +
            reason + R"(","state":"injection_failed"})");
    targets.push_back(e["target"]);
  }
  EXPECT_EQ(targets, (std::vector<std::string>{"*", "badge", "main"}));
  // A call without the text argument is refused, and its error names the missing key.
  EXPECT_NE(d.call("inject_text")["error"].get<std::string>().find("missing required key text"),
            std::string::npos);
  // Everything above is expected to leave the headless program exiting with status 0.
  EXPECT_EQ(d.finish(), 0);
}

// The debug snapshot and the runtime identity report the same application version. The document
// scan reports nothing available, with zero characters and a null text.
TEST(PlatformCommands, SnapshotsAndIdentityAnswerTheApplicationsVersion) {
  HeadlessDriver d;
  auto snapshot = d.call("debug_capture_context_snapshot")["ok"];
  EXPECT_EQ(snapshot["recordingMode"], "debug");
  EXPECT_EQ(snapshot["appVersion"], "0.2.52");
  auto scan = d.call("debug_capture_document_scan")["ok"];
  EXPECT_EQ(scan["available"], false);
  EXPECT_EQ(scan["charCount"], 0);
  EXPECT_EQ(scan["text"], nullptr);
  auto id = d.call("get_runtime_identity")["ok"];
  EXPECT_EQ(id["app_version"], "0.2.52");
  EXPECT_EQ(id["platform"], "linux");
  EXPECT_EQ(d.finish(), 0);
}

}  // namespace
}  // namespace qv::test
