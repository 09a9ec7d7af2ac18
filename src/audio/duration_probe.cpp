#include "audio/duration_probe.h"

#include <dlfcn.h>

#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>

#include "audio/wav_header.h"
#include "core/text.h"

extern "C" {
#include <libavcodec/version_major.h>
#include <libavformat/avformat.h>
#include <libavformat/version_major.h>
#include <libavutil/avutil.h>
#include <libavutil/error.h>
#include <libavutil/macros.h>
#include <libavutil/mem.h>
#include <libavutil/version.h>
}

namespace qv::audio {

namespace {

constexpr int kIoBufferBytes = 64 * 1024;
// The library sizes some buffers from what a header declares, not from what
// the file holds (a RIFF INFO tag declaring 2 GB in a 100-byte file is
// zero-filled in full). No buffer a probe needs comes near this; a refused
// one only leaves the duration unknown.
constexpr std::size_t kMaxAllocationBytes = 64u * 1024 * 1024;

// libavformat and its codecs pull in nearly fifty libraries of their own.
// Loading them at start-up cost every launch a fifth of a second for a probe
// that only file transcription needs, so they are opened on first use (the
// major versions the headers describe).
struct Av {
  decltype(&::av_strerror) strerror = nullptr;
  decltype(&::av_malloc) malloc = nullptr;
  decltype(&::av_free) free = nullptr;
  decltype(&::av_freep) freep = nullptr;
  decltype(&::av_dict_set) dict_set = nullptr;
  decltype(&::av_dict_free) dict_free = nullptr;
  decltype(&::av_log_set_level) log_set_level = nullptr;
  decltype(&::av_max_alloc) max_alloc = nullptr;
  decltype(&::avio_alloc_context) avio_alloc_context = nullptr;
  decltype(&::avio_context_free) avio_context_free = nullptr;
  decltype(&::avformat_alloc_context) avformat_alloc_context = nullptr;
  decltype(&::avformat_open_input) avformat_open_input = nullptr;
  decltype(&::avformat_close_input) avformat_close_input = nullptr;
  decltype(&::av_find_best_stream) find_best_stream = nullptr;
  decltype(&::av_read_frame) read_frame = nullptr;
  decltype(&::av_packet_alloc) packet_alloc = nullptr;
  decltype(&::av_packet_free) packet_free = nullptr;
  decltype(&::av_packet_unref) packet_unref = nullptr;
};

// Binds `name` from `library` into `slot`; false (with `error` set) when
// the library or the symbol is missing.
template <typename F>
bool bind(void* library, const char* name, F& slot, std::string& error) {
  if (!error.empty()) return false;
  slot = reinterpret_cast<F>(dlsym(library, name));
  if (slot == nullptr) error = std::string("audio library symbol missing: ") + name;
  return slot != nullptr;
}

void* open_library(const char* soname, std::string& error) {
  if (!error.empty()) return nullptr;
  // Kept open for the life of the process, as a linked library would be.
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    error = std::string("audio library unavailable: ") + (why != nullptr ? why : soname);
  }
  return handle;
}

// The loaded functions, or why they could not be loaded (decided once).
Result<const Av*> av() {
  static Av table;
  static std::string error;
  static std::once_flag once;
  std::call_once(once, [] {
    void* util = open_library("libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR), error);
    void* codec = open_library("libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR), error);
    void* format = open_library("libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR), error);
    bind(util, "av_strerror", table.strerror, error);
    bind(util, "av_malloc", table.malloc, error);
    bind(util, "av_free", table.free, error);
    bind(util, "av_freep", table.freep, error);
    bind(util, "av_dict_set", table.dict_set, error);
    bind(util, "av_dict_free", table.dict_free, error);
    bind(util, "av_log_set_level", table.log_set_level, error);
    bind(util, "av_max_alloc", table.max_alloc, error);
    bind(format, "avio_alloc_context", table.avio_alloc_context, error);
    bind(format, "avio_context_free", table.avio_context_free, error);
    bind(format, "avformat_alloc_context", table.avformat_alloc_context, error);
    bind(format, "avformat_open_input", table.avformat_open_input, error);
    bind(format, "avformat_close_input", table.avformat_close_input, error);
    bind(format, "av_find_best_stream", table.find_best_stream, error);
    bind(format, "av_read_frame", table.read_frame, error);
    bind(codec, "av_packet_alloc", table.packet_alloc, error);
    bind(codec, "av_packet_free", table.packet_free, error);
    bind(codec, "av_packet_unref", table.packet_unref, error);
    // Errors come back as results; the library's own chatter would only
    // interleave with our log on standard error.
    if (error.empty()) {
      table.log_set_level(AV_LOG_QUIET);
      // The probe is this process's only user of the library.
      table.max_alloc(kMaxAllocationBytes);
    }
  });
  if (!error.empty()) return Err(error);
  return &table;
}

// The table once loaded; only called after av() succeeded.
const Av& lib() {
  return **av();
}

std::string extension_of(const std::string& path) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return to_lower_ascii(path.substr(dot + 1));
}

std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  lib().strerror(code, text, sizeof text);
  return text;
}

// libavformat reads through our descriptor: the file opened once is the one
// measured, and no name is ever opened by the library itself.
struct FileIo {
  const RegularFile* file = nullptr;
  std::int64_t pos = 0;
};

int io_read(void* opaque, std::uint8_t* buf, int size) {
  auto* io = static_cast<FileIo*>(opaque);
  long got =
      io->file->read_at(static_cast<std::uint64_t>(io->pos), buf, static_cast<std::size_t>(size));
  if (got < 0) return AVERROR(errno);
  if (got == 0) return AVERROR_EOF;
  io->pos += got;
  return static_cast<int>(got);
}

std::int64_t io_seek(void* opaque, std::int64_t offset, int whence) {
  auto* io = static_cast<FileIo*>(opaque);
  const auto size = static_cast<std::int64_t>(io->file->size());
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
      return size;
    case SEEK_SET:
      break;
    case SEEK_CUR:
      offset += io->pos;
      break;
    case SEEK_END:
      offset += size;
      break;
    default:
      return AVERROR(EINVAL);
  }
  if (offset < 0) return AVERROR(EINVAL);
  io->pos = offset;
  return offset;
}

struct IoDeleter {
  void operator()(AVIOContext* io) const {
    if (io == nullptr) return;
    lib().freep(&io->buffer);
    lib().avio_context_free(&io);
  }
};
struct FormatDeleter {
  void operator()(AVFormatContext* ctx) const { lib().avformat_close_input(&ctx); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { lib().packet_free(&p); }
};
struct DictDeleter {
  void operator()(AVDictionary* d) const { lib().dict_free(&d); }
};

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (b > 0 && a > kMax - b) return kMax;
  if (b < 0 && a < kMin - b) return kMin;
  return a + b;
}

// The best audio stream; without stream information read ahead (which
// would estimate lengths), some demuxers leave channels and rate for later,
// and then the first audio stream, the default one if marked, is taken.
int default_audio_stream(AVFormatContext* ctx) {
  int index = lib().find_best_stream(ctx, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (index >= 0) return index;
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    const AVStream* st = ctx->streams[i];
    if (st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    if (index < 0 || (st->disposition & AV_DISPOSITION_DEFAULT) != 0) index = static_cast<int>(i);
    if ((st->disposition & AV_DISPOSITION_DEFAULT) != 0) break;
  }
  return index;
}

Result<double> probe_container(const RegularFile& file, const std::string& path) {
  if (auto loaded = av(); !loaded) return std::move(loaded).take_error();
  FileIo state;
  state.file = &file;
  auto* buffer = static_cast<unsigned char*>(lib().malloc(kIoBufferBytes));
  if (buffer == nullptr) return Err("out of memory");
  std::unique_ptr<AVIOContext, IoDeleter> io(
      lib().avio_alloc_context(buffer, kIoBufferBytes, 0, &state, io_read, nullptr, io_seek));
  if (!io) {
    lib().free(buffer);
    return Err("out of memory");
  }
  AVFormatContext* raw = lib().avformat_alloc_context();
  if (raw == nullptr) return Err("out of memory");
  raw->pb = io.get();
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;

  AVDictionary* opts_raw = nullptr;
  lib().dict_set(&opts_raw, "format_whitelist", "wav,flac,ogg,matroska,webm", 0);
  lib().dict_set(&opts_raw, "protocol_whitelist", "file", 0);
  std::unique_ptr<AVDictionary, DictDeleter> opts(opts_raw);
  // The name only serves as the extension hint of the format probe.
  AVDictionary* o = opts.release();
  int rc = lib().avformat_open_input(&raw, path.c_str(), nullptr, &o);
  opts.reset(o);
  if (rc < 0) return Err(av_error_text(rc));  // the context is freed on failure
  std::unique_ptr<AVFormatContext, FormatDeleter> ctx(raw);

  int index = default_audio_stream(ctx.get());
  if (index < 0) return Err("no default track");
  const AVStream* stream = ctx->streams[index];

  // The header's own figure, never an estimate from the bit rate.
  if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0 && stream->time_base.num > 0 &&
      stream->time_base.den > 0) {
    return static_cast<double>(stream->duration) * av_q2d(stream->time_base);
  }
  if (ctx->duration != AV_NOPTS_VALUE && ctx->duration > 0) {
    return static_cast<double>(ctx->duration) / AV_TIME_BASE;
  }

  AVRational time_base = stream->time_base;
  if (time_base.num <= 0 || time_base.den <= 0) {
    if (stream->codecpar->sample_rate <= 0) return Err("duration unavailable");
    time_base = AVRational{1, stream->codecpar->sample_rate};
  }
  std::unique_ptr<AVPacket, PacketDeleter> packet(lib().packet_alloc());
  if (!packet) return Err("out of memory");
  bool seen = false;
  std::int64_t last_end = std::numeric_limits<std::int64_t>::min();
  for (;;) {
    rc = lib().read_frame(ctx.get(), packet.get());
    if (rc == AVERROR(EAGAIN)) continue;
    if (rc == AVERROR_EOF) break;
    if (rc < 0) return Err(av_error_text(rc));
    if (packet->stream_index == index) {
      std::int64_t ts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
      if (ts != AV_NOPTS_VALUE) {
        std::int64_t end = saturating_add(ts, packet->duration);
        if (!seen || end > last_end) last_end = end;
        seen = true;
      }
    }
    lib().packet_unref(packet.get());
  }
  if (!seen) return Err("duration unavailable");
  return static_cast<double>(last_end) * av_q2d(time_base);
}

}  // namespace

Result<double> probe_audio_duration(const RegularFile& file, const std::string& path) {
  const std::string ext = extension_of(path);
  if (ext == "wav" || ext == "wave") {
    auto header =
        read_wav_header([&file](std::uint64_t offset, void* buffer,
                                std::size_t n) { return file.read_at(offset, buffer, n); },
                        file.size());
    if (header && header->sample_rate != 0) {
      const double frames = static_cast<double>(header->samples / header->channels);
      return frames / header->sample_rate;
    }
  }
  return probe_container(file, path);
}

Result<double> probe_audio_duration(const std::string& path) {
  auto file = RegularFile::open(path);
  if (!file) return std::move(file).take_error();
  return probe_audio_duration(**file, path);
}

}  // namespace qv::audio
