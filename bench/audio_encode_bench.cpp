// Encoder throughput in seconds of audio per CPU second: our streaming
// pipeline (buffer chunks, down-mix, resampling, metering, conversion,
// encoder) beside the bare libraries and the reference command-line tools.
#include <benchmark/benchmark.h>
#include <lame/lame.h>
#include <opus.h>
#include <sys/resource.h>
#include <time.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "audio/capture_buffer.h"
#include "audio/channel.h"
#include "audio/streaming_encoder.h"
#include "core/log.h"
#include "core/process.h"

namespace {

using namespace qv::audio;

// Every test signal is this long, and report() multiplies it by the iteration count, so the
// counter is seconds of audio per CPU second: 10 iterations in 0.4 s of CPU give 200 / 0.4 = 500.
constexpr double kSeconds = 20.0;
// RatioReporter keeps a run only if this counter is present, so a benchmark that never calls
// report() stays out of the printed ratios.
const std::string kCounter = "audio_s_per_cpu_s";

// CPU time of every thread of this process, in seconds, so work the pipeline does on other threads
// still counts while time spent waiting on a busy machine does not.
double process_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// User plus system time of children that have ended and been reaped; the difference taken around
// one run covers that child only once it has been waited for.
double children_cpu() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  auto sec = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// A voice-like test signal: a few harmonics of a gliding pitch, syllable-
// rate amplitude changes and some noise.
float voice(double t, std::mt19937& rng) {
  std::normal_distribution<float> noise(0.0f, 0.02f);
  // The pitch glides between 110 and 170 Hz, once every 1/0.7 ≈ 1.43 s.
  const double pitch = 140.0 + 30.0 * std::sin(2 * M_PI * 0.7 * t);
  // The envelope swings between 0 and 1 four times a second.
  const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 4.0 * t);
  double v = 0;
  // The harmonics are weighted 1/h, so their sum stays within ±2.45 (1 + 1/2 + … + 1/6); after the
  // 0.25 scale the peak is about 0.61 before noise, well inside the float range of ±1.
  for (int h = 1; h <= 6; ++h) v += std::sin(2 * M_PI * pitch * h * t) / h;
  return static_cast<float>(0.25 * envelope * v) + noise(rng);
}

std::vector<float> signal(std::uint32_t rate, std::uint16_t channels) {
  // A fixed seed makes every call, and so every benchmark, use identical samples.
  std::mt19937 rng(7);
  // 20 × 16000 = 320,000 frames for mono; 20 × 48000 = 960,000 frames, or 1,920,000 interleaved
  // floats, for stereo.
  const auto frames = static_cast<std::size_t>(kSeconds * rate);
  std::vector<float> out;
  out.reserve(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    float x = voice(static_cast<double>(i) / rate, rng);
    // Every channel of a frame gets the same value, interleaved frame by frame.
    for (std::uint16_t c = 0; c < channels; ++c) out.push_back(x);
  }
  return out;
}

const std::vector<float>& mono16k() {
  // The signal is built once, on the first call, which each benchmark makes before its timed loop;
  // later calls return the same vector.
  static const auto s = signal(16000, 1);
  return s;
}
const std::vector<float>& stereo48k() {
  static const auto s = signal(48000, 2);
  return s;
}
const std::vector<std::int16_t>& mono16k_i16() {
  // A 16-bit copy of the mono signal, for the bare libraries and the WAV file.
  static const auto s = f32_to_i16(mono16k());
  return s;
}

void report(benchmark::State& state, double audio_seconds, double cpu_seconds) {
  // Totals over all iterations are divided once, rather than averaging a ratio per iteration.
  state.counters[kCounter] = audio_seconds / cpu_seconds;
}

