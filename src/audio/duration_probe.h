// The length of an audio file on disk: WAV from its header, FLAC, Ogg and
// Matroska/WebM through libavformat (those demuxers only). MP3, M4A, AAC and
// WMA are deliberately not measured: their length is an estimate at best.
#pragma once

#include <string>

#include "core/regular_file.h"
#include "core/result.h"

namespace qv::audio {

// The duration in seconds, or why it could not be told. Only regular files
// are read.
Result<double> probe_audio_duration(const std::string& path);
// The same for a file already open; `path` gives the extension hint.
Result<double> probe_audio_duration(const RegularFile& file, const std::string& path);

}  // namespace qv::audio
