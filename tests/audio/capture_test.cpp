// Capture start and stop against the scripted capture layer: device and
// configuration choice, the permission gate, the mock capture, errors,
// unplugging and the device list.
#include "audio/capture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "audio/active_capture.h"
#include "audio/pulse_host.h"
#include "audio_support.h"
#include "support/wait.h"

namespace qv::audio {
namespace {

using platform::FakeMicrophonePermission;
using test::LogCapture;
using test::ScopedFakeHost;
using test::ScopedPermission;
using test::TestApp;

// Each device built here plays a 440 Hz tone at amplitude 0.5, with every channel carrying the
// same value, and stops after the given number of frames. Because it is not real-time, the frames
// arrive as fast as the capture takes them.
FakeDeviceScript tone_device(std::string name, std::uint64_t frames) {
  FakeDeviceScript s;
  s.name = std::move(name);
  s.realtime = false;
  s.total_frames = frames;
  s.generator = [](std::uint64_t frame, std::uint16_t) {
    // The phase is computed at 16000 frames per second whatever the device's own rate is; the
    // encoding test replaces the generator so the tone follows the device's default rate.
    return 0.5f *
           static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(frame) / 16000.0));
  };
  return s;
}

// The samples the running capture has received so far.
std::uint64_t samples_seen(TestApp& t) {
  auto slot = t.state->capture.lock();
  // Read under the capture lock; when no capture is running the count is 0.
  return *slot ? (*slot)->samples_seen->load() : 0;
}

// Waits until the device has delivered what it was scripted to.
void wait_for_samples(TestApp& t, std::uint64_t n) {
  (void)test::wait_until([&] { return samples_seen(t) >= n; }, std::chrono::seconds(30));
  ASSERT_EQ(samples_seen(t), n);
}

TEST(MockCapture, RecordsNothingAndTouchesNoDevice) {
  struct Case {
    std::optional<std::string> format_setting;
    std::uint16_t channels;
    std::uint16_t expected_channels;
    std::string expected_format;
  };
  // With no format set the output is mp3, and " .MP3 " still gives mp3 after the spaces, the dot
  // and the case are dropped. The requested channel count comes back as 0→1, 1→1, 5→2 and 2→2.
  const std::vector<Case> cases = {{std::nullopt, 1, 1, "mp3"},
                                   {"ogg", 0, 1, "ogg"},
                                   {" .MP3 ", 5, 2, "mp3"},
                                   {"ogg", 2, 2, "ogg"}};
  ScopedFakeHost fake;  // no device at all
  // The permission would refuse if it were asked, and its request count at the end shows that the
  // mock path never asks.
  auto permission =
      std::make_shared<FakeMicrophonePermission>(2, FakeMicrophonePermission::Answer::Deny);
  ScopedPermission scoped(permission);
  for (const auto& c : cases) {
    TestApp t(/*mock_hardware=*/true);
    if (c.format_setting) t.set_setting("recording_audio_format", *c.format_setting);
    ASSERT_TRUE(start_audio_capture(t.app, 16000, c.channels).ok());
    auto r = stop_audio_capture(t.app);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->format, c.expected_format);
    EXPECT_EQ(r->channels, c.expected_channels);
    EXPECT_EQ(r->sample_rate, 16000u);
    EXPECT_EQ(r->sample_count, 0u);
    EXPECT_LT(r->duration_secs, 1.0);
    if (c.expected_format == "ogg") {
      // Even with no samples, an ogg result begins with the Ogg page signature.
      ASSERT_GE(r->audio.size(), 4u);
      EXPECT_EQ(std::string(r->audio.begin(), r->audio.begin() + 4), "OggS");
    }
  }
  EXPECT_EQ(permission->requests(), 0);
}

