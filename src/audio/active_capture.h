// The record kept in the capture slot of the application state while a
// capture runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "audio/capture_buffer.h"
#include "audio/channel.h"
#include "audio/encoded_audio.h"
#include "audio/streaming_encoder.h"
#include "core/result.h"

namespace qv::audio {

// What the encoder thread leaves behind; empty when it ended abnormally.
struct EncoderOutcome {
  std::optional<Result<EncodedAudio>> result;
};

struct ActiveCapture {
  // Absent in a mock capture, as are the threads.
  std::optional<Sender<Unit>> capture_stop;
  std::optional<Sender<Unit>> encoder_stop;
  std::chrono::steady_clock::time_point started;
  std::shared_ptr<CaptureBuffer> buffer;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::shared_ptr<std::atomic<std::uint64_t>> samples_seen;
  std::thread capture_thread;
  std::thread encoder_thread;
  std::shared_ptr<EncoderOutcome> encoder_outcome;
  std::uint32_t source_rate = 0;
  std::uint32_t target_rate = 0;
  std::uint16_t source_channels = 1;
  std::uint16_t target_channels = 1;
  bool mp3 = true;
  // Started or adopted by a recording; the capture commands leave it alone.
  bool owned_by_recording = false;

  ActiveCapture() = default;
  ActiveCapture(const ActiveCapture&) = delete;
  ActiveCapture& operator=(const ActiveCapture&) = delete;
  // Dropped without a stop: closing both stop channels makes both threads
  // end by themselves, so they are let go.
  ~ActiveCapture() {
    capture_stop.reset();
    encoder_stop.reset();
    if (capture_thread.joinable()) capture_thread.detach();
    if (encoder_thread.joinable()) encoder_thread.detach();
  }
};

}  // namespace qv::audio
