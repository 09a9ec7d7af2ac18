// Capture through the real program and a real sound server: a headless
// pulseaudio with a null sink "speech" whose monitor is remapped into a
// source described as a microphone. Speech from espeak-ng is played into the
// sink while quillovox-headless records.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "audio_support.h"
#include "core/text.h"
#include "support/headless_driver.h"
#include "support/pulse_server.h"
#include "support/wait.h"

namespace qv::test {
namespace {

class PulseCapture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new PulseServer();
    speech_dir_ = new TempDir();
    if (!speak_to_wav("Please record this sentence, then stop the capture and check it.",
                      speech())) {
      speech_error_ = "espeak-ng failed";
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    delete speech_dir_;
  }
  void SetUp() override {
    ASSERT_EQ(server_->error(), "") << "the pulseaudio fixture must start";
    ASSERT_EQ(speech_error_, "");
  }

  static std::filesystem::path speech() { return *speech_dir_ / "speech.wav"; }

  HeadlessOptions options(const std::string& profile) const {
    HeadlessOptions o;
    o.env["PULSE_SERVER"] = server_->server();
    o.profile_root = profile;
    return o;
  }

  static json start(HeadlessDriver& d) {
    return d.call("start_audio_capture", {{"sampleRate", 16000}, {"channels", 1}});
  }

  // Checks that a recording holds the speech: the same length of sound at
  // the same level.
  static void expect_speech(const json& result, const std::filesystem::path& where) {
    ASSERT_TRUE(result.contains("ok")) << result.dump();
    const json& r = result["ok"];
    std::vector<std::uint8_t> audio = r["audio"].get<std::vector<std::uint8_t>>();
    auto file = where / ("recording." + r["format"].get<std::string>());
    write_bytes(file, audio);
    auto recorded = decode_mono16k(file);
    auto original = decode_mono16k(speech());
    auto rec_span = loud_span(recorded, 0.02f);
    auto orig_span = loud_span(original, 0.02f);
    ASSERT_TRUE(rec_span.found) << "no sound in the recording";
    EXPECT_NEAR(static_cast<double>(rec_span.length()) / 16000.0,
                static_cast<double>(orig_span.length()) / 16000.0, 0.25);
    const double rec_rms = rms(recorded, rec_span.first, rec_span.last);
    const double orig_rms = rms(original, orig_span.first, orig_span.last);
    EXPECT_NEAR(rec_rms / orig_rms, 1.0, 0.25) << rec_rms << " vs " << orig_rms;
    EXPECT_GE(static_cast<double>(recorded.size()) / 16000.0,
              static_cast<double>(orig_span.length()) / 16000.0);
  }

