// The errors of the audio subsystem. Callers only ever see the text, so each
// variant is a constructor of the error text.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace qv::audio {

// The word that names the capture layer in its errors.
inline constexpr const char* kCaptureLayerName = "pulseaudio";

inline constexpr const char* kNoInputDeviceText = "no input device available";
inline constexpr const char* kThreadStartText = "audio thread failed to start";

inline Error no_input_device_error() {
  return Err(kNoInputDeviceText);
}
inline Error capture_layer_error(std::string_view text) {
  return Err(std::string(kCaptureLayerName) + ": " + std::string(text));
}
inline Error thread_start_error() {
  return Err(kThreadStartText);
}
inline Error opus_error(std::string_view text) {
  return Err("opus error: " + std::string(text));
}
inline Error mp3_error(std::string_view text) {
  return Err("mp3 error: " + std::string(text));
}

}  // namespace qv::audio