// The encoder thread's body on a buffer that already holds the recording.
void pipeline(benchmark::State& state, bool mp3, std::uint32_t rate, std::uint16_t channels) {
  // Any rate other than 16000 selects the 48 kHz stereo signal, so the rate and channel count
  // passed in must be one of the two pairs registered below.
  const auto& input = rate == 16000 ? mono16k() : stereo48k();
  double cpu = 0;
  for (auto _ : state) {
    // A new buffer each iteration, filled before the CPU clock is read, so copying the recording
    // in is not counted.
    auto buffer = std::make_shared<CaptureBuffer>();
    buffer->lock()->append(input);
    auto [stop_tx, stop_rx] = make_channel<Unit>();
    EncoderInputs in;
    in.stop = std::move(stop_rx);
    in.buffer = buffer;
    // Set to true before the call; nothing in this benchmark changes it afterwards.
    in.stop_flag = std::make_shared<std::atomic<bool>>(true);
    in.source_rate = rate;
    in.source_channels = channels;
    // The target is always 16 kHz mono, so the 48 kHz stereo cases add a channel and rate change
    // to the encoding measured by the 16 kHz mono cases.
    in.target_rate = 16000;
    in.target_channels = 1;
    in.mp3 = mp3;
    // Only the encoder call is counted, not the setup of its inputs.
    const double t0 = process_cpu();
    auto r = encoder_thread_main(std::move(in));
    cpu += process_cpu() - t0;
    // A failed run marks the benchmark skipped with the encoder's message, and the range loop ends
    // after this iteration.
    if (!r.ok()) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  // Each iteration encodes the whole 20 s recording.
  report(state, kSeconds * static_cast<double>(state.iterations()), cpu);
}

void BM_Pipeline_Mp3_16kMono(benchmark::State& s) {
  pipeline(s, true, 16000, 1);
}
void BM_Pipeline_Opus_16kMono(benchmark::State& s) {
  pipeline(s, false, 16000, 1);
}
void BM_Pipeline_Mp3_48kStereo(benchmark::State& s) {
  pipeline(s, true, 48000, 2);
}
void BM_Pipeline_Opus_48kStereo(benchmark::State& s) {
  pipeline(s, false, 48000, 2);
}

// Down-mix, resampling, metering and conversion alone, in the same chunks.
void BM_Conversion_48kStereo(benchmark::State& state) {
  const auto& input = stereo48k();
  double cpu = 0;
  for (auto _ : state) {
    // Unlike pipeline(), this clock also covers constructing the resampler and meter.
    const double t0 = process_cpu();
    LinearResampler r;
    // 48000 / 16000 = 3 input samples per output sample.
    r.ratio = 3.0;
    LevelMeter meter;
    // The same carry goes to every down_mix call, so whatever it holds between chunks carries over
    // across the whole input.
    std::vector<float> carry;
    // Steps are counted in interleaved floats, not frames; std::min shortens the last chunk when
    // the size is not a multiple of kEncoderChunk.
    for (std::size_t at = 0; at < input.size(); at += kEncoderChunk) {
      std::span<const float> chunk(input.data() + at, std::min(kEncoderChunk, input.size() - at));
      auto mono = down_mix(carry, chunk, 2);
      auto out = resample_linear(r, mono);
      accumulate_level(meter, out);
      // Keeps the converted chunk from being optimised away, since nothing else reads it.
      benchmark::DoNotOptimize(f32_to_i16(out));
    }
    cpu += process_cpu() - t0;
  }
  report(state, kSeconds * static_cast<double>(state.iterations()), cpu);
}

// The bare library: the same 16-bit samples, same settings, no pipeline.
void BM_Library_Lame_16kMono(benchmark::State& state) {
  const auto& pcm = mono16k_i16();
  double cpu = 0;
  // Two bytes per sample plus 7200, allocated once and reused; each iteration writes from the
  // start again because used restarts at zero.
  std::vector<unsigned char> out(pcm.size() * 2 + 7200);
  for (auto _ : state) {
    const double t0 = process_cpu();
    // The encoder is created and closed inside the measured span, so its setup counts.
    lame_t lame = lame_init();
    lame_set_num_channels(lame, 1);
    lame_set_in_samplerate(lame, 16000);
    // 24 kbps, the same bitrate as the lame tool's -b 24 below.
    lame_set_brate(lame, 24);
    lame_set_quality(lame, 5);
    lame_init_params(lame);
    std::size_t used = 0;
    for (std::size_t at = 0; at < pcm.size(); at += kEncoderChunk) {
      int n = static_cast<int>(std::min(kEncoderChunk, pcm.size() - at));
      // Chunks of kEncoderChunk samples mirror the pipeline's chunking; the right channel is null
      // for mono, and each call writes after the bytes already produced.
      used += static_cast<std::size_t>(lame_encode_buffer(lame, pcm.data() + at, nullptr, n,
                                                          out.data() + used,
                                                          static_cast<int>(out.size() - used)));
    }
    // The flush emits whatever the encoder still holds after the last chunk, into the space left.
    used += static_cast<std::size_t>(
        lame_encode_flush(lame, out.data() + used, static_cast<int>(out.size() - used)));
    lame_close(lame);
    cpu += process_cpu() - t0;
    benchmark::DoNotOptimize(used);
  }
  report(state, kSeconds * static_cast<double>(state.iterations()), cpu);
}

void BM_Library_Opus_16kMono(benchmark::State& state) {
  const auto& pcm = mono16k_i16();
  double cpu = 0;
  // One packet buffer is overwritten by every frame; only the sizes are summed.
  std::vector<unsigned char> packet(4000);
  for (auto _ : state) {
    const double t0 = process_cpu();
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(16000, 1, OPUS_APPLICATION_AUDIO, &err);
    // 24000 bit/s matches the tool's --bitrate 24, which is given in kbit/s.
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(24000));
    std::size_t bytes = 0;
    // 320 samples are 20 ms at 16 kHz; 320,000 samples make exactly 1000 frames, and any remainder
    // shorter than a frame would not be encoded.
    for (std::size_t at = 0; at + 320 <= pcm.size(); at += 320) {
      bytes +=
          static_cast<std::size_t>(opus_encode(enc, pcm.data() + at, 320, packet.data(), 4000));
    }
    opus_encoder_destroy(enc);
    cpu += process_cpu() - t0;
    benchmark::DoNotOptimize(bytes);
  }
  report(state, kSeconds * static_cast<double>(state.iterations()), cpu);
}

