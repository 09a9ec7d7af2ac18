// The encoder thread: drains the capture buffer in bounded chunks, mixes
// down to mono, resamples to the target rate, meters the level and feeds the
// MP3 or Opus-in-Ogg encoder while the user is still speaking.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/capture_buffer.h"
#include "audio/channel.h"
#include "audio/encoded_audio.h"
#include "core/result.h"

namespace qv::audio {

// Samples taken from the buffer per pass.
inline constexpr std::size_t kEncoderChunk = 8192;

struct LinearResampler {
  std::vector<float> pending;
  double ratio = 1.0;  // source rate / target rate
  double position = 0.0;
};

struct LevelMeter {
  std::uint64_t count = 0;
  double sum_squares = 0.0;
  float peak = 0.0f;
};

std::vector<float> resample_linear(LinearResampler& resampler, std::span<const float> samples);
std::vector<float> flush_resampler(LinearResampler& resampler);
void accumulate_level(LevelMeter& meter, std::span<const float> samples);
std::vector<std::int16_t> f32_to_i16(std::span<const float> samples);
std::vector<float> duplicate_to_stereo(std::span<const float> samples);
// Averages whole frames of `channels` samples; an incomplete frame waits in
// `carry` for the next chunk.
std::vector<float> down_mix(std::vector<float>& carry, std::span<const float> chunk,
                            std::uint16_t channels);

struct Unit {};

struct EncoderInputs {
  Receiver<Unit> stop;
  std::shared_ptr<CaptureBuffer> buffer;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::uint32_t source_rate = 0;
  std::uint32_t target_rate = 0;
  std::uint16_t source_channels = 1;
  std::uint16_t target_channels = 1;
  bool mp3 = true;
  // Told once the encoder exists (none) or could not be created (its text).
  std::optional<Sender<std::optional<std::string>>> ready;
};

Result<EncodedAudio> encoder_thread_main(EncoderInputs inputs);

}  // namespace qv::audio
