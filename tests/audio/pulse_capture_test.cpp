// Capture through the real program and a real sound server: a headless
// pulseaudio with a null sink "speech" whose monitor is remapped into a
// source described as a microphone. Speech from espeak-ng is played into the
// sink while quillovox-headless records.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "audio_support.h"
#include "core/text.h"
#include "support/headless_driver.h"


namespace qv::test {
namespace {

class PulseServer {
 public:
  // Starts the server; `error()` says why when it could not.
  PulseServer() {
    std::filesystem::create_directories(dir_ / "runtime");
    socket_ = (dir_ / "native").string();
    write_file(dir_ / "server.pa",
               "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket_ + "\n" +
                   "load-module module-null-sink sink_name=speech "
                   "sink_properties=device.description=Speech\n");
    std::vector<std::string> args = {"pulseaudio",
                                     "-n",
                                     "--daemonize=no",
                                     "--system=false",
                                     "--exit-idle-time=-1",
                                     "--disallow-exit=yes",
                                     "--use-pid-file=no",
                                     "--realtime=no",
                                     "--high-priority=no",
                                     "--disable-shm=yes",
                                     "--log-target=stderr",
                                     "-F",
                                     (dir_ / "server.pa").string()};
    // Its own home and runtime folder, so nothing of the user's is touched.
    std::vector<std::string> env = {
        "HOME=" + dir_.str(), "XDG_RUNTIME_DIR=" + (dir_ / "runtime").string(),
        "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
        std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin")};
    pid_ = spawn(args, env, (dir_ / "pulseaudio.log").string());
    if (pid_ < 0) {
      error_ = "cannot start pulseaudio";
      return;
    }
    for (int i = 0; i < 100; ++i) {
      if (pactl({"info"}).success()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!pactl({"info"}).success()) {
      error_ = "pulseaudio did not come up: " + read_file(dir_ / "pulseaudio.log");
      return;
    }
    // The default source is the monitor, which the client must pass over.
    if (!pactl({"set-default-source", "speech.monitor"}).success() || !load_microphone()) {
      error_ = "pulseaudio set-up failed: " + read_file(dir_ / "pulseaudio.log");
      return;
    }
    // An idle null sink runs with two-second blocks, and its monitor loses
    // the first second of a new recording while it switches to short ones.
    // Silence played underneath at a low latency keeps it running like a
    // real microphone, which delivers from the first moment.
    silence_pid_ = spawn(
        {"pacat", "--server=" + server(), "--playback", "--device=speech", "--latency-msec=20",
         "--raw", "--format=s16le", "--rate=16000", "--channels=1", "/dev/zero"},
        env, (dir_ / "pacat.log").string());
    if (silence_pid_ < 0) {
      error_ = "cannot start pacat";
      return;
    }
    for (int i = 0; i < 100 && trim(pactl({"list", "sink-inputs", "short"}).out).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (trim(pactl({"list", "sink-inputs", "short"}).out).empty()) {
      error_ = "the silence player did not connect: " + read_file(dir_ / "pacat.log");
      return;
    }
    // The server's first playback starts late; get it over with here.
    const auto warm = dir_ / "warm.wav";
    auto made = run_process(
        {"sox", "-n", "-r", "22050", "-c", "1", "-b", "16", warm.string(), "trim", "0", "0.1"});
    auto played = run_process({"paplay", "--server=" + server(), "--device=speech", warm.string()});
    if (!made.ok() || !made->success() || !played.ok() || !played->success()) {
      error_ = "the warm-up playback failed";
    }
  }

  ~PulseServer() {
    for (pid_t pid : {silence_pid_, pid_}) {
      if (pid <= 0) continue;
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }

  const std::string& error() const { return error_; }
  std::string server() const { return "unix:" + socket_; }

  ProcessOutput pactl(std::vector<std::string> args) const {
    args.insert(args.begin(), {"pactl", "--server=" + server()});
    auto r = run_process(args);
    return r.ok() ? *r : ProcessOutput{};
  }

  // The microphone: the sink's monitor remapped into a source of its own.
  bool load_microphone() {
    auto r =
        pactl({"load-module", "module-remap-source", "source_name=mic", "master=speech.monitor",
               "source_properties='device.description=\"Test Microphone\"'"});
    mic_module_ = trim(r.out);
    return r.success();
  }
  bool unload_microphone() const { return pactl({"unload-module", mic_module_}).success(); }

  // Plays a file into the sink and waits until it has been played.
  void play(const std::filesystem::path& wav) const {
    auto r = run_process({"paplay", "--server=" + server(), "--device=speech", wav.string()});
    ASSERT_TRUE(r.ok() && r->success()) << (r.ok() ? r->err : r.error());
  }

 private:
  // Runs a program with the given environment, its standard error to `log`.
  static pid_t spawn(std::vector<std::string> args, std::vector<std::string> env,
                     const std::string& log) {
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
  }

  TempDir dir_;
  std::string socket_;
  pid_t pid_ = -1;
  pid_t silence_pid_ = -1;
  std::string error_;
  std::string mic_module_;
};

class PulseCapture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new PulseServer();
    speech_dir_ = new TempDir();
    auto r = run_process({"espeak-ng", "-w", speech().string(),
                          "Please record this sentence, then stop the capture and check it."});
    if (!r.ok() || !r->success()) speech_error_ = "espeak-ng failed";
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
  static void expect_speech(const json& result, const std::filesystem::path& where,
                            bool source_kept = true) {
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
    // With the source there all along, every moment of the capture was
    // recorded and encoded.
    if (source_kept) {
      EXPECT_NEAR(r["sample_count"].get<double>() / 16000.0, r["duration_secs"].get<double>(),
                  0.5);
    }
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
  json answer = d.call("list_audio_input_devices");
  EXPECT_EQ(answer["ok"], json::array({"Test Microphone"})) << answer.dump();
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
  expect_speech(stopped, profile.path(), /*source_kept=*/false);

  // With only the monitor left there is no input device.
  json refused = start(d);
  EXPECT_EQ(refused["error"], "pulseaudio: no input device available") << refused.dump();
  EXPECT_EQ(d.call("list_audio_input_devices")["ok"], json::array());
  ASSERT_TRUE(server_->load_microphone());
  EXPECT_EQ(d.finish(), 0);
  const std::string log = read_file(d.log_path());
  EXPECT_NE(log.find("[ERROR][app_lib::audio] Audio stream error: The requested device is no "
                     "longer available."),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace qv::test