  static PulseServer* server_;
  static TempDir* speech_dir_;
  static std::string speech_error_;
};

PulseServer* PulseCapture::server_ = nullptr;
TempDir* PulseCapture::speech_dir_ = nullptr;
std::string PulseCapture::speech_error_;

TEST_F(PulseCapture, ListsTheMicrophoneByDescriptionAndNotTheMonitor) {
  TempDir profile;
  HeadlessDriver d(options(profile.str()));
  auto listed = [&](const json& names) {
    return wait_until([&] { return d.call("list_audio_input_devices")["ok"] == names; });
  };
  json answer = d.call("list_audio_input_devices");
  EXPECT_EQ(answer["ok"], json::array({"Test Microphone"})) << answer.dump();
  // The list follows the server's changes, over one connection kept open.
  ASSERT_TRUE(server_->unload_microphone());
  EXPECT_TRUE(listed(json::array()));
  ASSERT_TRUE(server_->load_microphone());
  EXPECT_TRUE(listed(json::array({"Test Microphone"})));
  const std::string clients = server_->pactl({"list", "clients"}).out;
  std::size_t ours = 0;
  for (auto at = clients.find("application.name = \"Quillovox\""); at != std::string::npos;
       at = clients.find("application.name = \"Quillovox\"", at + 1)) {
    ++ours;
  }
  EXPECT_EQ(ours, 1u) << clients;
  // A capture still running when the program ends is stopped on the way out.
  ASSERT_TRUE(start(d).contains("ok"));
  EXPECT_EQ(d.finish(), 0);
  EXPECT_NE(read_file(d.log_path()).find("Audio encoder (mp3) finalized"), std::string::npos);
}

TEST_F(PulseCapture, RecordsTheSpeechInBothFormats) {
  for (const char* format : {"mp3", "ogg"}) {
    TempDir profile;
    write_file(profile / "config" / "quillovox-store.json",
               json{{"recording_audio_format", format}}.dump());
    HeadlessDriver d(options(profile.str()));
    json started = start(d);
    ASSERT_TRUE(started.contains("ok") && started["ok"].is_null()) << started.dump();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The badge's device check during a recording takes nothing from it.
    EXPECT_EQ(d.call("list_audio_input_devices")["ok"], json::array({"Test Microphone"}));
    server_->play(speech());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    json stopped = d.call("stop_audio_capture");
    ASSERT_TRUE(stopped.contains("ok")) << stopped.dump().substr(0, 400);
    EXPECT_EQ(stopped["ok"]["format"], format);
    EXPECT_EQ(stopped["ok"]["sample_rate"], 16000);
    EXPECT_EQ(stopped["ok"]["channels"], 1);
    expect_speech(stopped, profile.path());
    EXPECT_EQ(d.finish(), 0);
    const std::string log = read_file(d.log_path());
    EXPECT_NE(log.find("Audio input device: Test Microphone"), std::string::npos) << log;
    EXPECT_NE(log.find("Audio input config: sample_rate=16000 channels=1 format=F32"),
              std::string::npos);
    // With the source there all along, every moment until the stop was
    // recorded and encoded. The duration the stop answers also counts its
    // own draining of the encoder, which a loaded machine stretches, so the
    // samples are held against the time the stop began.
    std::smatch stopping;
    ASSERT_TRUE(std::regex_search(
        log, stopping,
        std::regex(
            R"(Audio capture stopping: samples_seen=\d+ buffer_len=\d+ duration_secs=([0-9.]+))")))
        << log;
    EXPECT_NEAR(stopped["ok"]["sample_count"].get<double>() / 16000.0, std::stod(stopping[1]), 0.5);
  }
}

TEST_F(PulseCapture, ASourceRemovedMidCaptureOnlyLogsAndTheStopKeepsTheAudio) {
  TempDir profile;
  HeadlessDriver d(options(profile.str()));
  ASSERT_TRUE(start(d).contains("ok"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  server_->play(speech());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(server_->unload_microphone());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  json stopped = d.call("stop_audio_capture");
  expect_speech(stopped, profile.path());

  // With only the monitor left there is no input device.
  json refused = start(d);
  EXPECT_EQ(refused["error"], "pulseaudio: no input device available") << refused.dump();
  EXPECT_TRUE(
      wait_until([&] { return d.call("list_audio_input_devices")["ok"] == json::array(); }));
  ASSERT_TRUE(server_->load_microphone());
  EXPECT_EQ(d.finish(), 0);
  const std::string log = read_file(d.log_path());
  EXPECT_NE(log.find("[ERROR][app_lib::audio] Audio stream error: The requested device is no "
                     "longer available."),
            std::string::npos)
      << log;
}

TEST_F(PulseCapture, ASoundServerKilledMidCaptureKeepsTheAudioSoFar) {
  PulseServer own;  // the suite's server stays up for the other tests
  ASSERT_EQ(own.error(), "");
  TempDir profile;
  HeadlessOptions o = options(profile.str());
  o.env["PULSE_SERVER"] = own.server();
  HeadlessDriver d(o);
  ASSERT_TRUE(start(d).contains("ok"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  own.play(speech());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  own.kill_server();
  json stopped = d.call("stop_audio_capture");
  expect_speech(stopped, profile.path());
  EXPECT_EQ(d.finish(), 0);
}

}  // namespace
}  // namespace qv::test
