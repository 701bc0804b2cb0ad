#pragma once
// Colour reduction with Kohonen's self-organising map, after Anthony Dekker's NeuQuant (1994):
// a network of up to 256 colours learns from the picture's pixels, then each pixel takes its
// nearest neuron.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace tovan::core {

class NeuQuant {
 public:
  // `rgb` holds 3 bytes per pixel; `colours` is 2 to 256; every pixel is looked at
  // (sampling factor 1).
  NeuQuant(std::span<const std::uint8_t> rgb, int colours);

  // The learnt colours (r, g, b), `colours` of them.
  const std::vector<std::array<std::uint8_t, 3>>& palette() const { return palette_; }
  // The index of the palette colour nearest to (r, g, b).
  int nearest(std::uint8_t r, std::uint8_t g, std::uint8_t b) const;

 private:
  void learn(std::span<const std::uint8_t> rgb);
  int contest(int b, int g, int r);
  void alter_single(int alpha, int i, int b, int g, int r);
  void alter_neighbours(int rad, int i, int b, int g, int r);
  void build_index();

  int size_;
  // Neurons as (b, g, r, original index), scaled by the network bias while learning.
  std::vector<std::array<int, 4>> network_;
  std::vector<int> bias_, freq_, radpower_;
  std::array<int, 256> netindex_{};
  std::vector<std::array<std::uint8_t, 3>> palette_;
};

}  // namespace tovan::core
