// Either recording format behind one face: MP3 or Opus in Ogg.
#pragma once

#include <cstdint>
#include <span>
#include <variant>

#include "audio/encoded_audio.h"
#include "audio/mp3.h"
#include "audio/opus_ogg.h"
#include "core/result.h"

namespace qv::audio {

class FormatEncoder {
 public:
  static Result<FormatEncoder> create(bool mp3, std::uint32_t rate, std::uint16_t channels);

  std::uint16_t channels() const;
  // Interleaved when the encoder has two channels.
  Result<void> encode(std::span<const std::int16_t> samples);
  Result<EncodedAudio> finish() &&;

 private:
  explicit FormatEncoder(std::variant<Mp3Encoder, OpusOggEncoder> encoder)
      : encoder_(std::move(encoder)) {}
  std::variant<Mp3Encoder, OpusOggEncoder> encoder_;
};

// A valid recording without any sample (what a mock capture hands back).
Result<EncodedAudio> encode_empty_recording(bool mp3, std::uint32_t rate, std::uint16_t channels);

}  // namespace qv::audio
