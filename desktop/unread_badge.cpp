#include "desktop/unread_badge.h"

#include <boost/json.hpp>

#include <cmath>
#include <limits>
#include <string>

namespace tovan::desktop {

namespace {

constexpr std::uint8_t disc[4] = {121, 102, 218, 255};
constexpr std::uint8_t glyph_colour[4] = {255, 255, 255, 255};

// Rows of three cells, top to bottom, for 0-9 and "+".
constexpr const char* glyphs[11][5] = {
    {"###", "#.#", "#.#", "#.#", "###"}, {".#.", "##.", ".#.", ".#.", "###"}, {"###", "..#", "###", "#..", "###"},
    {"###", "..#", "###", "..#", "###"}, {"#.#", "#.#", "###", "..#", "..#"}, {"###", "#..", "###", "..#", "###"},
    {"###", "#..", "###", "#.#", "###"}, {"###", "..#", "..#", "..#", "..#"}, {"###", "#.#", "###", "#.#", "###"},
    {"###", "#.#", "###", "..#", "###"}, {"...", ".#.", "###", ".#.", "..."},
};

void put(BadgeImage& image, int x, int y, const std::uint8_t (&colour)[4]) {
  auto* px = &image[(static_cast<std::size_t>(y) * 32 + x) * 4];
  for (int i = 0; i < 4; ++i) px[i] = colour[i];
}

double lanczos3(double x) {
  if (x == 0) return 1;
  if (x <= -3 || x >= 3) return 0;
  const double pi_x = M_PI * x;
  return 3 * std::sin(pi_x) * std::sin(pi_x / 3) / (pi_x * pi_x);
}

// Separable Lanczos-3 resampling of RGBA pixels; the kernel widens when shrinking. The first pass
// reads the bytes as they are, so a large icon is never copied whole.
template <typename Pixel>
std::vector<double> resample_axis(std::span<const Pixel> src, std::uint32_t src_w, std::uint32_t src_h,
                                  std::uint32_t dst_w, bool horizontal) {
  const std::uint32_t src_len = horizontal ? src_w : src_h;
  const std::uint32_t other = horizontal ? src_h : src_w;
  const double scale = static_cast<double>(src_len) / dst_w;
  const double support = 3 * std::max(1.0, scale);
  const double filter_scale = std::max(1.0, scale);
  std::vector<double> out(static_cast<std::size_t>(dst_w) * other * 4, 0.0);
  for (std::uint32_t d = 0; d < dst_w; ++d) {
    const double centre = (d + 0.5) * scale;
    const long first = std::max(0L, static_cast<long>(std::floor(centre - support)));
    const long last = std::min(static_cast<long>(src_len) - 1, static_cast<long>(std::ceil(centre + support)));
    std::vector<double> weights;
    double total = 0;
    for (long s = first; s <= last; ++s) {
      const double w = lanczos3((s + 0.5 - centre) / filter_scale);
      weights.push_back(w);
      total += w;
    }
    if (total == 0) total = 1;
    for (std::uint32_t o = 0; o < other; ++o) {
      double acc[4] = {0, 0, 0, 0};
      for (long s = first; s <= last; ++s) {
        const std::size_t sx = horizontal ? s : o, sy = horizontal ? o : s;
        const Pixel* px = &src[(sy * src_w + sx) * 4];
        const double w = weights[s - first] / total;
        for (int c = 0; c < 4; ++c) acc[c] += static_cast<double>(px[c]) * w;
      }
      const std::size_t dx = horizontal ? d : o, dy = horizontal ? o : d;
      const std::size_t dst_row = horizontal ? dst_w : src_w;
      double* px = &out[(dy * dst_row + dx) * 4];
      for (int c = 0; c < 4; ++c) px[c] = acc[c];
    }
  }
  return out;
}

}  // namespace

std::uint64_t unread_count_of(const boost::json::value& rooms) {
  const auto* list = rooms.if_array();
  if (list == nullptr) return 0;
  std::uint64_t sum = 0;
  for (const auto& room : *list) {
    const auto* o = room.if_object();
    if (o == nullptr) continue;
    const auto* n = o->if_contains("unreadCount");
    if (n == nullptr) continue;
    std::uint64_t add = 0;
    if (n->is_int64() && n->get_int64() >= 0) {
      add = static_cast<std::uint64_t>(n->get_int64());
    } else if (n->is_uint64()) {
      add = n->get_uint64();
    } else {
      continue;
    }
    sum = add > std::numeric_limits<std::uint64_t>::max() - sum ? std::numeric_limits<std::uint64_t>::max() : sum + add;
  }
  return sum;
}

BadgeImage render_badge_digits(std::uint64_t count) {
  BadgeImage image{};
  if (count == 0) return image;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      if ((x - 16) * (x - 16) + (y - 16) * (y - 16) <= 225) put(image, x, y, disc);
    }
  }
  const std::string text = count < 100 ? std::to_string(count) : "99+";
  const int n = static_cast<int>(text.size());
  int left = (34 - 8 * n) / 2;
  for (char ch : text) {
    const auto& glyph = glyphs[ch == '+' ? 10 : ch - '0'];
    for (int r = 0; r < 5; ++r) {
      for (int c = 0; c < 3; ++c) {
        if (glyph[r][c] != '#') continue;
        for (int dy = 0; dy < 2; ++dy) {
          for (int dx = 0; dx < 2; ++dx) put(image, left + 2 * c + dx, 11 + 2 * r + dy, glyph_colour);
        }
      }
    }
    left += 8;
  }
  return image;
}

std::optional<BadgeImage> render_badge_icon(std::span<const std::uint8_t> base, std::uint32_t width,
                                            std::uint32_t height, std::uint64_t count) {
  const std::uint64_t need = static_cast<std::uint64_t>(width) * height;
  if (need > std::numeric_limits<std::uint64_t>::max() / 4 || base.size() < need * 4) return std::nullopt;
  if (base.empty() && width != 0 && height != 0) return std::nullopt;
  BadgeImage icon{};
  if (width != 0 && height != 0) {
    auto across = resample_axis<std::uint8_t>(base.first(need * 4), width, height, 32, true);
    auto down = resample_axis<double>(across, 32, height, 32, false);
    for (std::size_t i = 0; i < icon.size(); ++i) {
      icon[i] = static_cast<std::uint8_t>(std::clamp(std::lround(down[i]), 0L, 255L));
    }
  }
  if (count == 0) return icon;
  const BadgeImage badge = render_badge_digits(count);
  for (int y = 0; y < 22; ++y) {
    for (int x = 0; x < 22; ++x) {
      // Nearest neighbour from 32 to 22.
      const int sx = x * 32 / 22, sy = y * 32 / 22;
      const auto* s = &badge[(static_cast<std::size_t>(sy) * 32 + sx) * 4];
      auto* d = &icon[(static_cast<std::size_t>(y + 10) * 32 + (x + 10)) * 4];
      const unsigned a = s[3];
      if (a == 0) continue;
      if (a == 255) {
        for (int c = 0; c < 4; ++c) d[c] = s[c];
        continue;
      }
      const unsigned da = d[3];
      const unsigned out_a255 = a * 255 + da * (255 - a);  // alpha × 255²... kept in 255ths
      const unsigned out_a = out_a255 / 255;
      for (int c = 0; c < 3; ++c) {
        d[c] = out_a255 == 0 ? 0
                             : static_cast<std::uint8_t>((s[c] * a * 255 + d[c] * da * (255 - a)) / out_a255);
      }
      d[3] = static_cast<std::uint8_t>(out_a);
    }
  }
  return icon;
}

}  // namespace tovan::desktop
