#include "desktop/unread_badge.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "base/json.h"

namespace tovan::desktop {
namespace {

std::vector<std::uint8_t> pixel(const BadgeImage& image, int x, int y) {
  const auto* p = &image[(static_cast<std::size_t>(y) * 32 + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

const std::vector<std::uint8_t> disc{121, 102, 218, 255}, white{255, 255, 255, 255}, clear{0, 0, 0, 0};

// The glyph cells drawn from the table, as a picture of rows 11 to 20 of columns [left, left + 6).
std::string glyph_rows(const BadgeImage& image, int left) {
  std::string out;
  for (int r = 0; r < 5; ++r) {
    for (int c = 0; c < 3; ++c) out += pixel(image, left + 2 * c, 11 + 2 * r) == white ? '#' : '.';
    out += '/';
  }
  return out;
}

TEST(UnreadCount, SumsOnlyNonNegativeIntegers) {
  struct Case {
    const char* rooms;
    std::uint64_t count;
  };
  for (auto [rooms, count] : std::initializer_list<Case>{
           {R"([{"unreadCount":2},{"unreadCount":-1},{"unreadCount":3.5},{"unreadCount":"4"},{}, 7])", 2},
           {R"({"unreadCount":5})", 0},
           {"null", 0},
           {R"([{"unreadCount":18446744073709551615},{"unreadCount":1}])", std::numeric_limits<std::uint64_t>::max()},
           {R"([{"unreadCount":1e2}])", 0}}) {
    auto value = base::parse_json(rooms);
    ASSERT_TRUE(value) << rooms;
    EXPECT_EQ(unread_count_of(*value), count) << rooms;
  }
}

TEST(BadgeDigits, ZeroIsBlank) {
  BadgeImage blank{};
  EXPECT_EQ(render_badge_digits(0), blank);
}

TEST(BadgeDigits, DiscFollowsTheCircleAroundThePixelCorner) {
  auto image = render_badge_digits(1);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const bool inside = (x - 16) * (x - 16) + (y - 16) * (y - 16) <= 225;
      const auto p = pixel(image, x, y);
      if (!inside) {
        EXPECT_EQ(p, clear) << x << "," << y;
      } else {
        EXPECT_TRUE(p == disc || p == white) << x << "," << y;
      }
    }
  }
  EXPECT_EQ(pixel(image, 1, 16), disc);
  EXPECT_EQ(pixel(image, 0, 16), clear);
  EXPECT_EQ(pixel(image, 31, 16), disc);
}

TEST(BadgeDigits, GlyphsArePlacedByTheirCount) {
  struct Case {
    std::uint64_t count;
    std::vector<std::pair<int, std::string>> glyphs;  // left edge, cells
  };
  const std::string seven = "###/..#/..#/..#/..#/", four = "#.#/#.#/###/..#/..#/", two = "###/..#/###/#../###/",
                    nine = "###/#.#/###/..#/###/", plus = ".../.#./###/.#./.../";
  for (const auto& [count, glyphs] : std::initializer_list<Case>{
           {7, {{13, seven}}}, {42, {{9, four}, {17, two}}}, {100, {{5, nine}, {13, nine}, {21, plus}}},
           {12345, {{5, nine}, {13, nine}, {21, plus}}}}) {
    auto image = render_badge_digits(count);
    for (const auto& [left, cells] : glyphs) EXPECT_EQ(glyph_rows(image, left), cells) << count << " at " << left;
    // Each cell is 2 × 2 pixels.
    const int left = glyphs[0].first;
    EXPECT_EQ(pixel(image, left + 1, 12), pixel(image, left, 11)) << count;
    // Nothing white outside rows 11 to 20.
    for (int x = 0; x < 32; ++x) {
      EXPECT_NE(pixel(image, x, 10), white) << count;
      EXPECT_NE(pixel(image, x, 21), white) << count;
    }
  }
}

TEST(BadgeIcon, RefusesAShortBuffer) {
  std::vector<std::uint8_t> base(4 * 4 * 4 - 1, 200);
  EXPECT_FALSE(render_badge_icon(base, 4, 4, 3));
  EXPECT_FALSE(render_badge_icon({}, 4, 4, 3));
}

TEST(BadgeIcon, ScalesTheBaseAndCompositesTheBadgeAtTheLowerRight) {
  // A flat opaque colour stays flat through the resampling.
  std::vector<std::uint8_t> base;
  for (int i = 0; i < 64 * 64; ++i) base.insert(base.end(), {10, 20, 30, 255});
  auto plain = render_badge_icon(base, 64, 64, 0);
  ASSERT_TRUE(plain);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) ASSERT_EQ(pixel(*plain, x, y), (std::vector<std::uint8_t>{10, 20, 30, 255}));
  }
  auto badged = render_badge_icon(base, 64, 64, 7);
  ASSERT_TRUE(badged);
  const auto digits = render_badge_digits(7);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      std::vector<std::uint8_t> expected{10, 20, 30, 255};
      if (x >= 10 && y >= 10) {
        const auto source = pixel(digits, (x - 10) * 32 / 22, (y - 10) * 32 / 22);
        if (source[3] == 255) expected = source;
      }
      EXPECT_EQ(pixel(*badged, x, y), expected) << x << "," << y;
    }
  }
}

TEST(BadgeIcon, HalfTransparentBadgePixelsBlendOverTheIcon) {
  // Over a fully transparent icon the badge's own pixels come through unchanged.
  std::vector<std::uint8_t> base(8 * 8 * 4, 0);
  auto badged = render_badge_icon(base, 8, 8, 5);
  ASSERT_TRUE(badged);
  EXPECT_EQ(pixel(*badged, 20, 20), pixel(render_badge_digits(5), 14, 14));
  EXPECT_EQ(pixel(*badged, 5, 5), clear);
}

}  // namespace
}  // namespace tovan::desktop
