/*
 * Checks a sound held in memory and finds its samples without copying or decoding them.
 * read_wav_layout tests the RIFF header, walks the chunks to collect the format fields and the
 * place of the data, then judges those fields together once the walk is over. Every refusal
 * carries the same text, and validate_wav is the same check with the layout dropped.
 */
#include "core/wav_format.h"

#include <cstring>
#include <string>
#include <string_view>

namespace tovan::core {

namespace {

constexpr std::string_view kWavFormatText =
    "Use an uncompressed 8/16-bit PCM WAV, mono/stereo, 8\u2013192 kHz, up to 10 seconds and 4 MiB";

std::uint32_t u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

}  // namespace

base::Result<WavLayout> read_wav_layout(const std::uint8_t* data, std::size_t size) {
  const auto refuse = [] { return base::fail(std::string(kWavFormatText)); };
  if (size < 44 || size > kMaxSoundBytes) return refuse();
  if (std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WAVE", 4) != 0) return refuse();
  // The RIFF size leaves out its own first 8 bytes, so a 1,044-byte file must state 1,036;
  // trailing bytes or a cut file are refused.
  if (static_cast<std::uint64_t>(u32(data + 4)) + 8 != size) return refuse();

  bool have_format = false;
  bool have_data = false;
  std::uint16_t format_tag = 0, channels = 0, block_align = 0, bits = 0;
  std::uint32_t sample_rate = 0, byte_rate = 0, data_size = 0;
  std::size_t data_offset = 0;
  // 64-bit offsets: a chunk size near 2^32 cannot wrap the walk.
  std::uint64_t offset = 12;
  while (offset <= size && size - offset >= 8) {
    const std::uint8_t* header = data + offset;
    const std::uint32_t chunk_size = u32(header + 4);
    const std::uint64_t body = offset + 8;
    if (body + chunk_size > size) return refuse();
    if (std::memcmp(header, "fmt ", 4) == 0) {
      // A longer format chunk is accepted and its extra bytes are ignored.
      if (chunk_size < 16 || have_format) return refuse();
      const std::uint8_t* f = data + body;
      format_tag = u16(f);
      channels = u16(f + 2);
      sample_rate = u32(f + 4);
      byte_rate = u32(f + 8);
      block_align = u16(f + 12);
      bits = u16(f + 14);
      have_format = true;
    } else if (std::memcmp(header, "data", 4) == 0) {
      if (have_data) return refuse();
      data_size = chunk_size;
      data_offset = static_cast<std::size_t>(body);
      have_data = true;
    }
    // Chunks start on even offsets: a 5-byte body moves the walk by 8 + 5 + 1 = 14. A last odd
    // chunk may lack its pad byte; the walk then simply ends.
    offset = body + chunk_size + (chunk_size % 2);
    if (offset > size) break;
  }
  if (!have_format || !have_data) return refuse();
  if (format_tag != 1 || (channels != 1 && channels != 2) || sample_rate < 8000 || sample_rate > 192000 ||
      (bits != 8 && bits != 16) || data_size == 0) {
    return refuse();
  }
  if (static_cast<std::uint64_t>(sample_rate) * block_align != byte_rate) return refuse();
  // Leaves block_align at 1, 2 or 4, so the remainder below cannot divide by zero.
  if (static_cast<std::uint32_t>(channels) * bits / 8 != block_align) return refuse();
  if (static_cast<std::uint64_t>(data_size) > 10ULL * byte_rate || data_size % block_align != 0) return refuse();
  return WavLayout{channels, sample_rate, bits, data_offset, data_size};
}

base::Status validate_wav(const std::uint8_t* data, std::size_t size) {
  auto layout = read_wav_layout(data, size);
  if (!layout) return layout.failure();
  return {};
}

}  // namespace tovan::core
