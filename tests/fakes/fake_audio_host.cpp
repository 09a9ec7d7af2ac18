/*
 * Implements scripted audio capture for tests. A FakeDevice answers queries from its
 * FakeDeviceScript under a mutex and builds FakeStreams. Each stream has its own thread that turns
 * generator values into blocks in the requested sample format and passes them to the data callback
 * while playing. A FakeStreamCore is shared by the stream and its thread and is referenced weakly
 * by the device, so unplug() and fail_streams() can post errors that the thread reports through
 * the error callback. WAV files (16-bit PCM or 32-bit float) are read into interleaved floats, and
 * feed_from_wav turns them into a generator. FakeHost keeps the device list, the default device
 * and an optional listing error.
 */
#include "fakes/fake_audio_host.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "core/panic.h"

namespace qv::audio {

namespace {

// Shared by unplug(), which posts it to every live stream, and by play() and pause() on a stream
// already marked gone, so both paths report the same text.
constexpr const char* kDeviceGone =
    "The requested device is no longer available. For example, it has been unplugged.";

// Reads four bytes at `at` as a little-endian value; the caller must ensure at + 4 <= d.size().
// For example, the bytes 0x10 0x00 0x00 0x00 give 16.
std::uint32_t le32(const std::string& d, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(d[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 3])) << 24;
}
std::uint16_t le16(const std::string& d, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(d[at]) |
                                    static_cast<unsigned char>(d[at + 1]) << 8);
}

// Fills one block in the stream's format.
void render(SampleFormat format, const std::vector<float>& values, std::vector<std::uint8_t>& out) {
  // Resizing overwrites the old contents, so the same byte buffer can be reused for every block.
  out.resize(values.size() * sample_format_size(format));
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Values are clamped to -1..1 first. I16 scales by 32767 and rounds half away from zero, so
    // 0.5 gives lround(16383.5) = 16384. The last branch (U16) maps -1..1 onto 0..65535, so 0.0
    // gives lround(32767.5) = 32768.
    float x = std::clamp(values[i], -1.0f, 1.0f);
    if (format == SampleFormat::F32) {
      std::memcpy(out.data() + 4 * i, &x, 4);
    } else if (format == SampleFormat::I16) {
      auto v = static_cast<std::int16_t>(std::lround(x * 32767.0f));
      std::memcpy(out.data() + 2 * i, &v, 2);
    } else {
      auto v = static_cast<std::uint16_t>(std::lround((x + 1.0f) / 2.0f * 65535.0f));
      std::memcpy(out.data() + 2 * i, &v, 2);
    }
  }
}

// Interleaved values of `n` frames from `frame` on.
std::vector<float> block_values(const FakeDeviceScript& script, StreamConfig config,
                                std::uint64_t frame, std::uint64_t n) {
  // Frames are laid out one after another, with channels interleaved inside each: in stereo, frame
  // 10 channel 1 is at index 21. The generator gets absolute frame numbers (frame + f), so it sees
  // one continuous position across blocks. Without a generator every sample is 0.
  std::vector<float> values(n * config.channels);
  for (std::uint64_t f = 0; f < n; ++f) {
    for (std::uint16_t c = 0; c < config.channels; ++c) {
      values[f * config.channels + c] = script.generator ? script.generator(frame + f, c) : 0.0f;
    }
  }
  return values;
}

}  // namespace

// The state one stream shares with its device (for unplugging) and its
// delivery thread.
struct FakeStreamCore {
  std::mutex mutex;
  std::condition_variable cv;
  bool playing = false;
  bool quit = false;
  // Set only through an unplug post. Once it is true, the thread delivers no more data and play()
  // and pause() fail.
  bool gone = false;
  std::vector<std::string> errors;  // reported on the delivery thread

  // Queues the text and wakes the delivery thread, which hands it to the error callback outside
  // the lock.
  void post_error(const std::string& text, bool unplugged) {
    std::lock_guard<std::mutex> lock(mutex);
    errors.push_back(text);
    if (unplugged) gone = true;
    cv.notify_all();
  }
};

