// The audio capture layer: a host with input devices, their supported
// configuration ranges and default configuration, and input streams that
// deliver blocks to a data callback and failures to an error callback.
// The PulseAudio host is the real one; tests install a scripted fake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"

namespace qv::audio {

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "F32", "I16", "U16", ... (the layer's names).
const char* sample_format_name(SampleFormat format);
std::size_t sample_format_size(SampleFormat format);

struct SupportedStreamConfigRange {
  std::uint16_t channels = 1;
  std::uint32_t min_sample_rate = 0;
  std::uint32_t max_sample_rate = 0;
  SampleFormat sample_format = SampleFormat::F32;
};

struct SupportedStreamConfig {
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 0;
  SampleFormat sample_format = SampleFormat::F32;
};

struct StreamConfig {
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 0;
};

// One block as the device delivers it: interleaved samples of one format.
struct InputData {
  SampleFormat format = SampleFormat::F32;
  const void* data = nullptr;
  std::size_t len = 0;  // samples, all channels counted

  template <class T>
  std::span<const T> samples() const {
    return std::span<const T>(static_cast<const T*>(data), len);
  }
};

using DataCallback = std::function<void(const InputData&)>;
using ErrorCallback = std::function<void(const std::string&)>;

// A running or paused input stream; destroying it releases the device.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual Result<void> play() = 0;
  virtual Result<void> pause() = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual Result<std::string> name() const = 0;
  virtual Result<std::vector<SupportedStreamConfigRange>> supported_input_configs() const = 0;
  virtual Result<SupportedStreamConfig> default_input_config() const = 0;
  // The callbacks run on the layer's own thread.
  virtual Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config,
                                                                  SampleFormat format,
                                                                  DataCallback on_data,
                                                                  ErrorCallback on_error) = 0;
};

class Host {
 public:
  virtual ~Host() = default;
  virtual Result<std::vector<std::shared_ptr<Device>>> input_devices() = 0;
  // Null when there is none.
  virtual std::shared_ptr<Device> default_input_device() = 0;
};

// The host of this process: PulseAudio unless a test installed another.
std::shared_ptr<Host> default_host();
void set_default_host(std::shared_ptr<Host> host);

}  // namespace qv::audio
