/*
 * Starts and stops microphone captures kept in the application's capture slot. A start reads the
 * device and format settings and probes the encoder with an empty recording. Unless hardware is
 * mocked, it then spawns a capture thread, whose stream callback converts samples to floats in the
 * shared CaptureBuffer, and an encoder thread that drains that buffer; each must report readiness
 * over a channel within ten seconds. A stop takes the record out of the slot under its lock, stops
 * and joins the capture thread, raises the stop flag, signals and joins the encoder, and returns
 * its encoded bytes.
 */
#include "audio/capture.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include "audio/active_capture.h"
#include "audio/audio_error.h"
#include "audio/format_encoder.h"
#include "core/env.h"
#include "core/log.h"
#include "core/panic.h"
#include "core/text.h"
#include "platform/microphone_permission.h"
#include "settings/keys.h"
#include "settings/readers.h"

namespace qv::audio {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kAudio = "app_lib::audio";
// Bound on how long a start waits for each thread's start-up message before giving up.
constexpr auto kStartupWait = std::chrono::seconds(10);
constexpr const char* kPermissionMessage =
    "Quillovox a besoin de l'autorisation Microphone macOS pour enregistrer la dictée.";
constexpr const char* kPermissionRequired =
    "macOS Microphone permission is required for audio capture";

// Guards opener, which set_microphone_settings_opener can replace while
// open_microphone_settings_pane reads it.
std::mutex opener_mutex;
SettingsPaneOpener opener;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

void name_thread(const char* name) {
  pthread_setname_np(pthread_self(), name);
}

// A failed request passes its error up; a refusal opens the settings pane (its result ignored),
// tells every window through recording_error and fails the start.
Result<void> check_microphone_permission(state::App& app) {
  auto permission = platform::microphone_permission();
  log::info(log::kCommandsTarget, "macOS Microphone permission status before request: {}",
            platform::microphone_status_name(permission->status()));
  auto granted = permission->request();
  if (!granted) return std::move(granted).take_error();
  log::info(log::kCommandsTarget, "macOS Microphone permission status after request: {} granted={}",
            platform::microphone_status_name(permission->status()), *granted);
  if (*granted) return Ok();
  (void)open_microphone_settings_pane();
  app.emit_all("recording_error", json{{"message", kPermissionMessage}});
  return Err(kPermissionRequired);
}

// Opens and runs the stream; answers the start-up message's error text when
// it cannot.
Result<std::unique_ptr<InputStream>> open_capture_stream(CaptureThreadInputs& in,
                                                         CaptureStreamInfo& info) {
  auto host = default_host();
  // With QUILLOVOX_AUDIO_LIST set, every named input device is logged before the choice, which
  // shows what a preference can match.
  if (env_flag("QUILLOVOX_AUDIO_LIST")) {
    if (auto devices = host->input_devices()) {
      for (const auto& d : *devices) {
        if (auto name = d->name()) log::info(kAudio, "Audio input candidate: {}", *name);
      }
    }
  }
  std::optional<std::string> wanted;
  // The setting wins over the QUILLOVOX_AUDIO_DEVICE variable; a blank setting counts as none and
  // falls through to the variable.
  if (in.preferred_device) wanted = trimmed_non_empty(*in.preferred_device);
  if (!wanted) wanted = env_nonempty("QUILLOVOX_AUDIO_DEVICE");

  auto device = choose_input_device(*host, wanted);
  if (!device) return std::move(device).take_error();
  if (auto name = (*device)->name()) log::info(kAudio, "Audio input device: {}", *name);

  auto config = choose_stream_config(**device, in.sample_rate, in.channels);
  if (!config) return std::move(config).take_error();
  log::info(kAudio, "Audio input config: sample_rate={} channels={} format={}", config->sample_rate,
            config->channels, sample_format_name(config->sample_format));
  const SampleFormat f = config->sample_format;
  // choose_stream_config may fall back to the device default, whose format it does not filter, so
  // the format is checked here.
  if (f != SampleFormat::F32 && f != SampleFormat::I16 && f != SampleFormat::U16) {
    return Err("unsupported sample format");
  }

  // The callback holds its own shared_ptr copies, so the buffer and counter stay alive as long as
  // the stream calls it.
  auto buffer = in.buffer;
  auto seen = in.samples_seen;
  auto stream = (*device)->build_input_stream(
      StreamConfig{config->channels, config->sample_rate}, f,
      [buffer, seen](const InputData& data) { push_captured_samples(data, *buffer, *seen); },
      [](const std::string& text) { log::error(kAudio, "Audio stream error: {}", text); });
  if (!stream) return std::move(stream).take_error();
  if (auto r = (*stream)->play(); !r) return std::move(r).take_error();
  // info is filled only on success, so the caller sends it only once the stream is playing.
  info = CaptureStreamInfo{config->sample_rate, config->channels, f};
  return std::move(*stream);
}

// The started thread and the shared slot its result is written into; the stop reads that slot
// after joining.
struct EncoderThread {
  std::thread thread;
  std::shared_ptr<EncoderOutcome> outcome;
};

// Starts the encoder thread and waits until its encoder exists.
Result<EncoderThread> start_encoder_thread(EncoderInputs inputs) {
  // The encoder thread sends an empty optional once its encoder exists, or the error text when it
  // could not be made.
  auto [ready_tx, ready_rx] = make_channel<std::optional<std::string>>();
  inputs.ready.emplace(std::move(ready_tx));
  EncoderThread t;
  t.outcome = std::make_shared<EncoderOutcome>();
  try {
    t.thread = std::thread([inputs = std::move(inputs), outcome = t.outcome]() mutable {
      name_thread("qv-audio-enc");
      // run_guarded keeps a throw from escaping the thread; result then stays empty, which the
      // stop reports as a thread start error.
      run_guarded([&] { outcome->result.emplace(encoder_thread_main(std::move(inputs))); });
    });
  } catch (const std::system_error&) {
    return thread_start_error();
  }
  auto ready = ready_rx.recv_until(Clock::now() + kStartupWait);
  // A message without text means ready; a message with text is the creation error; Closed means
  // the thread ended without a message and can be joined; a timeout leaves it running, so it is
  // detached.
  if (ready.status == RecvStatus::Message && !*ready.value) return t;
  if (ready.status == RecvStatus::Message) {
    // The encoder could not be created; the thread has ended with that error.
    t.thread.join();
    return Err(**ready.value);
  }
  if (ready.status == RecvStatus::Closed) {
    t.thread.join();
  } else {
    t.thread.detach();
  }
  return thread_start_error();
}

}  // namespace

