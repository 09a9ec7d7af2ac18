/*
 * Encodes interleaved 16-bit PCM as an Opus stream inside Ogg pages held in memory.
 * init_opus_ogg_encoder creates and configures the libopus encoder and writes the two header
 * packets, each on a page of its own. encode_opus_frames buffers samples and encodes every
 * complete 20 ms frame. finish_opus_ogg_encoder pads and encodes the tail and returns the bytes.
 * Each encoded packet waits in pending_packet until the next one exists, so the calls must come in
 * that order on one OpusOggEncoder.
 */
#include "audio/opus_ogg.h"

#include <fmt/format.h>
#include <opus.h>

#include "audio/audio_error.h"
#include "core/uuid.h"

namespace qv::audio {

namespace {

constexpr int kApplicationAudio = 2049;
constexpr int kBitrate = 24000;
// Size in bytes of the buffer opus_encode may fill for one packet; the packet is cut to the
// returned length afterwards.
constexpr std::size_t kMaxPacket = 4000;
constexpr char kVendor[] = "quillovox-opus";

// The last four bytes of a random UUID, read big-endian.
std::uint32_t random_serial() {
  std::string id = uuid_v4();
  return static_cast<std::uint32_t>(std::stoul(id.substr(id.size() - 8), nullptr, 16));
}

// Converts a count of per-channel samples at `rate` into 48 kHz granule units, e.g. 320 samples at
// 16000 Hz give 320 * 48000 / 16000 = 960.
std::uint64_t granule_of(std::uint64_t samples, std::uint32_t rate) {
  // The multiplication wraps like the u64 arithmetic it stands for; it only
  // can for recordings of millions of years.
  return samples * 48000u / rate;
}

// Encodes exactly one frame from the front of the pending samples.
Result<std::vector<std::uint8_t>> encode_frame(OpusOggEncoder& e) {
  // Precondition: pending_samples holds at least frame_size * channels interleaved values.
  std::vector<std::uint8_t> packet(kMaxPacket);
  int n = opus_encode(e.encoder.get(), e.pending_samples.data(), static_cast<int>(e.frame_size),
                      packet.data(), static_cast<opus_int32>(packet.size()));
  if (n < 0) return opus_error(opus_strerror(n));
  packet.resize(static_cast<std::size_t>(n));
  e.pending_samples.erase(
      e.pending_samples.begin(),
      e.pending_samples.begin() + static_cast<std::ptrdiff_t>(e.frame_size) * e.channels);
  // total counts samples per channel, so it advances by frame_size and not by frame_size *
  // channels.
  e.total = saturating_add(e.total, e.frame_size);
  return packet;
}

// Writes the held packet, if any, with the given end mark and clears the slot; with nothing held
// it does nothing.
void write_pending(OpusOggEncoder& e, OggPageWriter::PacketEnd end) {
  if (!e.pending_packet) return;
  e.pages.write_packet(e.pending_packet->data, e.pending_packet->granule, end);
  e.pending_packet.reset();
}

}  // namespace

void OpusEncoderDeleter::operator()(::OpusEncoder* encoder) const {
  opus_encoder_destroy(encoder);
}

std::vector<std::uint8_t> opus_head(std::uint16_t channels, std::uint16_t pre_skip,
                                    std::uint32_t rate) {
  // Magic and version 1, then 1 channel byte, 2 pre-skip bytes, 4 rate bytes, 2 gain bytes and 1
  // mapping byte: 8 + 1 + 1 + 2 + 4 + 2 + 1 = 19 bytes.
  std::vector<std::uint8_t> out{'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1};
  out.push_back(static_cast<std::uint8_t>(channels));
  put_le(out, pre_skip, 2);
  put_le(out, rate, 4);
  put_le(out, 0, 2);  // output gain
  out.push_back(0);   // channel mapping family
  return out;
}

std::vector<std::uint8_t> opus_tags() {
  std::vector<std::uint8_t> out{'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
  // The length excludes the terminating zero, so 8 + 4 + 14 + 4 = 30 bytes in all.
  put_le(out, sizeof(kVendor) - 1, 4);
  out.insert(out.end(), kVendor, kVendor + sizeof(kVendor) - 1);
  put_le(out, 0, 4);  // no user comments
  return out;
}

Result<OpusOggEncoder> init_opus_ogg_encoder(std::uint32_t rate, std::uint16_t channels) {
  OpusOggEncoder e;
  e.serial = random_serial();
  if (rate != 8000 && rate != 12000 && rate != 16000 && rate != 24000 && rate != 48000) {
    return opus_error(fmt::format("Invalid Sample Rate: {}", rate));
  }
  e.rate = rate;
  // A channel count of 0 becomes 1, and any count above 2 becomes 2.
  e.channels = channels < 2 ? 1 : 2;
  // One 20 ms frame per channel: 960 samples at 48000 Hz, 160 at 8000 Hz.
  e.frame_size = rate / 50;

  int err = OPUS_OK;
  e.encoder.reset(
      opus_encoder_create(static_cast<opus_int32>(rate), e.channels, kApplicationAudio, &err));
  if (!e.encoder || err != OPUS_OK)
    return opus_error(opus_strerror(err != OPUS_OK ? err : OPUS_ALLOC_FAIL));
  if (int r = opus_encoder_ctl(e.encoder.get(), OPUS_SET_BITRATE(kBitrate)); r < 0) {
    return opus_error(opus_strerror(r));
  }
  opus_int32 lookahead = 0;
  if (int r = opus_encoder_ctl(e.encoder.get(), OPUS_GET_LOOKAHEAD(&lookahead)); r < 0) {
    return opus_error(opus_strerror(r));
  }
  e.lookahead = static_cast<std::uint32_t>(lookahead);

  e.pages = OggPageWriter(e.serial);
  e.pages.reserve(kEncodedRoomBytes);
  // Pre-skip is the lookahead scaled to 48 kHz, e.g. a lookahead of 100 at 16000 Hz gives 300.
  const auto pre_skip = static_cast<std::uint16_t>(std::uint64_t{e.lookahead} * 48000u / rate);
  e.pages.write_packet(opus_head(e.channels, pre_skip, rate), 0, OggPageWriter::PacketEnd::EndPage);
  e.pages.write_packet(opus_tags(), 0, OggPageWriter::PacketEnd::EndPage);
  return e;
}

Result<void> encode_opus_frames(OpusOggEncoder& e, std::span<const std::int16_t> samples) {
  if (samples.empty()) return Ok();
  // Counts per-channel samples; an odd value left over in an interleaved stereo buffer is dropped
  // by the integer division.
  e.sample_count = saturating_add(e.sample_count, samples.size() / e.channels);
  e.pending_samples.insert(e.pending_samples.end(), samples.begin(), samples.end());
  const std::size_t frame = std::size_t{e.frame_size} * e.channels;
  while (e.pending_samples.size() >= frame) {
    auto packet = encode_frame(e);
    if (!packet) return std::move(packet).take_error();
    // The packet held from the previous step is written as an ordinary one before the new packet
    // takes its place.
    write_pending(e, OggPageWriter::PacketEnd::Normal);
    e.pending_packet =
        OpusOggEncoder::PendingPacket{std::move(*packet), granule_of(e.total, e.rate)};
  }
  return Ok();
}

Result<EncodedAudio> finish_opus_ogg_encoder(OpusOggEncoder&& encoder) {
  // Moving into a local means the encoder and its buffers are released on every return path.
  OpusOggEncoder e = std::move(encoder);
  // Decoders drop the pre-skip from the front, so the stream must run on
  // until every real sample has come out of the encoder's lookahead.
  const std::uint64_t end = saturating_add(e.sample_count, e.lookahead);
  const std::size_t frame = std::size_t{e.frame_size} * e.channels;
  // The `total == 0` case gives at least one audio packet even when no samples were ever passed
  // in. Example at 48000 Hz mono: sample_count 1000 and lookahead 312 give end 1312; after one
  // frame (total 960, 40 left over), one padded frame brings total to 1920 and the loop stops.
  while (!e.pending_samples.empty() || e.total == 0 || e.total < end) {
    write_pending(e, OggPageWriter::PacketEnd::Normal);
    // Pads the leftover samples with zeros up to a full frame, or fills a whole frame with silence
    // when none are left.
    e.pending_samples.resize(frame, 0);
    auto packet = encode_frame(e);
    if (!packet) return std::move(packet).take_error();
    e.pending_packet =
        OpusOggEncoder::PendingPacket{std::move(*packet), granule_of(e.total, e.rate)};
  }
  // The last granule counts only real samples, so players trim the padding.
  e.pending_packet->granule = granule_of(end, e.rate);
  write_pending(e, OggPageWriter::PacketEnd::EndStream);
  EncodedAudio out;
  out.bytes = e.pages.take_bytes();
  out.sample_count = e.sample_count;
  out.mp3 = false;
  return out;
}

}  // namespace qv::audio
