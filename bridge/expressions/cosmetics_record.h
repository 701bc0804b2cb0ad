#pragma once
// ProfileCosmetics, the record in the custom profile field io.tovanchat.cosmetics: how a stored
// value is completed for reading and how a value is checked before it is written. Plain
// functions of their argument.

#include <boost/json/fwd.hpp>

#include <string_view>

#include "base/result.h"

namespace tovan::bridge {

inline constexpr std::string_view kCosmeticsField = "io.tovanchat.cosmetics";
inline constexpr std::size_t kCosmeticsTextLimit = 8192;  // bytes of the compact JSON text
inline constexpr std::size_t kBioLimit = 280;             // Unicode scalar values

// Null stays null; an object is laid over the seven defaults and then validated; anything
// else is "Unsupported profile cosmetics" (no full stop).
base::Result<boost::json::value> normalize_profile_cosmetics(const boost::json::value& value);

// The first failing check, in order: object, version 1, size, colours, frame, bio, banner URI.
base::Status validate_profile_cosmetics(const boost::json::value& value);

// "#" and six or eight hexadecimal digits.
bool is_profile_colour(std::string_view text);

}  // namespace tovan::bridge