ordered_json to_json(const AudioCaptureResult& r) {
  ordered_json j = ordered_json::object();
  j["audio"] = r.audio;
  j["duration_secs"] = r.duration_secs;
  j["sample_rate"] = r.sample_rate;
  j["channels"] = r.channels;
  j["sample_count"] = r.sample_count;
  j["format"] = r.format;
  return j;
}

std::optional<std::string> read_audio_input_device(const settings::Store* store) {
  if (store == nullptr) return std::nullopt;
  auto v = store->get(settings::keys::kAudioInputDevice);
  // A missing key and a non-string value both count as no preference.
  if (!v || !v->is_string()) return std::nullopt;
  return trimmed_non_empty(v->get_ref<const std::string&>());
}

void push_captured_samples(const InputData& data, CaptureBuffer& buffer,
                           std::atomic<std::uint64_t>& samples_seen) {
  std::vector<float> block;
  block.reserve(data.len);
  switch (data.format) {
    case SampleFormat::F32: {
      auto s = data.samples<float>();
      block.assign(s.begin(), s.end());
      break;
    }
    case SampleFormat::I16:
      for (std::int16_t x : data.samples<std::int16_t>())
        block.push_back(static_cast<float>(x) / 32767.0f);
      break;
    case SampleFormat::U16:
      for (std::uint16_t x : data.samples<std::uint16_t>()) {
        // Centred around zero: 0 maps to -1.0, 65535 to 1.0 and 32768 to about 0.0000153.
        block.push_back(static_cast<float>(x) / 65535.0f * 2.0f - 1.0f);
      }
      break;
    default:
      return;  // streams are only opened in the three formats above
  }
  // Counted before the lock, so samples_seen also includes blocks the buffer then drops.
  samples_seen.fetch_add(block.size(), std::memory_order_relaxed);
  auto guard = buffer.lock();
  if (guard.poisoned() || guard->closed) return;
  guard->append(block);
}

Result<std::shared_ptr<Device>> choose_input_device(Host& host,
                                                    const std::optional<std::string>& wanted) {
  if (wanted) {
    // Matching is a lower-cased substring test, e.g. usb finds USB Audio Mic; the first match in
    // list order wins, and a failed listing falls through to the default.
    const std::string needle = to_lower_unicode(*wanted);
    if (auto devices = host.input_devices()) {
      for (const auto& d : *devices) {
        auto name = d->name();
        if (name && to_lower_unicode(*name).find(needle) != std::string::npos) return d;
      }
    }
    log::warn(kAudio, "Audio device '{}' not found; using default input.", needle);
  }
  auto device = host.default_input_device();
  if (!device) return no_input_device_error();
  return device;
}