namespace {

class FakeStream final : public InputStream {
 public:
  FakeStream(std::shared_ptr<FakeStreamCore> core, FakeDeviceScript script, StreamConfig config,
             SampleFormat format, DataCallback on_data, ErrorCallback on_error)
      : core_(std::move(core)) {
    // pause() runs this after `playing` is cleared. It sleeps 20 ms, then delivers frames_on_pause
    // frames, always from generator frame 0, on the caller's thread. It takes its own copies
    // because script and on_data are moved into the thread lambda below.
    if (script.frames_on_pause > 0) {
      last_block_ = [script, config, format, on_data] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::vector<std::uint8_t> bytes;
        auto values = block_values(script, config, 0, script.frames_on_pause);
        render(format, values, bytes);
        on_data(InputData{format, bytes.data(), values.size()});
      };
    }
    // The stream starts here and waits in deliver() until play() sets `playing`.
    thread_ = std::thread([core = core_, script = std::move(script), config, format,
                           on_data = std::move(on_data), on_error = std::move(on_error)] {
      run_guarded([&] { deliver(*core, script, config, format, on_data, on_error); });
    });
  }

  // `quit` is set under the lock so the thread's wait predicate sees it. join() then blocks until
  // any on_data call in progress returns.
  ~FakeStream() override {
    {
      std::lock_guard<std::mutex> lock(core_->mutex);
      core_->quit = true;
      core_->cv.notify_all();
    }
    thread_.join();
  }

  Result<void> play() override { return set_playing(true); }
  Result<void> pause() override {
    auto r = set_playing(false);
    // The extra block is delivered only when the pause succeeded, that is, when the device is not
    // gone.
    if (r && last_block_) last_block_();
    return r;
  }

 private:
  Result<void> set_playing(bool on) {
    std::lock_guard<std::mutex> lock(core_->mutex);
    // A gone stream refuses both play and pause and leaves `playing` unchanged.
    if (core_->gone) return Err(kDeviceGone);
    core_->playing = on;
    core_->cv.notify_all();
    return Ok();
  }

  static void deliver(FakeStreamCore& core, const FakeDeviceScript& script, StreamConfig config,
                      SampleFormat format, const DataCallback& on_data,
                      const ErrorCallback& on_error) {
    using Clock = std::chrono::steady_clock;
    // `frame` counts the frames delivered so far. Without total_frames, `end` is the largest
    // uint64, so delivery never runs out. `block` is at least 1, so a zero block_frames still
    // makes progress.
    std::uint64_t frame = 0;
    const std::uint64_t end = script.total_frames.value_or(~std::uint64_t{0});
    const std::size_t block = std::max<std::size_t>(script.block_frames, 1);
    std::vector<float> values;
    std::vector<std::uint8_t> bytes;
    Clock::time_point next = Clock::now();
    std::unique_lock<std::mutex> lock(core.mutex);
    while (true) {
      // Quit is checked before errors, and errors before data. Queued errors are reported even
      // while paused, and no data flows once the stream is gone.
      core.cv.wait(lock, [&] {
        return core.quit || !core.errors.empty() || (core.playing && !core.gone && frame < end);
      });
      if (core.quit) return;
      if (!core.errors.empty()) {
        // The lock is released while on_error runs, so the callback can call play() or pause(),
        // which lock the same mutex.
        auto errors = std::move(core.errors);
        core.errors.clear();
        lock.unlock();
        for (const auto& e : errors) on_error(e);
        lock.lock();
        continue;
      }
      lock.unlock();
      // Rendering and on_data run without the lock. The last block is cut to what remains: with
      // end 1000 and block 320, the fourth block carries 40 frames.
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block, end - frame));
      values = block_values(script, config, frame, n);
      render(format, values, bytes);
      on_data(InputData{format, bytes.data(), values.size()});
      frame += n;
      lock.lock();
      // `next` advances by each block's duration: 320 frames at 16000 Hz add 20 ms. If the thread
      // falls more than 100 ms behind, `next` is pulled forward so it does not burst to catch up.
      // The timed wait ends early only for quit or errors, not for pause.
      if (script.realtime && config.sample_rate > 0) {
        next += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
            static_cast<double>(n) / static_cast<double>(config.sample_rate)));
        next = std::max(next, Clock::now() - std::chrono::milliseconds(100));
        core.cv.wait_until(lock, next, [&] { return core.quit || !core.errors.empty(); });
      }
    }
  }

  std::shared_ptr<FakeStreamCore> core_;
  // Empty unless the script sets frames_on_pause.
  std::function<void()> last_block_;
  std::thread thread_;
};

}  // namespace

