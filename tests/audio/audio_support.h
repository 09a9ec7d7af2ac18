// Shared helpers of the audio suites: an application with a recording shell,
// scoped fakes of the capture layer and the permission, log capture, and
// decoding through the real decoders.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "audio/capture_layer.h"
#include "core/log.h"
#include "core/process.h"
#include "fakes/fake_audio_host.h"
#include "platform/microphone_permission.h"
#include "shell/shell.h"
#include "state/app.h"
#include "storage/storage_paths.h"
#include "support/fake_shell.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qv::test {

// An application with its own store and state.
struct TestApp {
  explicit TestApp(bool mock_hardware = false)
      : app(shell, paths_for(dir), state::build_app_context()),
        state(std::make_shared<state::AppState>()) {
    state->mock_hardware = mock_hardware;
    app.manage(state);
  }
  void set_setting(const std::string& key, json value) {
    auto store = app.store();
    ASSERT_TRUE(store.ok()) << store.error();
    (*store)->set(key, std::move(value));
  }

  TempDir dir;
  FakeShell shell;
  state::App app;
  std::shared_ptr<state::AppState> state;

 private:
  static storage::RuntimeStoragePaths paths_for(const TempDir& dir) {
    storage::RuntimeStoragePaths p;
    p.store_path = (dir / "quillovox-store.json").string();
    return p;
  }
};

// Installs a fake capture layer for the life of the object.
struct ScopedFakeHost {
  ScopedFakeHost() : host(std::make_shared<audio::FakeHost>()) { audio::set_default_host(host); }
  ~ScopedFakeHost() { audio::set_default_host(nullptr); }
  std::shared_ptr<audio::FakeHost> host;
};

struct ScopedPermission {
  explicit ScopedPermission(std::shared_ptr<platform::MicrophonePermission> p) {
    platform::set_microphone_permission(std::move(p));
  }
  ~ScopedPermission() { platform::set_microphone_permission(nullptr); }
};

inline void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Runs a peer tool; fails the test when it cannot start.
inline ProcessOutput run_tool(const std::vector<std::string>& argv) {
  auto r = run_process(argv);
  EXPECT_TRUE(r.ok()) << argv[0] << ": " << (r.ok() ? "" : r.error());
  return r.ok() ? *r : ProcessOutput{};
}

// Decodes any file ffmpeg reads to mono 16 kHz floats.
inline std::vector<float> decode_mono16k(const std::filesystem::path& path) {
  auto raw = path.string() + ".f32";
  auto out = run_tool({"ffmpeg", "-v", "error", "-y", "-i", path.string(), "-f", "f32le", "-ac",
                       "1", "-ar", "16000", raw});
  EXPECT_TRUE(out.success()) << out.err;
  std::string bytes = read_file(raw);
  std::vector<float> samples(bytes.size() / 4);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
  return samples;
}

inline std::vector<float> sine(std::size_t n, double freq, double rate, float amplitude) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] =
        amplitude * static_cast<float>(std::sin(2.0 * M_PI * freq * static_cast<double>(i) / rate));
  }
  return out;
}

// The span from the first to the last sample louder than `threshold`.
struct LoudSpan {
  std::size_t first = 0;
  std::size_t last = 0;
  bool found = false;
  std::size_t length() const { return found ? last - first + 1 : 0; }
};
inline LoudSpan loud_span(const std::vector<float>& s, float threshold) {
  LoudSpan span;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (std::fabs(s[i]) > threshold) {
      if (!span.found) span.first = i;
      span.last = i;
      span.found = true;
    }
  }
  return span;
}

inline double rms(const std::vector<float>& s, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to && i < s.size(); ++i) sum += static_cast<double>(s[i]) * s[i];
  return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0.0;
}

}  // namespace qv::test