Result<SupportedStreamConfig> choose_stream_config(const Device& device, std::uint32_t rate,
                                                   std::uint16_t channels) {
  auto ranges = device.supported_input_configs();
  if (!ranges) return std::move(ranges).take_error();
  // A lower rank is preferred; formats the callback cannot convert rank -1 and are skipped.
  auto rank = [](SampleFormat f) {
    switch (f) {
      case SampleFormat::F32:
        return 0;
      case SampleFormat::I16:
        return 1;
      case SampleFormat::U16:
        return 2;
      default:
        return -1;
    }
  };
  const SupportedStreamConfigRange* best = nullptr;
  for (const auto& r : *ranges) {
    // A range qualifies only with the exact channel count and the rate within its bounds, e.g.
    // 16000 Hz fits 8000 to 48000, but a stereo range never serves a mono request.
    if (r.channels != channels || r.min_sample_rate > rate || r.max_sample_rate < rate) continue;
    if (rank(r.sample_format) < 0) continue;
    // Strict less-than keeps the first of several ranges with the same format.
    if (best == nullptr || rank(r.sample_format) < rank(best->sample_format)) best = &r;
  }
  // The returned config carries the requested rate and channels, not the range's limits.
  if (best != nullptr) return SupportedStreamConfig{channels, rate, best->sample_format};
  log::warn(kAudio, "Requested audio config {} Hz {} ch not supported; using default input config.",
            rate, channels);
  return device.default_input_config();
}

void capture_thread_main(CaptureThreadInputs in) {
  CaptureStreamInfo info;
  auto stream = open_capture_stream(in, info);
  // On failure only the error text is sent and the thread ends without waiting for a stop.
  if (!stream) {
    in.startup.send(stream.error());
    return;
  }
  // A start that gave up waiting has closed both channels: then the stream
  // is paused and released at once.
  in.startup.send(info);
  in.startup.close();
  (void)in.stop.recv();
  (void)(*stream)->pause();
  // recv returned on a stop message or because the stop sender was dropped; either way the paused
  // stream is released here.
  stream->reset();
}

// The microphone's capture thread and the encoder thread of a new capture;
// the start succeeds once the stream is open and the encoder exists.
Result<void> start_capture_threads(state::App& app, ActiveCapture& capture,
                                   const std::optional<std::string>& preferred) {
  // Permission.
  if (auto r = check_microphone_permission(app); !r) return r;

  // The capture thread and its start-up message.
  auto [capture_stop_tx, capture_stop_rx] = make_channel<Unit>();
  auto [startup_tx, startup_rx] = make_channel<CaptureStartup>();
  // The thread gets its own copies of the buffer and counter pointers and asks for the target rate
  // and channels, which the device may not honour.
  CaptureThreadInputs inputs{
      std::move(startup_tx),  std::move(capture_stop_rx), preferred,
      capture.buffer,         capture.samples_seen,       capture.target_rate,
      capture.target_channels};
  try {
    capture.capture_thread = std::thread([inputs = std::move(inputs)]() mutable {
      name_thread("qv-audio-cap");
      run_guarded([&] { capture_thread_main(std::move(inputs)); });
    });
  } catch (const std::system_error&) {
    return thread_start_error();
  }
  // Stored right after the spawn so every early return below drops a record whose stop sender is
  // in place.
  capture.capture_stop.emplace(std::move(capture_stop_tx));
  auto startup = startup_rx.recv_until(Clock::now() + kStartupWait);
  if (startup.status != RecvStatus::Message) {
    // Dropping the capture closes its stop channel; a thread still opening
    // its stream releases it as soon as it is open.
    return thread_start_error();
  }
  // An error text from the thread is returned with the capture layer's name in front.
  if (auto* text = std::get_if<std::string>(&*startup.value)) return capture_layer_error(*text);
  const auto& info = std::get<CaptureStreamInfo>(*startup.value);
  // The opened stream's own rate and channels, passed to the encoder alongside the targets.
  capture.source_rate = info.sample_rate;
  capture.source_channels = info.channels;

  // The encoder thread; its encoder must exist before the start succeeds.
  auto [encoder_stop_tx, encoder_stop_rx] = make_channel<Unit>();
  EncoderInputs enc;
  enc.stop = std::move(encoder_stop_rx);
  enc.buffer = capture.buffer;
  enc.stop_flag = capture.stop_flag;
  enc.source_rate = capture.source_rate;
  enc.target_rate = capture.target_rate;
  enc.source_channels = capture.source_channels;
  enc.target_channels = capture.target_channels;
  enc.mp3 = capture.mp3;
  auto encoder = start_encoder_thread(std::move(enc));
  if (!encoder) {
    // The capture thread is already streaming, so it is told to stop and joined before the error
    // is returned.
    capture.capture_stop->send(Unit{});
    capture.capture_stop.reset();
    capture.capture_thread.join();
    return std::move(encoder).take_error();
  }
  capture.encoder_stop.emplace(std::move(encoder_stop_tx));
  capture.encoder_thread = std::move(encoder->thread);
  capture.encoder_outcome = encoder->outcome;
  capture.started = Clock::now();
  return Ok();
}

