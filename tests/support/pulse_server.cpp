#include "support/pulse_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/text.h"

namespace qv::test {

namespace {

// Runs a program with the given environment, its standard error to `log`.
pid_t spawn(std::vector<std::string> args, std::vector<std::string> env, const std::string& log) {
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

}  // namespace

PulseServer::PulseServer() {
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
  silence_pid_ =
      spawn({"pacat", "--server=" + server(), "--playback", "--device=speech", "--latency-msec=20",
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

PulseServer::~PulseServer() {
  for (pid_t pid : {silence_pid_, pid_}) {
    if (pid <= 0) continue;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}

ProcessOutput PulseServer::pactl(std::vector<std::string> args) const {
  args.insert(args.begin(), {"pactl", "--server=" + server()});
  auto r = run_process(args);
  return r.ok() ? *r : ProcessOutput{};
}

bool PulseServer::load_microphone() {
  auto r = pactl({"load-module", "module-remap-source", "source_name=mic", "master=speech.monitor",
                  "source_properties='device.description=\"Test Microphone\"'"});
  mic_module_ = trim(r.out);
  return r.success();
}

bool PulseServer::unload_microphone() const {
  return pactl({"unload-module", mic_module_}).success();
}

void PulseServer::play(const std::filesystem::path& wav) const {
  auto r = run_process({"paplay", "--server=" + server(), "--device=speech", wav.string()});
  ASSERT_TRUE(r.ok() && r->success()) << (r.ok() ? r->err : r.error());
}

bool speak_to_wav(const std::string& text, const std::filesystem::path& wav) {
  auto r = run_process({"espeak-ng", "-w", wav.string(), text});
  return r.ok() && r->success();
}

}  // namespace qv::test