std::string input_wav() {
  // The file is written on the first call only; every later call, including both arguments of each
  // tool invocation, returns the same path.
  static const std::string path = [] {
    auto p = std::filesystem::temp_directory_path() / "qv-bench-16k-mono.wav";
    const auto& pcm = mono16k_i16();
    std::ofstream out(p, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    // 320,000 samples × 2 bytes = 640,000 bytes of sample data.
    const auto data = static_cast<std::uint32_t>(pcm.size() * 2);
    out.write("RIFF", 4);
    // The RIFF size counts everything after this field: "WAVE" (4) + the fmt chunk (8 + 16) + the
    // data header (8) = 36, plus the samples.
    u32(36 + data);
    out.write("WAVEfmt ", 8);
    u32(16);
    // Format tag 1 (integer PCM), then one channel.
    u16(1);
    u16(1);
    u32(16000);
    // Byte rate = 16000 Hz × 1 channel × 2 bytes = 32000.
    u32(32000);
    // Block align = 1 channel × 2 bytes.
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(data);
    out.write(reinterpret_cast<const char*>(pcm.data()), data);
    return p.string();
  }();
  return path;
}

// A reference tool on the same samples; its CPU time is the child's.
void tool(benchmark::State& state, std::vector<std::string> argv) {
  double cpu = 0;
  for (auto _ : state) {
    const double t0 = children_cpu();
    // The child's CPU time is counted through children_cpu(), not process_cpu(), since it runs in
    // another process.
    auto r = qv::run_process(argv);
    cpu += children_cpu() - t0;
    // Either a launch error or an unsuccessful run skips the benchmark, naming the tool.
    if (!r.ok() || !r->success()) state.SkipWithError((argv[0] + " failed").c_str());
  }
  report(state, kSeconds * static_cast<double>(state.iterations()), cpu);
}

void BM_Tool_Lame_b24(benchmark::State& s) {
  tool(s, {"lame", "--quiet", "-b", "24", input_wav(), input_wav() + ".mp3"});
}
void BM_Tool_Opusenc_bitrate24(benchmark::State& s) {
  tool(s, {"opusenc", "--quiet", "--bitrate", "24", input_wav(), input_wav() + ".opus"});
}

// Each pipeline is registered next to its library and tool; main's random interleaving mixes the
// order of repetitions anyway.
BENCHMARK(BM_Pipeline_Mp3_16kMono)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_Library_Lame_16kMono)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_Tool_Lame_b24)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_Pipeline_Opus_16kMono)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_Library_Opus_16kMono)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_Tool_Opusenc_bitrate24)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_Pipeline_Mp3_48kStereo)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_Pipeline_Opus_48kStereo)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_Conversion_48kStereo)->Unit(benchmark::kMillisecond)->MinTime(0.5);