Result<void> start_audio_capture(state::App& app, std::uint32_t sample_rate, std::uint16_t channels,
                                 CaptureUser user) {
  const bool recording = user == CaptureUser::Recording;
  // Settings.
  std::shared_ptr<settings::Store> store;
  if (auto s = app.store()) store = *s;
  const auto preferred = read_audio_input_device(store.get());
  const bool mp3 = settings::read_recording_format_is_mp3(store.get());

  auto state = app.state();
  if (!state) return Err("lock");
  // A running capture goes on unchanged; a recording takes it over.
  {
    auto slot = state->capture.lock_or("lock");
    if (!slot) return std::move(slot).take_error();
    if (auto& running = **slot) {
      // A command cannot take over a recording's capture, while a recording adopts any running
      // capture, so a command's capture becomes the recording's.
      if (running->owned_by_recording && !recording) return Err(kRecordingInProgress);
      if (recording) running->owned_by_recording = true;
      return Ok();
    }
  }
  // Targets, which the encoder must accept now rather than at the stop.
  const std::uint16_t target_channels = std::clamp<std::uint16_t>(channels, 1, 2);
  const std::uint32_t target_rate = sample_rate;
  // Encoding an empty recording with the targets makes an unacceptable rate or channel count fail
  // before any permission prompt or thread.
  if (auto probe = encode_empty_recording(mp3, target_rate, target_channels); !probe) {
    return std::move(probe).take_error();
  }

  auto capture = std::make_unique<ActiveCapture>();
  capture->buffer = std::make_shared<CaptureBuffer>();
  capture->stop_flag = std::make_shared<std::atomic<bool>>(false);
  capture->samples_seen = std::make_shared<std::atomic<std::uint64_t>>(0);
  capture->target_rate = target_rate;
  capture->target_channels = target_channels;
  capture->mp3 = mp3;
  capture->owned_by_recording = recording;

  if (state->mock_hardware) {
    // No microphone, no permission, no threads.
    capture->source_rate = target_rate;
    capture->source_channels = target_channels;
    // The stop later finds no encoder thread here and returns an empty recording encoded with
    // these targets.
    capture->started = Clock::now();
  } else if (auto r = start_capture_threads(app, *capture, preferred); !r) {
    return r;
  }

  // Another start may have filled the slot meanwhile; then this one is
  // dropped and its threads end by themselves.
  auto slot = state->capture.lock_or("lock");
  if (!slot) return std::move(slot).take_error();
  // If the slot filled meanwhile, a recording takes over the other capture, and a command accepts
  // it unless a recording owns it.
  if (!**slot) {
    **slot = std::move(capture);
  } else if (recording) {
    (**slot)->owned_by_recording = true;
  } else if ((**slot)->owned_by_recording) {
    return Err(kRecordingInProgress);
  }
  return Ok();
}

