// The profile banner from a 40-megapixel camera photo: decoding the JPEG within the image limits,
// the 3:1 crop, Lanczos resampling to 2046 x 682 and the PNG encoding, as `prepare_banner` runs
// them; and the crop editor's 1024 x 1024 preview of the same photo.

#include <benchmark/benchmark.h>
#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/images.h"
#include "tests/support/test_pictures.h"

namespace {

// 7700 x 5194 (39,993,800 pixels, just under the decoder's limit): smooth light with fine grain,
// so the JPEG is as large as a camera's (a few MiB), under the 10 MiB banner input limit.
const std::string& camera_photo() {
  static const std::string jpeg = [] {
    const unsigned width = 7700, height = 5194;
    std::uint32_t seed = 12345;
    return tovan::testing::encode_jpeg(width, height, 80, std::nullopt, [&seed, width](std::uint32_t y, JSAMPLE* row) {
      for (unsigned x = 0; x < width; ++x) {
        seed = seed * 1664525u + 1013904223u;
        const int grain = static_cast<int>(seed >> 29) - 4;
        const double light = 0.5 + 0.5 * std::sin(x / 900.0) * std::cos(y / 700.0);
        row[x * 3] = static_cast<JSAMPLE>(std::clamp(static_cast<int>(40 + 180 * light) + grain, 0, 255));
        row[x * 3 + 1] = static_cast<JSAMPLE>(std::clamp(static_cast<int>(90 + 120 * (1 - light)) + grain, 0, 255));
        row[x * 3 + 2] = static_cast<JSAMPLE>(std::clamp(static_cast<int>(60 + 150 * (y % 2000) / 2000.0) + grain, 0, 255));
      }
    });
  }();
  return jpeg;
}

void BannerFrom40MegapixelPhoto(benchmark::State& state) {
  const std::string& photo = camera_photo();
  for (auto _ : state) {
    auto png = tovan::core::render_banner(photo, 0.5, 0.4, 1.0);
    if (!png) throw std::runtime_error(png.error());
    benchmark::DoNotOptimize(png->data());
  }
  state.counters["photo_MiB"] = static_cast<double>(photo.size()) / (1 << 20);
}
BENCHMARK(BannerFrom40MegapixelPhoto)->Unit(benchmark::kMillisecond)->UseRealTime();

void BannerPreviewFrom40MegapixelPhoto(benchmark::State& state) {
  const std::string& photo = camera_photo();
  for (auto _ : state) {
    auto png = tovan::core::prepare_banner_preview(photo);
    if (!png) throw std::runtime_error(png.error());
    benchmark::DoNotOptimize(png->data());
  }
}
BENCHMARK(BannerPreviewFrom40MegapixelPhoto)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