// Loads the whole file, checks the RIFF/WAVE header, then walks the chunks. Only format 1 with 16
// bits and format 3 with 32 bits are decoded. 16-bit values are divided by 32768, so -32768
// becomes -1.0.
Result<WavSamples> read_wav_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err(fmt::format("cannot open {}", path));
  std::string d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (d.size() < 12 || d.compare(0, 4, "RIFF") != 0 || d.compare(8, 4, "WAVE") != 0) {
    return Err("not a WAV file");
  }
  WavSamples out;
  std::uint16_t format = 0;
  std::uint16_t bits = 0;
  std::size_t at = 12;
  while (at + 8 <= d.size()) {
    const std::string id = d.substr(at, 4);
    const std::size_t size = le32(d, at + 4);
    const std::size_t body = at + 8;
    // A truncated chunk is an error unless it is the data chunk, which is read as far as the file
    // goes.
    if (size > d.size() - body) {
      if (id != "data") return Err("truncated WAV chunk");
    }
    const std::size_t avail = std::min(size, d.size() - body);
    if (id == "fmt ") {
      if (avail < 16) return Err("short WAV format chunk");
      format = le16(d, body);
      out.channels = le16(d, body + 2);
      out.rate = le32(d, body + 4);
      bits = le16(d, body + 14);
      // For format 0xFFFE the real format code is read from the subformat field at body offset 24,
      // when the chunk is long enough.
      if (format == 0xFFFE && avail >= 26) format = le16(d, body + 24);
    } else if (id == "data") {
      // A channel count still at 0 means no fmt chunk was seen before this data chunk.
      if (out.channels == 0) return Err("WAV data before its format");
      if (format == 1 && bits == 16) {
        for (std::size_t i = 0; i + 2 <= avail; i += 2) {
          out.samples.push_back(static_cast<float>(static_cast<std::int16_t>(le16(d, body + i))) /
                                32768.0f);
        }
      } else if (format == 3 && bits == 32) {
        for (std::size_t i = 0; i + 4 <= avail; i += 4) {
          float x;
          std::uint32_t u = le32(d, body + i);
          std::memcpy(&x, &u, 4);
          out.samples.push_back(x);
        }
      } else {
        return Err(fmt::format("unsupported WAV encoding (format {}, {} bits)", format, bits));
      }
      // Drops a trailing partial frame (7 stereo samples keep 6). Only the first data chunk is
      // read.
      out.samples.resize(out.samples.size() / out.channels * out.channels);
      return out;
    }
    // Chunk bodies are padded to an even size, so an odd size skips one extra byte.
    at = body + avail + (avail & 1);
  }
  return Err("WAV file without data");
}

void feed_from_wav(FakeDeviceScript& script, std::shared_ptr<const WavSamples> wav) {
  // A channel count of 0 is treated as 1 to avoid dividing by zero. total_frames is the sample
  // count divided by the channel count, e.g. 1000 stereo samples give 500 frames. A stream channel
  // beyond the file's reads the file's last channel, so a stereo stream on a mono file gets
  // channel 0 twice.
  const std::uint16_t file_channels = std::max<std::uint16_t>(wav->channels, 1);
  script.total_frames = wav->samples.size() / file_channels;
  script.generator = [wav, file_channels](std::uint64_t frame, std::uint16_t channel) {
    std::uint16_t c = std::min<std::uint16_t>(channel, file_channels - 1);
    return wav->samples[frame * file_channels + c];
  };
}