TEST(CaptureSlot, StopWithoutCaptureFailsAndASecondStartChangesNothing) {
  ScopedFakeHost fake;
  TestApp t;
  // Stopping with nothing running fails with this exact text.
  EXPECT_EQ(stop_audio_capture(t.app).error(), "no active capture");

  FakeDeviceScript s;
  s.block_frames = 160;
  auto mic = fake.host->add_device(s);
  fake.host->set_default(mic);
  ASSERT_TRUE(start_audio_capture(t.app, 16000, 1).ok());
  const ActiveCapture* first = t.state->capture.lock()->get();
  ASSERT_NE(first, nullptr);
  // A second start with a different rate and channel count still succeeds, but it keeps the first
  // capture and opens no second stream.
  ASSERT_TRUE(start_audio_capture(t.app, 48000, 2).ok());
  EXPECT_EQ(t.state->capture.lock()->get(), first);
  EXPECT_EQ(mic->live_streams(), 1);

  auto r = stop_audio_capture(t.app);
  ASSERT_TRUE(r.ok()) << r.error();
  // The stop reports the single channel of the first start, not the two asked for by the ignored
  // second start.
  EXPECT_EQ(r->channels, 1);
  EXPECT_LT(r->duration_secs, 2.0);
  EXPECT_EQ(mic->live_streams(), 0);
  // After a stop the slot is empty, so a second stop fails again.
  EXPECT_EQ(stop_audio_capture(t.app).error(), "no active capture");
}

// The capture of a recording belongs to it: the capture commands neither
// restart nor stop it, and the recording's own stop gets all its audio.
TEST(CaptureSlot, ARecordingsCaptureIsNotTheCommandsToTouch) {
  ScopedFakeHost fake;
  auto mic = fake.host->add_device(tone_device("Mic", 16000));
  fake.host->set_default(mic);
  TestApp t;
  // A capture started for a recording refuses both start and stop from the commands, and the
  // device keeps delivering into it meanwhile.
  ASSERT_TRUE(start_audio_capture(t.app, 16000, 1, CaptureUser::Recording).ok());
  EXPECT_EQ(start_audio_capture(t.app, 16000, 1, CaptureUser::Command).error(),
            kRecordingInProgress);
  EXPECT_EQ(stop_audio_capture(t.app, CaptureUser::Command).error(), kRecordingInProgress);
  // The test waits for all 16000 frames, so the recording's stop must return every one of them.
  wait_for_samples(t, 16000);
  auto r = stop_audio_capture(t.app, CaptureUser::Recording);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->sample_count, 16000u);

  // A capture the commands started is theirs to stop, until a recording
  // takes it over.
  ASSERT_TRUE(start_audio_capture(t.app, 16000, 1, CaptureUser::Command).ok());
  ASSERT_TRUE(stop_audio_capture(t.app, CaptureUser::Command).ok());
  ASSERT_TRUE(start_audio_capture(t.app, 16000, 1, CaptureUser::Command).ok());
  // A recording may start over a capture the commands own and take it over, after which the
  // commands can no longer stop it.
  ASSERT_TRUE(start_audio_capture(t.app, 16000, 1, CaptureUser::Recording).ok());
  EXPECT_EQ(stop_audio_capture(t.app, CaptureUser::Command).error(), kRecordingInProgress);
  EXPECT_TRUE(stop_audio_capture(t.app, CaptureUser::Recording).ok());
}

// A rate the encoder refuses fails the start with the encoder's text, before
// any device is opened, and leaves no capture behind.
TEST(CaptureSlot, RatesTheEncoderRefusesFailTheStart) {
  struct Case {
    const char* format;
    std::uint32_t rate;
    const char* error;
  } cases[] = {{"mp3", 0, "mp3 error: "},
               {"mp3", 1, "mp3 error: "},
               {"mp3", 7, "mp3 error: "},
               {"ogg", 7, "opus error: Invalid Sample Rate: 7"},
               {"ogg", 44100, "opus error: Invalid Sample Rate: 44100"}};
  ScopedFakeHost fake;
  auto mic = fake.host->add_device(tone_device("Mic", 16000));
  fake.host->set_default(mic);
  // The rate check happens on both the mock and the real path.
  for (bool mock : {true, false}) {
    for (const auto& c : cases) {
      TestApp t(mock);
      t.set_setting("recording_audio_format", c.format);
      auto r = start_audio_capture(t.app, c.rate, 1, CaptureUser::Command);
      ASSERT_FALSE(r.ok()) << c.format << " " << c.rate;
      // rfind with position 0 can only match at the start, so this checks that the error begins
      // with the expected prefix.
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
      EXPECT_EQ(t.state->capture.lock()->get(), nullptr);
      // The refused start never opened a stream on the device.
      EXPECT_EQ(mic->live_streams(), 0);
    }
  }
}

