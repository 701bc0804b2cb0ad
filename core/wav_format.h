#pragma once
// The one WAV form notification sounds may take: uncompressed 8- or 16-bit PCM, one or two
// channels, 8 to 192 kHz, at most ten seconds and 4 MiB.

#include <cstddef>
#include <cstdint>

#include "base/result.h"

namespace tovan::core {

inline constexpr std::size_t kMaxSoundBytes = 4 * 1024 * 1024;

// Where a valid file's samples are and how they are laid out.
struct WavLayout {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;  // 8 (unsigned) or 16 (signed little-endian)
  std::size_t data_offset = 0;
  std::size_t data_size = 0;
};

// The layout of a file validate_wav accepts, or its text.
base::Result<WavLayout> read_wav_layout(const std::uint8_t* data, std::size_t size);

// Success, or "Use an uncompressed 8/16-bit PCM WAV, ..." for anything else.
base::Status validate_wav(const std::uint8_t* data, std::size_t size);

}  // namespace tovan::core
