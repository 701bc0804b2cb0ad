/*
 * Reduces a picture's colours by training a row of neurons on its pixels. The constructor does all
 * the work: it seeds a grey ramp, lets learn() pull neurons towards pixel colours, scales them
 * back to bytes, copies the palette and then sorts the neurons for searching. Each neuron carries
 * its palette index, because the sort breaks the link between position and palette. nearest()
 * relies on that sorted order and on netindex_, so network_ must not change after build_index().
 */
#include "core/neuquant.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace tovan::core {

namespace {

constexpr int kCycles = 100;            // learning cycles
constexpr int kNetBiasShift = 4;        // colour values are kept with 4 extra bits
constexpr int kIntBiasShift = 16;       // bias and frequency fractions
constexpr int kIntBias = 1 << kIntBiasShift;
constexpr int kGammaShift = 10;
constexpr int kBetaShift = 10;
constexpr int kBeta = kIntBias >> kBetaShift;  // 1/1024
constexpr int kBetaGamma = kIntBias << (kGammaShift - kBetaShift);
constexpr int kRadiusBiasShift = 6;
constexpr int kRadiusBias = 1 << kRadiusBiasShift;
constexpr int kRadiusDec = 30;  // the radius shrinks by 1/30 each cycle
constexpr int kAlphaBiasShift = 10;
constexpr int kInitAlpha = 1 << kAlphaBiasShift;
constexpr int kRadBiasShift = 8;
constexpr int kRadBias = 1 << kRadBiasShift;
constexpr int kAlphaRadBiasShift = kAlphaBiasShift + kRadBiasShift;
constexpr int kAlphaRadBias = 1 << kAlphaRadBiasShift;
// Four primes near 500: a step of one of them, taken around the picture, visits pixels in an
// order unrelated to the picture's rows, since no picture length is a multiple of all four.
constexpr int kPrimes[] = {499, 491, 487, 503};

}  // namespace

NeuQuant::NeuQuant(std::span<const std::uint8_t> rgb, int colours) : size_(std::clamp(colours, 2, 256)) {
  network_.resize(size_);
  bias_.assign(size_, 0);
  freq_.assign(size_, kIntBias / size_);
  radpower_.assign(std::max(1, size_ >> 3), 0);
  for (int i = 0; i < size_; ++i) {
    // An even grey ramp in scaled units: with 256 colours neuron 10 starts at 10 * 4096 / 256 =
    // 160, which is grey level 10 after the shift by 4.
    const int v = (i << (kNetBiasShift + 8)) / size_;
    network_[i] = {v, v, v, 0};
  }
  if (!rgb.empty()) learn(rgb);
  for (int i = 0; i < size_; ++i) {
    for (int j = 0; j < 3; ++j) network_[i][j] = std::clamp(network_[i][j] >> kNetBiasShift, 0, 255);
    network_[i][3] = i;
  }
  palette_.resize(size_);
  for (int i = 0; i < size_; ++i) {
    palette_[i] = {static_cast<std::uint8_t>(network_[i][2]), static_cast<std::uint8_t>(network_[i][1]),
                   static_cast<std::uint8_t>(network_[i][0])};
  }
  build_index();
}

void NeuQuant::learn(std::span<const std::uint8_t> rgb) {
  // Drops an incomplete last pixel, so pix + 2 stays inside the data; fewer than 3 bytes give no
  // samples and leave the grey ramp.
  const int length = static_cast<int>(rgb.size() / 3 * 3);
  const int alphadec = 30;  // 30 + (sampling factor - 1) / 3
  const int samples = length / 3;
  const int delta = std::max(1, samples / kCycles);
  int alpha = kInitAlpha;
  int radius = (size_ >> 3) * kRadiusBias;
  int rad = radius >> kRadiusBiasShift;
  if (rad <= 1) rad = 0;
  auto set_radpower = [&] {
    // The pull falls with the square of the distance: at rad 32 and i 16 the factor is 768 * 256 /
    // 1024 = 192, three quarters of the full 256.
    for (int i = 0; i < rad; ++i) radpower_[i] = alpha * (((rad * rad - i * i) * kRadBias) / (rad * rad));
  };
  set_radpower();
  int step = 3 * kPrimes[3];
  // A prime that does not divide length shares no factor with the pixel count, so `samples` steps
  // visit each pixel exactly once.
  for (int p : {kPrimes[0], kPrimes[1], kPrimes[2]}) {
    if (length % p != 0) {
      step = 3 * p;
      break;
    }
  }
  int pix = 0;
  for (int i = 0; i < samples;) {
    const int b = rgb[pix + 2] << kNetBiasShift;
    const int g = rgb[pix + 1] << kNetBiasShift;
    const int r = rgb[pix + 0] << kNetBiasShift;
    const int j = contest(b, g, r);
    alter_single(alpha, j, b, g, r);
    if (rad) alter_neighbours(rad, j, b, g, r);
    pix += step;
    while (pix >= length) pix -= length;
    ++i;
    // Pull and reach shrink together as learning goes on: alpha from 1024 to 990, radius from 2048
    // to 1980, which makes rad 30. With fewer than 200 pixels this happens after each pixel.
    if (i % delta == 0) {
      alpha -= alpha / alphadec;
      radius -= radius / kRadiusDec;
      rad = radius >> kRadiusBiasShift;
      // A radius of 1 reaches no neighbour, since the bounds in alter_neighbours are exclusive.
      if (rad <= 1) rad = 0;
      set_radpower();
    }
  }
}

