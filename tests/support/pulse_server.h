// A headless sound server for tests: pulseaudio with a null sink "speech"
// whose monitor is remapped into a source described as a microphone, so the
// client records what is played into the sink at real speed. It runs with
// its own home and runtime folder and is stopped by its process id.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/process.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace qv::test {

class PulseServer {
 public:
  // Starts the server; `error()` says why when it could not.
  PulseServer();
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  const std::string& error() const { return error_; }
  // The PULSE_SERVER value of the clients.
  std::string server() const { return "unix:" + socket_; }

  ProcessOutput pactl(std::vector<std::string> args) const;
  // The microphone: the sink's monitor remapped into a source of its own.
  bool load_microphone();
  bool unload_microphone() const;
  // Plays a file into the sink and waits until it has been played.
  void play(const std::filesystem::path& wav) const;
  // Kills the server outright (SIGKILL), as a crash would end it.
  void kill_server();

 private:
  TempDir dir_;
  std::string socket_;
  Child server_;
  Child silence_;
  std::string error_;
  std::string mic_module_;
};

// Speaks `text` with espeak-ng into a WAV file; false when it cannot.
bool speak_to_wav(const std::string& text, const std::filesystem::path& wav);

}  // namespace qv::test