TEST(CaptureSlot, PoisonedSlotAnswersLock) {
  ScopedFakeHost fake;
  TestApp t(true);
  // Once the slot is poisoned, both start and stop answer with the bare text "lock".
  t.state->capture.poison();
  EXPECT_EQ(start_audio_capture(t.app, 16000, 1).error(), "lock");
  EXPECT_EQ(stop_audio_capture(t.app).error(), "lock");
}

TEST(Capture, EncodesEverySampleTheDeviceDelivered) {
  struct Case {
    std::string label;
    std::string format;
    std::vector<SupportedStreamConfigRange> ranges;
    SupportedStreamConfig default_config;
    std::uint64_t frames;
    std::uint64_t expected_count;
    StreamConfig expected_open;
    SampleFormat expected_format;
  };
  // Each case has the device ranges, the default configuration, the frames played, the samples
  // expected after encoding, and the configuration and format the device should be opened with.
  const std::vector<Case> cases = {
      {"f32 mono mp3",
       "mp3",
       {{1, 8000, 48000, SampleFormat::F32}},
       {1, 16000, SampleFormat::F32},
       16000,
       16000,
       {1, 16000},
       SampleFormat::F32},
      {"u16 mono ogg",
       "ogg",
       {{1, 16000, 16000, SampleFormat::U16}},
       {1, 16000, SampleFormat::U16},
       16000,
       16000,
       {1, 16000},
       SampleFormat::U16},
      // Only 48 kHz stereo: the default configuration is opened and the
      // encoder mixes down and resamples.
      {"48k stereo default",
       "mp3",
       {{2, 48000, 48000, SampleFormat::I16}},
       {2, 48000, SampleFormat::I16},
       48000,
       16000,
       {2, 48000},
       SampleFormat::I16},
  };
  for (const auto& c : cases) {
    ScopedFakeHost fake;
    auto script = tone_device("Fake Microphone", c.frames);
    script.ranges = c.ranges;
    script.default_config = c.default_config;
    // The tone's phase follows the device's default rate, so it is still 440 Hz after the encoder
    // resamples.
    script.generator = [rate = c.default_config.sample_rate](std::uint64_t frame, std::uint16_t) {
      return 0.5f *
             static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(frame) / rate));
    };
    auto mic = fake.host->add_device(script);
    fake.host->set_default(mic);
    TestApp t;
    t.set_setting("recording_audio_format", c.format);
    ASSERT_TRUE(start_audio_capture(t.app, 16000, 1).ok()) << c.label;
    // The wait counts raw samples, which is frames times channels: the stereo case waits for 48000
    // × 2 = 96000, yet its result holds 16000 mono samples at 16 kHz, one second of audio.
    wait_for_samples(t, c.frames * c.default_config.channels);
    auto r = stop_audio_capture(t.app);
    ASSERT_TRUE(r.ok()) << c.label << ": " << r.error();
    EXPECT_EQ(r->sample_count, c.expected_count) << c.label;
    EXPECT_EQ(r->format, c.format);
    // The device is opened at its own configuration: 48 kHz stereo I16 in the last case, although
    // 16 kHz mono was asked for.
    auto opened = mic->last_opened();
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->config.channels, c.expected_open.channels) << c.label;
    EXPECT_EQ(opened->config.sample_rate, c.expected_open.sample_rate) << c.label;
    EXPECT_EQ(opened->format, c.expected_format) << c.label;

    // The recording is the tone: a second at the level it was played.
    auto path = t.dir / ("rec." + c.format);
    test::write_bytes(path, r->audio);
    // Decoding goes through ffmpeg, so the check covers the encoded bytes, not the raw samples.
    auto decoded = test::decode_mono16k(path);
    auto span = test::loud_span(decoded, 0.2f);
    // The part louder than 0.2 (the tone's amplitude is 0.5) should last about one second at 16
    // kHz, so 16000 samples within 200.
    EXPECT_NEAR(static_cast<double>(span.length()), 16000.0, 200.0) << c.label;
    // A sine of amplitude 0.5 has an RMS of 0.5/√2 ≈ 0.354; 1000 samples are left off each end so
    // the encoder's fade at the edges does not count.
    EXPECT_NEAR(test::rms(decoded, span.first + 1000, span.last - 1000), 0.5 / std::sqrt(2.0), 0.05)
        << c.label;
  }
}