Result<AudioCaptureResult> stop_audio_capture(state::App& app, CaptureUser user) {
  auto state = app.state();
  if (!state) return Err("lock");
  // The slot stays locked through the whole stop: a start waits for it.
  auto slot = state->capture.lock_or("lock");
  if (!slot) return std::move(slot).take_error();
  // A command may not stop a recording's capture; the record stays in the slot.
  if (**slot && (**slot)->owned_by_recording && user == CaptureUser::Command) {
    return Err(kRecordingInProgress);
  }
  // Moving the record out empties the slot, so a later stop answers no active capture even when
  // this one fails below.
  std::unique_ptr<ActiveCapture> capture = std::move(**slot);
  if (!capture) return Err("no active capture");

  const std::uint64_t seen = capture->samples_seen->load();
  // The buffer lock lasts only for this statement, just long enough to read the size for the log
  // line.
  const std::size_t buffer_len = capture->buffer->lock()->size();
  log::info(kAudio, "Audio capture stopping: samples_seen={} buffer_len={} duration_secs={:.2f}",
            seen, buffer_len, seconds_since(capture->started));

  // The stream ends first, so its last samples are in the buffer before the
  // encoder is told to drain it and finish.
  if (capture->capture_stop) {
    (void)capture->capture_stop->send(Unit{});
    capture->capture_stop.reset();
  }
  if (capture->capture_thread.joinable()) capture->capture_thread.join();
  // Set only after the capture thread is joined, so no sample can arrive once the encoder sees the
  // flag.
  capture->stop_flag->store(true);
  if (capture->encoder_stop) {
    if (!capture->encoder_stop->send(Unit{})) {
      log::warn(kAudio, "Audio capture failed to send encoder stop signal: {}",
                "sending on a closed channel");
    }
    capture->encoder_stop.reset();
  }

  EncodedAudio encoded;
  if (capture->encoder_thread.joinable()) {
    capture->encoder_thread.join();
    auto& outcome = capture->encoder_outcome->result;
    // No result means the encoder thread threw; an error result becomes the stop's error.
    if (!outcome) return thread_start_error();
    if (!*outcome) return Err(outcome->error());
    encoded = std::move(**outcome);
  } else {
    // A mock capture had no encoder thread and yields an empty recording.
    auto empty =
        encode_empty_recording(capture->mp3, capture->target_rate, capture->target_channels);
    if (!empty) return std::move(empty).take_error();
    encoded = std::move(*empty);
  }

  AudioCaptureResult result;
  // Wall time since the start, read after the encoder finished, not derived from sample_count.
  result.duration_secs = seconds_since(capture->started);
  result.audio = std::move(encoded.bytes);
  result.sample_rate = capture->target_rate;
  result.channels = capture->target_channels;
  result.sample_count = encoded.sample_count;
  // Anything that is not MP3 is reported as ogg.
  result.format = encoded.mp3 ? "mp3" : "ogg";
  return result;
}

void stop_audio_capture_at_exit(state::App& app) {
  auto state = app.state();
  if (!state) return;
  bool running = false;
  {
    // The slot is unlocked before stopping, since stop_audio_capture locks it again.
    auto slot = state->capture.lock();
    running = !slot.poisoned() && *slot != nullptr;
  }
  // The default user is Recording, so this stop never meets kRecordingInProgress; its result is
  // discarded.
  if (running) (void)stop_audio_capture(app);
}

std::vector<std::string> list_audio_input_devices() {
  // The badge asks every few seconds: without a sound server the same failure
  // is warned once, its repeats kept for debugging, a new error warned again.
  static std::mutex last_failure_mutex;
  static std::optional<std::string> last_failure;
  auto devices = default_host()->input_devices();
  std::lock_guard<std::mutex> lock(last_failure_mutex);
  if (!devices) {
    // The full prefixed text is compared with the last failure, e.g. the same message twice logs
    // at Warn, then at Debug.
    std::string message = capture_layer_error(devices.error()).message;
    auto level = last_failure == message ? log::Level::Debug : log::Level::Warn;
    if (log::enabled(level)) {
      log::write(level, log::kCommandsTarget, "Failed to list audio input devices: " + message);
    }
    last_failure = std::move(message);
    return {};
  }
  // A success clears the memory, so the next failure warns again even with the same text.
  last_failure.reset();
  std::vector<std::string> names;
  for (const auto& d : *devices) {
    auto name = d->name();
    if (name && !trim_view(*name).empty()) names.push_back(std::move(*name));
  }
  std::sort(names.begin(), names.end());
  // unique after sort removes exact duplicates only; names that differ in case both stay.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

void set_microphone_settings_opener(SettingsPaneOpener fn) {
  std::lock_guard<std::mutex> lock(opener_mutex);
  opener = std::move(fn);
}

Result<void> open_microphone_settings_pane() {
  SettingsPaneOpener fn;
  {
    std::lock_guard<std::mutex> lock(opener_mutex);
    // Copied under the lock and called outside it, so an opener that runs long or installs a new
    // opener does not hold opener_mutex.
    fn = opener;
  }
  if (fn) return fn();
  log::info(log::kCommandsTarget,
            "Microphone settings pane requested; this desktop has no opener for it");
  // Without an opener the request succeeds after the log line.
  return Ok();
}

}  // namespace qv::audio
