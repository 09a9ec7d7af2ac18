// Recording the microphone: start and stop of a capture, the capture thread
// that opens the chosen input and pours its samples into the shared buffer,
// the device list and the settings that steer a capture.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio/capture_buffer.h"
#include "audio/capture_layer.h"
#include "audio/channel.h"
#include "audio/speech_format.h"
#include "audio/streaming_encoder.h"
#include "core/json.h"
#include "core/result.h"
#include "settings/store.h"
#include "state/app.h"

namespace qv::audio {

struct AudioCaptureResult {
  std::vector<std::uint8_t> audio;
  double duration_secs = 0.0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 1;
  std::uint64_t sample_count = 0;
  std::string format;  // "mp3" or "ogg"
};
ordered_json to_json(const AudioCaptureResult& result);

// The start-up message of the capture thread.
struct CaptureStreamInfo {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 1;
  SampleFormat sample_format = SampleFormat::F32;
};
// The stream that was opened, or the capture layer's error text.
using CaptureStartup = std::variant<CaptureStreamInfo, std::string>;

// The preferred input device: the trimmed text, none when empty or not text.
std::optional<std::string> read_audio_input_device(const settings::Store* store);

// Who starts or stops a capture. A recording (voice, dual) owns the capture
// it starts or finds running; the capture commands then leave it alone and
// answer kRecordingInProgress, so the recording never loses its audio.
enum class CaptureUser { Command, Recording };
inline constexpr const char* kRecordingInProgress = "recording in progress";

// A rate or channel count the chosen encoder refuses fails here with the
// encoder's error, before anything is opened.
Result<void> start_audio_capture(state::App& app, std::uint32_t sample_rate, std::uint16_t channels,
                                 CaptureUser user = CaptureUser::Recording);
Result<AudioCaptureResult> stop_audio_capture(state::App& app,
                                              CaptureUser user = CaptureUser::Recording);
// At exit: a capture still running is stopped, its threads joined and its
// recording dropped, so no audio thread outlives the process's shutdown.
void stop_audio_capture_at_exit(state::App& app);
// Input device names, sorted, without blanks or duplicates; never fails.
std::vector<std::string> list_audio_input_devices();

// The data callback: converts a block to floats, counts it and appends it
// (a poisoned or closed buffer drops the block).
void push_captured_samples(const InputData& data, CaptureBuffer& buffer,
                           std::atomic<std::uint64_t>& samples_seen);

// The device for a preference (the first whose lower-cased name contains it),
// else the default input. Logs the choice.
Result<std::shared_ptr<Device>> choose_input_device(Host& host,
                                                    const std::optional<std::string>& wanted);
// The stream to open for the target rate and channels: the best qualifying
// range (F32, then I16, then U16), else the device's default configuration.
Result<SupportedStreamConfig> choose_stream_config(const Device& device, std::uint32_t rate,
                                                   std::uint16_t channels);

struct CaptureThreadInputs {
  Sender<CaptureStartup> startup;
  Receiver<Unit> stop;
  std::optional<std::string> preferred_device;
  std::shared_ptr<CaptureBuffer> buffer;
  std::shared_ptr<std::atomic<std::uint64_t>> samples_seen;
  std::uint32_t sample_rate = kSpeechSampleRate;
  std::uint16_t channels = kSpeechChannels;
};
void capture_thread_main(CaptureThreadInputs inputs);

// Opens the microphone privacy settings. There is no such pane on this
// desktop yet: the default only logs; the desktop integration installs the
// real opener.
using SettingsPaneOpener = std::function<Result<void>()>;
void set_microphone_settings_opener(SettingsPaneOpener opener);
Result<void> open_microphone_settings_pane();

}  // namespace qv::audio