// Keeps each run's figure so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The console output is printed first; the loop below only records figures.
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      // The median of the repetitions when there are several.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      auto it = r.counters.find(kCounter);
      const std::string name = r.benchmark_name();
      // The key is the part of the name before the first '/', which drops the suffixes the library
      // appends, so main can look results up by function name alone.
      if (it != r.counters.end()) rate[name.substr(0, name.find('/'))] = it->second.value;
    }
  }
  // Throughput per benchmark function, filled while the benchmarks run and read by main
  // afterwards.
  std::map<std::string, double> rate;
};

}  // namespace

int main(int argc, char** argv) {
  // Logging is switched off so that log output does not add to the pipeline's measured CPU time.
  qv::log::init(qv::log::Config{qv::log::Level::Off, std::nullopt, "", qv::log::Console::None});
  // The machine may be busy: repeat in random order and compare medians.
  std::vector<char*> args(argv, argv + argc);
  // args points into these strings, so they must stay alive until Initialize has parsed them; they
  // last until main returns.
  std::string reps = "--benchmark_repetitions=5",
              mix = "--benchmark_enable_random_interleaving=true",
              agg = "--benchmark_report_aggregates_only=true";
  // Inserted right after the program name, so flags from the command line come after these.
  args.insert(args.begin() + 1, {reps.data(), mix.data(), agg.data()});
  // Initialize may remove the flags it recognises and lower this count, so a separate variable is
  // passed rather than argc.
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& r = reporter.rate;
  auto ratio = [&](const char* what, const std::string& a, const std::string& b) {
    // Prints only when both figures exist and the denominator is positive; 300 against 600 prints
    // 0.500.
    if (r.count(a) && r.count(b) && r[b] > 0) std::printf("  %-44s %6.3f\n", what, r[a] / r[b]);
  };
  std::printf("\nThroughput ratios (audio seconds per CPU second; 1.0 = as fast):\n");
  ratio("MP3 pipeline / bare LAME", "BM_Pipeline_Mp3_16kMono", "BM_Library_Lame_16kMono");
  ratio("MP3 pipeline / lame -b 24", "BM_Pipeline_Mp3_16kMono", "BM_Tool_Lame_b24");
  ratio("Opus pipeline / bare libopus", "BM_Pipeline_Opus_16kMono", "BM_Library_Opus_16kMono");
  ratio("Opus pipeline / opusenc --bitrate 24", "BM_Pipeline_Opus_16kMono",
        "BM_Tool_Opusenc_bitrate24");
  ratio("MP3 pipeline from 48k stereo / bare LAME", "BM_Pipeline_Mp3_48kStereo",
        "BM_Library_Lame_16kMono");
  ratio("Opus pipeline from 48k stereo / bare libopus", "BM_Pipeline_Opus_48kStereo",
        "BM_Library_Opus_16kMono");
  for (const char* p : {"BM_Pipeline_Mp3_48kStereo", "BM_Pipeline_Opus_48kStereo"}) {
    if (r.count(p) && r.count("BM_Conversion_48kStereo")) {
      // Throughputs are inversely proportional to CPU time, so pipeline 400 against conversion
      // 4000 means conversion takes 10 % of the pipeline's CPU.
      std::printf("  %-44s %5.1f %%\n", (std::string("conversion share of ") + p).c_str(),
                  100.0 * r[p] / r["BM_Conversion_48kStereo"]);
    }
  }
  benchmark::Shutdown();
  return 0;
}
