/*
 * Wraps the MP3 and Opus-in-Ogg encoders in one variant, so callers create, feed and finish a
 * recording without knowing the format; each call dispatches on whichever encoder the variant
 * holds.
 */
#include "audio/format_encoder.h"

namespace qv::audio {

Result<FormatEncoder> FormatEncoder::create(bool mp3, std::uint32_t rate, std::uint16_t channels) {
  if (mp3) {
    auto e = init_mp3_encoder(rate, channels);
    if (!e) return std::move(e).take_error();
    return FormatEncoder(std::move(*e));
  }
  auto e = init_opus_ogg_encoder(rate, channels);
  if (!e) return std::move(e).take_error();
  return FormatEncoder(std::move(*e));
}

std::uint16_t FormatEncoder::channels() const {
  return std::visit([](const auto& e) { return e.channels; }, encoder_);
}

Result<void> FormatEncoder::encode(std::span<const std::int16_t> samples) {
  // Stereo MP3 input goes to LAME as interleaved; with one channel the samples are passed as a
  // single channel.
  if (auto* mp3 = std::get_if<Mp3Encoder>(&encoder_)) {
    return encode_mp3_chunk(*mp3, samples, mp3->channels == 2);
  }
  return encode_opus_frames(std::get<OpusOggEncoder>(encoder_), samples);
}

Result<EncodedAudio> FormatEncoder::finish() && {
  if (auto* mp3 = std::get_if<Mp3Encoder>(&encoder_)) return finish_mp3_encoder(std::move(*mp3));
  return finish_opus_ogg_encoder(std::move(std::get<OpusOggEncoder>(encoder_)));
}

// Creates an encoder and finishes it at once, so the output holds only what the format writes for
// zero samples.
Result<EncodedAudio> encode_empty_recording(bool mp3, std::uint32_t rate, std::uint16_t channels) {
  auto e = FormatEncoder::create(mp3, rate, channels);
  if (!e) return std::move(e).take_error();
  return std::move(*e).finish();
}

}  // namespace qv::audio