// The neuron nearest the colour, moved towards it by the bias that keeps rarely winning neurons
// in play; frequencies and biases are updated on the way.
int NeuQuant::contest(int b, int g, int r) {
  int best = INT_MAX, best_bias = INT_MAX, best_pos = 0, best_bias_pos = 0;
  for (int i = 0; i < size_; ++i) {
    const auto& n = network_[i];
    const int dist = std::abs(n[0] - b) + std::abs(n[1] - g) + std::abs(n[2] - r);
    if (dist < best) {
      best = dist;
      best_pos = i;
    }
    // A win costs a neuron 65536 of bias, which this shift by 12 turns into 16 units of extra
    // distance, one level of one channel.
    const int bias_dist = dist - (bias_[i] >> (kIntBiasShift - kNetBiasShift));
    if (bias_dist < best_bias) {
      best_bias = bias_dist;
      best_bias_pos = i;
    }
    const int beta_freq = freq_[i] >> kBetaShift;
    freq_[i] -= beta_freq;
    bias_[i] += beta_freq << kGammaShift;
  }
  // The truly nearest neuron is charged for the win, while the one returned for learning is the
  // winner after bias; the two can differ.
  freq_[best_pos] += kBeta;
  bias_[best_pos] -= kBetaGamma;
  return best_bias_pos;
}

void NeuQuant::alter_single(int alpha, int i, int b, int g, int r) {
  auto& n = network_[i];
  n[0] -= (alpha * (n[0] - b)) / kInitAlpha;
  n[1] -= (alpha * (n[1] - g)) / kInitAlpha;
  n[2] -= (alpha * (n[2] - r)) / kInitAlpha;
}

void NeuQuant::alter_neighbours(int rad, int i, int b, int g, int r) {
  // Both bounds are exclusive, so at most rad - 1 neighbours on each side move; m counts the
  // distance from i and picks the pull for it.
  const int lo = std::max(i - rad, -1);
  const int hi = std::min(i + rad, size_);
  int j = i + 1, k = i - 1, m = 1;
  while (j < hi || k > lo) {
    const int a = radpower_[std::min(m++, static_cast<int>(radpower_.size()) - 1)];
    if (j < hi) {
      auto& p = network_[j++];
      p[0] -= (a * (p[0] - b)) / kAlphaRadBias;
      p[1] -= (a * (p[1] - g)) / kAlphaRadBias;
      p[2] -= (a * (p[2] - r)) / kAlphaRadBias;
    }
    if (k > lo) {
      auto& p = network_[k--];
      p[0] -= (a * (p[0] - b)) / kAlphaRadBias;
      p[1] -= (a * (p[1] - g)) / kAlphaRadBias;
      p[2] -= (a * (p[2] - r)) / kAlphaRadBias;
    }
  }
}

// Sorts the neurons by green and indexes where each green value starts, so a search can begin at
// the right place and stop once green alone is farther than the best match.
void NeuQuant::build_index() {
  int previous = 0, start = 0;
  for (int i = 0; i < size_; ++i) {
    int smallest = i;
    for (int j = i + 1; j < size_; ++j) {
      if (network_[j][1] < network_[smallest][1]) smallest = j;
    }
    std::swap(network_[i], network_[smallest]);
    const int green = network_[i][1];
    if (green != previous) {
      // A green value points at the middle of its run, an unused one at the next greater green.
      // Greens 3, 3, 3, 7 give 1 for green 3 and 3 for greens 4 to 6.
      netindex_[previous] = (start + i) >> 1;
      for (int j = previous + 1; j < green; ++j) netindex_[j] = i;
      previous = green;
      start = i;
    }
  }
  netindex_[previous] = (start + size_ - 1) >> 1;
  for (int j = previous + 1; j < 256; ++j) netindex_[j] = size_ - 1;
}

int NeuQuant::nearest(std::uint8_t r, std::uint8_t g, std::uint8_t b) const {
  int best_dist = INT_MAX, best = 0;
  int i = netindex_[g], j = i - 1;
  // Walks outwards both ways from the start. Green differences do not shrink along a walk, so a
  // side ends once green alone is no better than the best match.
  while (i < size_ || j >= 0) {
    if (i < size_) {
      const auto& p = network_[i];
      int dist = p[1] - g;
      if (dist >= best_dist) {
        i = size_;
      } else {
        ++i;
        dist = std::abs(dist) + std::abs(p[0] - b);
        if (dist < best_dist) {
          dist += std::abs(p[2] - r);
          if (dist < best_dist) {
            best_dist = dist;
            best = p[3];
          }
        }
      }
    }
    if (j >= 0) {
      const auto& p = network_[j];
      int dist = g - p[1];
      if (dist >= best_dist) {
        j = -1;
      } else {
        --j;
        dist = std::abs(dist) + std::abs(p[0] - b);
        if (dist < best_dist) {
          dist += std::abs(p[2] - r);
          if (dist < best_dist) {
            best_dist = dist;
            best = p[3];
          }
        }
      }
    }
  }
  return best;
}

}  // namespace tovan::core