Result<std::string> FakeDevice::name() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!script_.name) return Err("device name unavailable");
  return *script_.name;
}

Result<std::vector<SupportedStreamConfigRange>> FakeDevice::supported_input_configs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (script_.ranges_error) return Err(*script_.ranges_error);
  return script_.ranges;
}

Result<SupportedStreamConfig> FakeDevice::default_input_config() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!script_.default_config) return Err(script_.default_config_error);
  return *script_.default_config;
}

Result<std::unique_ptr<InputStream>> FakeDevice::build_input_stream(const StreamConfig& config,
                                                                    SampleFormat format,
                                                                    DataCallback on_data,
                                                                    ErrorCallback on_error) {
  // Checks run in this order: the scripted build error, then the format. Only F32, I16 and U16 can
  // be rendered. last_opened_ is recorded even when play() is later refused.
  std::lock_guard<std::mutex> lock(mutex_);
  if (script_.build_error) return Err(*script_.build_error);
  if (format != SampleFormat::F32 && format != SampleFormat::I16 && format != SampleFormat::U16) {
    return Err(fmt::format("sample format {} is not supported by this device",
                           sample_format_name(format)));
  }
  last_opened_ = Opened{config, format};
  auto core = std::make_shared<FakeStreamCore>();
  // Expired cores are pruned on each build, so repeated builds do not grow the list.
  std::erase_if(streams_, [](const auto& w) { return w.expired(); });
  streams_.push_back(core);
  std::unique_ptr<InputStream> stream = std::make_unique<FakeStream>(
      core, script_, config, format, std::move(on_data), std::move(on_error));
  if (script_.play_error) {
    // The stream exists but will not start.
    struct Refusing final : InputStream {
      std::unique_ptr<InputStream> inner;
      std::string text;
      Result<void> play() override { return Err(text); }
      Result<void> pause() override { return inner->pause(); }
    };
    auto r = std::make_unique<Refusing>();
    r->inner = std::move(stream);
    r->text = *script_.play_error;
    stream = std::move(r);
  }
  return stream;
}

// The weak pointers skip cores whose streams are already gone. Each live core gets its own copy of
// the error.
void FakeDevice::unplug() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& w : streams_) {
    if (auto core = w.lock()) core->post_error(kDeviceGone, true);
  }
}

void FakeDevice::fail_streams(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& w : streams_) {
    if (auto core = w.lock()) core->post_error(text, false);
  }
}

std::optional<FakeDevice::Opened> FakeDevice::last_opened() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_opened_;
}

int FakeDevice::live_streams() const {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  // Counts cores still alive, i.e. streams built and not yet fully released.
  for (const auto& w : streams_) n += w.expired() ? 0 : 1;
  return n;
}

std::shared_ptr<FakeDevice> FakeHost::add_device(FakeDeviceScript script) {
  // The device is built outside the lock, and devices are listed in the order they were added.
  auto d = std::make_shared<FakeDevice>(std::move(script));
  std::lock_guard<std::mutex> lock(mutex_);
  devices_.push_back(d);
  return d;
}

void FakeHost::set_default(std::shared_ptr<FakeDevice> device) {
  std::lock_guard<std::mutex> lock(mutex_);
  default_ = std::move(device);
}

void FakeHost::set_list_error(std::optional<std::string> text) {
  std::lock_guard<std::mutex> lock(mutex_);
  list_error_ = std::move(text);
}

Result<std::vector<std::shared_ptr<Device>>> FakeHost::input_devices() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (list_error_) return Err(*list_error_);
  // A set listing error takes precedence; otherwise the result is a copy of the list as base
  // Device pointers.
  return std::vector<std::shared_ptr<Device>>(devices_.begin(), devices_.end());
}

std::shared_ptr<Device> FakeHost::default_input_device() {
  std::lock_guard<std::mutex> lock(mutex_);
  return default_;
}

}  // namespace qv::audio
