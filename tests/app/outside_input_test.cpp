// Outside input through the real headless program: call lines nested past
// the limit, settings paths that are not regular files, and the capture
// commands during a recording.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/headless_driver.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

TEST(OutsideInput, CallLinesNestedPastTheLimitAreInvalidRequests) {
  HeadlessDriver d;
  // The line, its args object, then arrays.
  auto line = [](int id, std::size_t levels) {
    return R"({"id":)" + std::to_string(id) + R"(,"cmd":"get_runtime_storage_paths","args":{"x":)" +
           std::string(levels - 2, '[') + std::string(levels - 2, ']') + "}}";
  };
  d.send_line(line(1, 256));
  d.send_line(line(2, 257));
  d.send_line(line(3, 100000));
  EXPECT_TRUE(d.wait_answer(1).contains("ok"));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(d.wait_answer(nullptr)["error"],
              "invalid request: JSON nested deeper than 256 levels");
  }
  EXPECT_EQ(d.finish(), 0);
}

// A FIFO (which would block the read for ever) or a link to a device at the
// store's path fails the start, and the path is left as it was.
TEST(OutsideInput, AStoreThatIsNotARegularFileFailsTheStart) {
  TempDir dir;
  auto fifo = dir / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto zero = dir / "zero.json";
  fs::create_symlink("/dev/zero", zero);
  for (const auto& path : {fifo, zero}) {
    auto run = run_headless(
        {"--quillovox-store-path", path.string(), "--quillovox-log-dir", (dir / "logs").string()},
        "");
    EXPECT_EQ(run.status, 101);
    EXPECT_NE(run.err.find("start failed: settings store is not a regular file: " + path.string()),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.out, "");
  }
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(fs::is_symlink(zero));
}

// A FIFO at the log file or the telemetry file (either would hold the open
// for ever) is reported and left unwritten, and the client starts.
TEST(OutsideInput, ALogOrTelemetryFileThatIsNotARegularFileIsSkipped) {
  TempDir profile, dir;
  fs::create_directories(profile / "logs");
  auto log = profile / "logs/Quillovox.log";
  auto telemetry = dir / "telemetry.jsonl";
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(telemetry.c_str(), 0600), 0);
  HeadlessOptions options;
  options.profile_root = profile.str();
  options.env = {{"QUILLOVOX_TELEMETRY", "1"}, {"QUILLOVOX_TELEMETRY_PATH", telemetry.string()}};
  HeadlessDriver d(options);
  EXPECT_TRUE(d.call("get_runtime_storage_paths").contains("ok"));
  EXPECT_EQ(d.finish(), 0);
  std::string err = d.stderr_text();
  EXPECT_NE(err.find("the log file " + log.string() + " is not a regular file"), std::string::npos)
      << err;
  EXPECT_NE(err.find("the telemetry file " + telemetry.string() + " is not a regular file"),
            std::string::npos);
  // The console still gets the log.
  EXPECT_NE(err.find("Quillovox v2 starting"), std::string::npos);
  EXPECT_TRUE(fs::is_fifo(log));
  EXPECT_TRUE(fs::is_fifo(telemetry));
}

// While a recording owns the capture, the capture commands change
// nothing, and the recording's own stop still finds its capture.
TEST(OutsideInput, CaptureCommandsLeaveARecordingAlone) {
  HeadlessOptions options;
  options.env = {{"QUILLOVOX_MOCK_HARDWARE", "1"}, {"QUILLOVOX_MOCK_BACKEND", "1"}};
  HeadlessDriver d(options);
  auto started = d.call("start_recording_workflow");
  ASSERT_TRUE(started.contains("ok")) << started;
  json capture_args = {{"sampleRate", 16000}, {"channels", 1}};
  EXPECT_EQ(d.call("start_audio_capture", capture_args)["error"], "recording in progress");
  EXPECT_EQ(d.call("stop_audio_capture")["error"], "recording in progress");
  auto stopped = d.call("stop_recording_workflow", {{"profileId", 1}});
  EXPECT_TRUE(stopped.contains("ok")) << stopped;
  std::vector<std::string> states;
  for (const auto& text : d.broadcast_payloads("recording_state")) {
    states.push_back(json::parse(text).value("state", ""));
  }
  EXPECT_EQ(states, (std::vector<std::string>{"recording", "processing", "idle"}));
  // With no recording the commands run a capture of their own.
  EXPECT_EQ(d.call("start_audio_capture", capture_args)["ok"], nullptr);
  EXPECT_TRUE(d.call("stop_audio_capture").contains("ok"));
  // A rate the encoder refuses fails at once, with the encoder's words.
  auto refused = d.call("start_audio_capture", {{"sampleRate", 7}, {"channels", 1}});
  EXPECT_EQ(refused.value("error", "").rfind("mp3 error: ", 0), 0u) << refused;
  EXPECT_EQ(d.finish(), 0);
}

}  // namespace
}  // namespace qv::test
