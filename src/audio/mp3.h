// MP3 at a constant 24 kbit/s through LAME.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "audio/encoded_audio.h"
#include "core/result.h"

struct lame_global_struct;

namespace qv::audio {

struct LameCloser {
  void operator()(lame_global_struct* handle) const;
};

struct Mp3Encoder {
  std::vector<std::uint8_t> output;
  std::unique_ptr<lame_global_struct, LameCloser> handle;
  std::uint64_t sample_count = 0;
  std::uint16_t channels = 1;
};

Result<Mp3Encoder> init_mp3_encoder(std::uint32_t rate, std::uint16_t channels);
Result<void> encode_mp3_chunk(Mp3Encoder& encoder, std::span<const std::int16_t> samples,
                              bool interleaved_stereo);
// Consumes the encoder (LAME is closed whether or not the finish succeeds).
Result<EncodedAudio> finish_mp3_encoder(Mp3Encoder&& encoder);

// The texts after "mp3 error: " for a negative LAME answer.
std::string mp3_init_error_text(int code);
std::string mp3_encode_error_text(int code);

// The LAME entry points the encoder goes through, so a test can make one of
// them fail.
struct LameCalls {
  int (*set_num_channels)(lame_global_struct*, int);
  int (*set_in_samplerate)(lame_global_struct*, int);
  int (*set_brate)(lame_global_struct*, int);
  int (*set_quality)(lame_global_struct*, int);
  int (*init_params)(lame_global_struct*);
  int (*encode_buffer)(lame_global_struct*, const short*, const short*, int, unsigned char*, int);
  int (*encode_buffer_interleaved)(lame_global_struct*, short*, int, unsigned char*, int);
  int (*encode_flush)(lame_global_struct*, unsigned char*, int);
};
LameCalls& lame_calls();
// The real library's entry points.
LameCalls real_lame_calls();

}  // namespace qv::audio
