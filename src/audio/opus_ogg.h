// Opus in Ogg (RFC 7845): identification and comment headers on pages of
// their own, then 20 ms audio packets at 24 kbit/s.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio/encoded_audio.h"
#include "audio/ogg_writer.h"
#include "core/result.h"

struct OpusEncoder;

namespace qv::audio {

struct OpusEncoderDeleter {
  void operator()(::OpusEncoder* encoder) const;
};

struct OpusOggEncoder {
  struct PendingPacket {
    std::vector<std::uint8_t> data;
    std::uint64_t granule = 0;
  };

  OggPageWriter pages{0};
  std::unique_ptr<::OpusEncoder, OpusEncoderDeleter> encoder;
  std::uint16_t channels = 1;
  std::uint32_t rate = 0;
  std::uint32_t lookahead = 0;
  std::uint32_t frame_size = 0;
  std::vector<std::int16_t> pending_samples;
  // Each packet is written one step late, so that the last one can end the
  // stream.
  std::optional<PendingPacket> pending_packet;
  std::uint64_t total = 0;
  std::uint64_t sample_count = 0;
  std::uint32_t serial = 0;
};

// The 19-byte "OpusHead" and 30-byte "OpusTags" packets.
std::vector<std::uint8_t> opus_head(std::uint16_t channels, std::uint16_t pre_skip,
                                    std::uint32_t rate);
std::vector<std::uint8_t> opus_tags();

Result<OpusOggEncoder> init_opus_ogg_encoder(std::uint32_t rate, std::uint16_t channels);
Result<void> encode_opus_frames(OpusOggEncoder& encoder, std::span<const std::int16_t> samples);
// Consumes the encoder (it is released whether or not the finish succeeds).
Result<EncodedAudio> finish_opus_ogg_encoder(OpusOggEncoder&& encoder);

}  // namespace qv::audio
