// Feeds arbitrary bytes to the WAV check of notification sounds. Beyond surviving every input
// without a crash or sanitizer report, an accepted file must really hold what playback relies on:
// RIFF/WAVE with the declared length, at most 4 MiB.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/wav_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto accepted = tovan::core::validate_wav(data, size);
  if (!accepted) return 0;
  const bool framed = size >= 44 && size <= tovan::core::kMaxSoundBytes && std::memcmp(data, "RIFF", 4) == 0 &&
                      std::memcmp(data + 8, "WAVE", 4) == 0;
  const std::uint64_t declared = static_cast<std::uint64_t>(data[4]) | static_cast<std::uint64_t>(data[5]) << 8 |
                                 static_cast<std::uint64_t>(data[6]) << 16 | static_cast<std::uint64_t>(data[7]) << 24;
  if (!framed || declared + 8 != size) {
    std::fputs("wav_fuzz: accepted a file that is not a whole RIFF/WAVE file\n", stderr);
    std::abort();
  }
  return 0;
}