TEST(Capture, TheStopEncodesWhatTheStreamDeliversWhileStopping) {
  ScopedFakeHost fake;
  auto script = tone_device("Mic", 16000);
  // 4000 more frames are delivered while the stream is being stopped, so the result must hold
  // 16000 + 4000 = 20000 samples.
  script.frames_on_pause = 4000;
  fake.host->set_default(fake.host->add_device(script));
  for (const char* format : {"mp3", "ogg"}) {
    TestApp t;
    t.set_setting("recording_audio_format", format);
    ASSERT_TRUE(start_audio_capture(t.app, 16000, 1).ok());
    wait_for_samples(t, 16000);
    auto r = stop_audio_capture(t.app);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->sample_count, 20000u) << format;
  }
}

TEST(Capture, ChoosesTheDeviceByPreferenceElseTheDefault) {
  struct Case {
    std::optional<std::string> setting;
    std::optional<std::string> env;
    std::string opened;
    bool warned;
  };
  // The setting is trimmed and matched without regard to case against a part of the name, and the
  // environment variable is used only when there is no setting. A name that matches nothing falls
  // back to the default with a warning; a blank setting falls back without one.
  const std::vector<Case> cases = {
      {" usb ", std::nullopt, "My USB Microphone", false},
      {std::nullopt, "HEADSET", "Headset Mikrofon ÜBER", false},
      {"usb", "headset", "My USB Microphone", false},
      {"nothing", std::nullopt, "Built-in", true},
      {"   ", std::nullopt, "Built-in", false},
      // Non-ASCII capitals lower-case too.
      {"mikrofon über", std::nullopt, "Headset Mikrofon ÜBER", false},
  };
  for (const auto& c : cases) {
    ScopedFakeHost fake;
    // A device with no name is added first, and it must never be the one opened.
    FakeDeviceScript unnamed = tone_device("", 0);
    unnamed.name.reset();
    fake.host->add_device(unnamed);
    auto builtin = fake.host->add_device(tone_device("Built-in", 0));
    auto usb = fake.host->add_device(tone_device("My USB Microphone", 0));
    auto headset = fake.host->add_device(tone_device("Headset Mikrofon ÜBER", 0));
    fake.host->set_default(builtin);
    // The variable is set for the cases that have one and unset for the rest.
    test::ScopedEnv env("QUILLOVOX_AUDIO_DEVICE", c.env ? c.env->c_str() : nullptr);
    LogCapture logs;
    TestApp t;
    if (c.setting) t.set_setting("audio_input_device", *c.setting);
    ASSERT_TRUE(start_audio_capture(t.app, 16000, 1).ok());
    ASSERT_TRUE(stop_audio_capture(t.app).ok());
    for (auto& [name, dev] : {std::pair{"Built-in", builtin}, std::pair{"My USB Microphone", usb},
                              std::pair{"Headset Mikrofon ÜBER", headset}}) {
      // Exactly one of the three named devices was opened, and it is the expected one.
      EXPECT_EQ(dev->last_opened().has_value(), c.opened == name)
          << name << " for " << c.setting.value_or("-");
    }
    const std::string text = logs.text();
    EXPECT_NE(text.find("Audio input device: " + c.opened), std::string::npos) << text;
    EXPECT_EQ(
        text.find("Audio device 'nothing' not found; using default input.") != std::string::npos,
        c.warned)
        << text;
    // Every case logs the same opened configuration, 16 kHz mono F32.
    EXPECT_NE(text.find("Audio input config: sample_rate=16000 channels=1 format=F32"),
              std::string::npos);
  }
}

