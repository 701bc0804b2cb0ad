#pragma once
// The one WAV form notification sounds may take: uncompressed 8- or 16-bit PCM, one or two
// channels, 8 to 192 kHz, at most ten seconds and 4 MiB.

#include <cstddef>
#include <cstdint>

#include "base/result.h"

namespace tovan::core {

inline constexpr std::size_t kMaxSoundBytes = 4 * 1024 * 1024;

// Success, or "Use an uncompressed 8/16-bit PCM WAV, ..." for anything else.
base::Status validate_wav(const std::uint8_t* data, std::size_t size);

}  // namespace tovan::core
