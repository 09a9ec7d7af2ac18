/*
 * Drives LAME through a replaceable table of entry points: init configures a handle for 24 kbit/s
 * at quality 5, each chunk is encoded straight onto the end of the growing output vector, and
 * finish flushes and hands the bytes back. The output is grown by the worst case before each LAME
 * call and shrunk to what was written afterwards, so between calls its size is the encoded byte
 * count. Calls go init, then any number of chunks, then finish.
 */
#include "audio/mp3.h"

#include <fmt/format.h>
#include <lame/lame.h>

#include <algorithm>
#include <climits>
#include <functional>

#include "audio/audio_error.h"

namespace qv::audio {

namespace {

constexpr int kBitrateKbps = 24;
constexpr int kQuality = 5;
// Added to the per-sample bound for each chunk, and the whole room given to the final flush.
constexpr std::size_t kFlushRoom = 7200;

// Grows the output by LAME's worst case and returns the free room.
std::span<std::uint8_t> reserve(Mp3Encoder& e, std::size_t extra) {
  std::size_t used = e.output.size();
  e.output.resize(used + extra);
  return std::span<std::uint8_t>(e.output).subspan(used);
}

// Shrinks back from the reserved worst case to the bytes LAME wrote; with written 0 the output
// returns to its size before reserve.
void commit(Mp3Encoder& e, std::size_t extra, int written) {
  e.output.resize(e.output.size() - extra + static_cast<std::size_t>(written));
}

int room_of(std::span<std::uint8_t> room) {
  return static_cast<int>(std::min<std::size_t>(room.size(), INT_MAX));
}

}  // namespace

void LameCloser::operator()(lame_global_struct* handle) const {
  lame_close(handle);
}

LameCalls real_lame_calls() {
  return LameCalls{lame_set_num_channels,
                   lame_set_in_samplerate,
                   lame_set_brate,
                   lame_set_quality,
                   lame_init_params,
                   lame_encode_buffer,
                   lame_encode_buffer_interleaved,
                   lame_encode_flush};
}

// One table for the process, filled with the real library on first use; returning a reference lets
// a test overwrite an entry.
LameCalls& lame_calls() {
  static LameCalls calls = real_lame_calls();
  return calls;
}

std::string mp3_init_error_text(int code) {
  switch (code) {
    case -1:
      return "error";
    case -10:
      return "alloc failure";
    case -11:
      return "bad bitrate";
    case -12:
      return "bad sample frequency";
    case -13:
      return "internal error";
    default:
      return fmt::format("error code={}", code);
  }
}

std::string mp3_encode_error_text(int code) {
  switch (code) {
    case -1:
      return "output buffer is insufficient for encoder output";
    case -2:
      return "alloc failure";
    case -3:
      return "attempt to use uninitialized encoder";
    case -4:
      return "psycho acoustic problems";
    default:
      return fmt::format("error code={}", code);
  }
}

Result<Mp3Encoder> init_mp3_encoder(std::uint32_t rate, std::uint16_t channels) {
  Mp3Encoder e;
  e.output.reserve(kEncodedRoomBytes);
  e.handle.reset(lame_init());
  if (!e.handle) return mp3_error("failed to init mp3 encoder");
  // Only one or two channels are configured; the rate is capped at INT_MAX to fit LAME's int
  // parameter.
  e.channels = std::clamp<std::uint16_t>(channels, 1, 2);
  const LameCalls& lame = lame_calls();
  lame_global_struct* h = e.handle.get();
  const int in_rate = static_cast<int>(std::min<std::uint32_t>(rate, INT_MAX));
  // In order; the first refusal ends the creation.
  const std::function<int()> steps[] = {
      [&] { return lame.set_num_channels(h, e.channels); },
      [&] { return lame.set_in_samplerate(h, in_rate); },
      [&] { return lame.set_brate(h, kBitrateKbps); },
      [&] { return lame.set_quality(h, kQuality); },
      [&] { return lame.init_params(h); },
  };
  for (const auto& step : steps) {
    if (int r = step(); r < 0) return mp3_error(mp3_init_error_text(r));
  }
  return e;
}

Result<void> encode_mp3_chunk(Mp3Encoder& e, std::span<const std::int16_t> samples,
                              bool interleaved_stereo) {
  const std::size_t n = samples.size();
  if (n == 0) return Ok();
  // Example: 1024 samples need (5120+3)/4 = 1280 plus 7200, so 8480 bytes are reserved.
  const std::size_t extra = (5 * n + 3) / 4 + kFlushRoom;  // ceil(1.25 n) + 7200
  auto room = reserve(e, extra);
  const LameCalls& lame = lame_calls();
  int written = 0;
  if (interleaved_stereo) {
    // The count is per channel: n interleaved stereo samples are n/2 frames.
    e.sample_count = saturating_add(e.sample_count, n / e.channels);
    // LAME takes a non-const pointer but only reads the samples.
    written = lame.encode_buffer_interleaved(e.handle.get(), const_cast<short*>(samples.data()),
                                             static_cast<int>(n / 2), room.data(), room_of(room));
  } else {
    e.sample_count = saturating_add(e.sample_count, n);
    written = lame.encode_buffer(e.handle.get(), samples.data(), nullptr, static_cast<int>(n),
                                 room.data(), room_of(room));
  }
  if (written < 0) {
    // On failure the reserved room is dropped, so the output keeps only the earlier chunks' bytes.
    commit(e, extra, 0);
    return mp3_error(mp3_encode_error_text(written));
  }
  commit(e, extra, written);
  return Ok();
}

Result<EncodedAudio> finish_mp3_encoder(Mp3Encoder&& encoder) {
  // Moving into a local closes LAME when this returns, on the error path too.
  Mp3Encoder e = std::move(encoder);
  auto room = reserve(e, kFlushRoom);
  // The full flush encodes what LAME still buffers (about 100 ms); the
  // no-gap flush would leave it behind.
  int written = lame_calls().encode_flush(e.handle.get(), room.data(), room_of(room));
  if (written < 0) return mp3_error(mp3_encode_error_text(written));
  commit(e, kFlushRoom, written);
  e.handle.reset();
  EncodedAudio out;
  out.bytes = std::move(e.output);
  out.sample_count = e.sample_count;
  out.mp3 = true;
  return out;
}

}  // namespace qv::audio
