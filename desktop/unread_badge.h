#pragma once
// The unread count and the badge drawn for it: 32 × 32 RGBA pixels, rows top to bottom.

#include <boost/json/fwd.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tovan::desktop {

using BadgeImage = std::array<std::uint8_t, 32 * 32 * 4>;

// Sum of the non-negative integer unreadCount members of the room summaries, saturating; 0 for
// anything that is not an array.
std::uint64_t unread_count_of(const boost::json::value& rooms);

// A #7966DA disc with the count (or "99+") in white 3 × 5 glyphs; blank for 0.
BadgeImage render_badge_digits(std::uint64_t count);

// The base icon scaled to 32 × 32 (Lanczos, three lobes) with the badge over its lower right corner;
// nullopt when the pixel bytes do not cover width × height.
std::optional<BadgeImage> render_badge_icon(std::span<const std::uint8_t> base, std::uint32_t width,
                                            std::uint32_t height, std::uint64_t count);

}  // namespace tovan::desktop