TEST(Capture, StreamConfigurationPrefersFloatThenI16ThenU16) {
  using F = SampleFormat;
  struct Case {
    std::vector<SupportedStreamConfigRange> ranges;
    std::optional<SupportedStreamConfig> default_config;
    std::string expected;  // "rate ch format" or the error text
  };
  // A range covering 16 kHz mono is used at that rate, preferring F32, then I16, then U16. A
  // device offering only I32, or no mono range that contains 16000, is opened at its default
  // configuration. No ranges and no default gives the error text.
  const std::vector<Case> cases = {
      {{{1, 16000, 16000, F::U16}}, std::nullopt, "16000 1 U16"},
      {{{1, 8000, 48000, F::I16}, {1, 8000, 48000, F::F32}}, std::nullopt, "16000 1 F32"},
      {{{1, 8000, 48000, F::U16}, {1, 8000, 48000, F::I16}}, std::nullopt, "16000 1 I16"},
      {{{1, 8000, 48000, F::I32}}, SupportedStreamConfig{2, 44100, F::I32}, "44100 2 I32"},
      {{{2, 8000, 48000, F::F32}, {1, 22050, 48000, F::F32}},
       SupportedStreamConfig{2, 48000, F::F32},
       "48000 2 F32"},
      {{}, std::nullopt, "no default configuration"},
  };
  for (const auto& c : cases) {
    FakeDeviceScript s;
    s.ranges = c.ranges;
    s.default_config = c.default_config;
    FakeDevice device(s);
    auto r = choose_stream_config(device, 16000, 1);
    // Each case is flattened to "rate channels format", or to the error text, so one comparison
    // covers both outcomes.
    std::string got = r ? fmt::format("{} {} {}", r->sample_rate, r->channels,
                                      sample_format_name(r->sample_format))
                        : r.error();
    EXPECT_EQ(got, c.expected);
  }
}

TEST(Capture, StartFailuresLeaveNoCaptureAndReleaseTheStream) {
  struct Case {
    std::string label;
    std::function<void(FakeHost&)> script;
    std::string format;
    std::string error;
    std::uint32_t rate = 16000;
  };
  // Builds a script step that adds a "Mic" device, changed by edit, and makes it the default.
  auto device = [](std::function<void(FakeDeviceScript&)> edit) {
    return [edit](FakeHost& host) {
      auto s = tone_device("Mic", 0);
      edit(s);
      host.set_default(host.add_device(s));
    };
  };
  // Every device-side failure is reported with the "pulseaudio: " prefix; an unsupported default
  // format such as I32 is one such failure.
  const std::vector<Case> cases = {
      {"no device", [](FakeHost&) {}, "mp3", "pulseaudio: no input device available"},
      {"default config in another format", device([](FakeDeviceScript& s) {
         s.ranges = {};
         s.default_config = SupportedStreamConfig{1, 16000, SampleFormat::I32};
       }),
       "mp3", "pulseaudio: unsupported sample format"},
      {"default config unreadable", device([](FakeDeviceScript& s) {
         s.ranges = {};
         s.default_config.reset();
       }),
       "mp3", "pulseaudio: no default configuration"},
      {"build fails", device([](FakeDeviceScript& s) { s.build_error = "device busy"; }), "mp3",
       "pulseaudio: device busy"},
      {"play fails", device([](FakeDeviceScript& s) { s.play_error = "cannot start"; }), "mp3",
       "pulseaudio: cannot start"},
      // The encoder cannot be made at the opened rate: the start says so at once.
      {"opus at 44100", device([](FakeDeviceScript& s) {
         s.ranges = {{1, 44100, 44100, SampleFormat::F32}};
       }),
       "ogg", "opus error: Invalid Sample Rate: 44100", 44100},
  };
  for (const auto& c : cases) {
    ScopedFakeHost fake;
    c.script(*fake.host);
    TestApp t;
    t.set_setting("recording_audio_format", c.format);
    auto r = start_audio_capture(t.app, c.rate, 1);
    ASSERT_FALSE(r.ok()) << c.label;
    EXPECT_EQ(r.error(), c.error) << c.label;
    EXPECT_EQ(t.state->capture.lock()->get(), nullptr) << c.label;
    // When a default device exists, no stream of it may still be open after the failed start; in
    // the "no device" case there is nothing to check.
    if (auto d = std::dynamic_pointer_cast<FakeDevice>(fake.host->default_input_device())) {
      EXPECT_EQ(d->live_streams(), 0) << c.label;
    }
  }
}

