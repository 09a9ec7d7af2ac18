// The duration probe's input check: any file content under any of the
// extensions it is asked about gives a length or a reason, never a crash;
// a length is a finite number of seconds, not negative.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>

#include "audio/duration_probe.h"
#include "fuzz_support.h"

using qv::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const char* const kNames[] = {"a.wav",  "a.wave", "a.flac", "a.ogg", "a.opus",
                                       "a.webm", "a.mkv",  "a.mp3",  "a.m4a", "a"};
  if (size == 0) return 0;
  const char* name = kNames[data[0] % std::size(kNames)];
  int fd = ::memfd_create("qv-fuzz-audio", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 1 && ::write(fd, data + 1, size - 1) != static_cast<ssize_t>(size - 1)) {
    qv::fuzz::fail("memfd write");
  }
  auto file = qv::RegularFile::open("/proc/self/fd/" + std::to_string(fd));
  ::close(fd);
  check(static_cast<bool>(file), "the file did not open");
  auto seconds = qv::audio::probe_audio_duration(**file, name);
  if (seconds) {
    check(std::isfinite(*seconds) && *seconds >= 0,
          "a duration that is negative or not a number: " + std::to_string(*seconds));
  } else {
    check(!seconds.error().empty(), "a refusal without a reason");
  }
  return 0;
}
