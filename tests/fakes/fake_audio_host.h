// A scripted capture layer for tests and benchmarks: devices with chosen
// names, ranges, formats, default configuration and errors, streams fed
// from a generator or a WAV file, and unplugging.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/capture_layer.h"

namespace qv::audio {

struct FakeDeviceScript {
  // None: the name cannot be read.
  std::optional<std::string> name = "Fake Microphone";
  std::vector<SupportedStreamConfigRange> ranges = {{1, 8000, 48000, SampleFormat::F32},
                                                    {2, 8000, 48000, SampleFormat::F32}};
  std::optional<std::string> ranges_error;
  // None: reading it fails with `default_config_error`.
  std::optional<SupportedStreamConfig> default_config =
      SupportedStreamConfig{1, 16000, SampleFormat::F32};
  std::string default_config_error = "no default configuration";
  std::optional<std::string> build_error;
  std::optional<std::string> play_error;
  // The value of a frame's channel, in -1..1; silence when unset.
  std::function<float(std::uint64_t frame, std::uint16_t channel)> generator;
  // Frames delivered in all; none: no end.
  std::optional<std::uint64_t> total_frames;
  std::size_t block_frames = 320;
  // Paced at the stream's rate, or delivered as fast as possible.
  bool realtime = true;
  // Frames a pause still delivers, 20 ms later, before it returns: a device
  // may hand over a last block while it stops.
  std::uint64_t frames_on_pause = 0;
};

// Samples of a PCM 16-bit or float 32-bit WAV file, interleaved.
struct WavSamples {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  std::vector<float> samples;
};
Result<WavSamples> read_wav_file(const std::string& path);
// Feeds a script from a WAV file (played at the stream's rate; a stream
// with more channels than the file repeats its last channel).
void feed_from_wav(FakeDeviceScript& script, std::shared_ptr<const WavSamples> wav);

struct FakeStreamCore;

class FakeDevice final : public Device {
 public:
  explicit FakeDevice(FakeDeviceScript script) : script_(std::move(script)) {}

  Result<std::string> name() const override;
  Result<std::vector<SupportedStreamConfigRange>> supported_input_configs() const override;
  Result<SupportedStreamConfig> default_input_config() const override;
  Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config,
                                                          SampleFormat format, DataCallback on_data,
                                                          ErrorCallback on_error) override;

  // Running streams report the device as gone and deliver nothing more.
  void unplug();
  // Running streams report `text` through their error callback.
  void fail_streams(const std::string& text);

  struct Opened {
    StreamConfig config;
    SampleFormat format;
  };
  std::optional<Opened> last_opened() const;
  // Streams built and not yet released.
  int live_streams() const;

 private:
  mutable std::mutex mutex_;
  FakeDeviceScript script_;
  std::optional<Opened> last_opened_;
  std::vector<std::weak_ptr<FakeStreamCore>> streams_;
};

class FakeHost final : public Host {
 public:
  std::shared_ptr<FakeDevice> add_device(FakeDeviceScript script);
  // Null: no default input device.
  void set_default(std::shared_ptr<FakeDevice> device);
  // Listing fails with `text` (none: it works again).
  void set_list_error(std::optional<std::string> text);

  Result<std::vector<std::shared_ptr<Device>>> input_devices() override;
  std::shared_ptr<Device> default_input_device() override;

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<FakeDevice>> devices_;
  std::shared_ptr<FakeDevice> default_;
  std::optional<std::string> list_error_;
};

}  // namespace qv::audio