TEST(Capture, PermissionGate) {
  struct Case {
    int status;
    FakeMicrophonePermission::Answer answer;
    std::string error;  // empty: the capture starts
    std::string after_line;
  };
  using A = FakeMicrophonePermission::Answer;
  // The status before the request is logged by its name. A refusal fails with the permission
  // error, a timeout fails with its own text, and a grant lets the capture start.
  const std::vector<Case> cases = {
      {2, A::Deny, "macOS Microphone permission is required for audio capture",
       "status after request: denied granted=false"},
      {0, A::TimeOut, "Timed out waiting for macOS Microphone permission", ""},
      {0, A::Grant, "", "status after request: authorized granted=true"},
  };
  for (const auto& c : cases) {
    ScopedFakeHost fake;
    fake.host->set_default(fake.host->add_device(tone_device("Mic", 0)));
    ScopedPermission permission(std::make_shared<FakeMicrophonePermission>(c.status, c.answer));
    int panes = 0;
    // The opener counts its calls and always fails, so its failure must not change the start's
    // error.
    set_microphone_settings_opener([&]() -> Result<void> {
      ++panes;
      return Err("no settings application");
    });
    LogCapture logs;
    TestApp t;
    auto r = start_audio_capture(t.app, 16000, 1);
    // Cleared right after the start, so an assertion below that returns early cannot leave it
    // installed for a later case.
    set_microphone_settings_opener(nullptr);
    // Only a refusal opens the settings pane and emits an event; a timeout does neither.
    const bool refused = c.answer == A::Deny;
    EXPECT_EQ(r.ok() ? "" : r.error(), c.error);
    EXPECT_EQ(panes, refused ? 1 : 0);
    auto events = t.shell.take_events();
    if (refused) {
      ASSERT_EQ(events.size(), 1u);
      // The refusal is sent as one "recording_error" event with the target "*" and a French
      // message.
      EXPECT_EQ(
          dump(json{{"event", events[0].event},
                    {"payload", events[0].payload},
                    {"target", events[0].target}}),
          R"({"event":"recording_error","payload":{"message":"Quillovox a besoin de l'autorisation Microphone macOS pour enregistrer la dictée."},"target":"*"})");
    } else {
      EXPECT_TRUE(events.empty());
    }
    const std::string text = logs.text();
    EXPECT_NE(text.find(fmt::format(
                  "[INFO][app_lib::commands] macOS Microphone permission status before request: {}",
                  platform::microphone_status_name(c.status))),
              std::string::npos)
        << text;
    if (!c.after_line.empty()) {
      EXPECT_NE(text.find(c.after_line), std::string::npos) << text;
    }
    // A started capture is stopped so that its stream is released before the next case.
    if (r.ok()) {
      EXPECT_TRUE(stop_audio_capture(t.app).ok());
    }
  }
}

TEST(Capture, UnpluggingOnlyLogsAndTheStopReturnsWhatWasRecorded) {
  ScopedFakeHost fake;
  FakeDeviceScript s = tone_device("Mic", 0);
  s.total_frames.reset();
  // A real-time device with no frame limit keeps delivering until it is unplugged.
  s.realtime = true;
  auto mic = fake.host->add_device(s);
  fake.host->set_default(mic);
  LogCapture logs;
  TestApp t;
  ASSERT_TRUE(start_audio_capture(t.app, 16000, 1).ok());
  // Unplugging only after more than 3200 samples makes sure there is audio recorded before the
  // unplug.
  ASSERT_TRUE(test::wait_until([&] { return samples_seen(t) > 3200; }, std::chrono::seconds(30)));
  mic->unplug();
  // The capture has seen the unplug once it logged it.
  ASSERT_TRUE(
      test::wait_until([&] { return logs.text().find("Audio stream error") != std::string::npos; },
                       std::chrono::seconds(30)));
  const std::uint64_t before = samples_seen(t);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // After the error is logged the count stays the same, so the stream has stopped delivering.
  EXPECT_EQ(samples_seen(t), before);  // nothing arrives any more
  auto r = stop_audio_capture(t.app);
  ASSERT_TRUE(r.ok()) << r.error();
  // What came before the unplug is all there.
  EXPECT_GT(before, 1600u);
  // The stop still succeeds, and it returns exactly the samples seen before the unplug.
  EXPECT_EQ(r->sample_count, before);
  EXPECT_NE(logs.text().find(
                "[ERROR][app_lib::audio] Audio stream error: The requested device is no longer "
                "available. For example, it has been unplugged."),
            std::string::npos)
      << logs.text();
}

TEST(DeviceList, SortedWithoutBlanksOrDuplicates) {
  ScopedFakeHost fake;
  // Duplicate, blank and whitespace-only names, and the unnamed device, are left out; the rest
  // come back sorted.
  for (const char* name : {"B", "A", "B", "  ", ""}) fake.host->add_device(tone_device(name, 0));
  FakeDeviceScript unnamed;
  unnamed.name.reset();
  fake.host->add_device(unnamed);
  EXPECT_EQ(list_audio_input_devices(), (std::vector<std::string>{"A", "B"}));

  // A failure repeated by every check is warned once; a new error, or the
  // same one after the list worked again, is warned again.
  struct Step {
    const char* error;  // null: the list works
    bool warned;
  };
  // Each step sets or clears the list error and then checks whether a warning was logged.
  const Step steps[] = {{"Connection refused", true},
                        {"Connection refused", false},
                        {"Access denied", true},
                        {nullptr, false},
                        {"Access denied", true}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.error != nullptr ? step.error : "works");
    LogCapture logs;
    fake.host->set_list_error(step.error != nullptr ? std::optional<std::string>(step.error)
                                                    : std::nullopt);
    auto listed = list_audio_input_devices();
    // A failing list comes back empty rather than as an error.
    EXPECT_EQ(listed.empty(), step.error != nullptr);
    bool warned = logs.text().find(
                      "[WARN][app_lib::commands] Failed to list audio input "
                      "devices: pulseaudio: ") != std::string::npos;
    EXPECT_EQ(warned, step.warned) << logs.text();
  }
}

TEST(PulseDefaultSource, AMonitorDefaultGivesTheFirstRealSource) {
  const std::vector<PulseSource> sources = {
      {"speech.monitor", "Monitor of Speech", true, 44100, 2},
      {"mic", "Test Microphone", false, 44100, 2},
      {"usb", "USB", false, 48000, 1},
  };
  struct Case {
    std::vector<PulseSource> sources;
    std::optional<std::string> server_default;
    std::optional<std::size_t> expected;
  };
  // A named default that exists is used (index 2 for "usb"). A monitor default, no default, or an
  // unknown name all give the first source that is not a monitor, index 1. When every source is a
  // monitor there is no default.
  const std::vector<Case> cases = {
      {sources, "usb", 2},
      {sources, "speech.monitor", 1},
      {sources, std::nullopt, 1},
      {sources, "gone", 1},
      {{sources[0]}, "speech.monitor", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pick_default_source(c.sources, c.server_default), c.expected);
}

}  // namespace
}  // namespace qv::audio
