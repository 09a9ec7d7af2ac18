#include "support/pulse_server.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <map>

#include "core/text.h"
#include "support/wait.h"

namespace qv::test {

namespace {

// A daemon of the server with exactly `env` (and our PATH), its standard
// error to `log`. It runs ahead of every ordinary process (where the user may
// raise a priority; elsewhere nice only warns): a microphone delivers at its
// own pace whatever else the machine does, and so must this one while the
// suites around it keep every core busy.
Child start(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
            const std::string& log) {
  argv.insert(argv.begin(), {"nice", "-n", "-20"});
  Child::Options o;
  o.pass_env = std::vector<std::string>{"PATH"};
  o.env = env;
  o.error_file = log;
  return Child(argv, o);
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
  const std::map<std::string, std::string> env = {{"HOME", dir_.str()},
                                                  {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
                                                  {"XDG_CONFIG_HOME", (dir_ / "config").string()}};
  try {
    server_ = start(args, env, (dir_ / "pulseaudio.log").string());
  } catch (const std::exception&) {
    error_ = "cannot start pulseaudio";
    return;
  }
  if (!wait_until([&] { return pactl({"info"}).success(); })) {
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
  try {
    silence_ = start(
        {"pacat", "--server=" + server(), "--playback", "--device=speech", "--latency-msec=20",
         "--raw", "--format=s16le", "--rate=16000", "--channels=1", "/dev/zero"},
        env, (dir_ / "pacat.log").string());
  } catch (const std::exception&) {
    error_ = "cannot start pacat";
    return;
  }
  if (!wait_until(
          [&] {
            return !trim(pactl({"list", "sink-inputs", "short"}).out).empty();
          },
          std::chrono::seconds(5))) {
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

void PulseServer::kill_server() {
  if (server_.pid() > 0) ::kill(server_.pid(), SIGKILL);
  server_.wait(std::chrono::seconds(30));
}

PulseServer::~PulseServer() {
  silence_.stop();
  server_.stop();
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
