// The format recordings are captured in and sent to the service: 16 kHz
// mono, what the transcription expects and the Opus encoder is tuned for.
#pragma once

#include <cstdint>

namespace qv::audio {

inline constexpr std::uint32_t kSpeechSampleRate = 16000;
inline constexpr std::uint16_t kSpeechChannels = 1;

}  // namespace qv::audio
