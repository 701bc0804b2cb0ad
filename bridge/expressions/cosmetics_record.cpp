/*
 * Checks a profile cosmetics record field by field and completes a stored one with defaults.
 * Reading goes through normalize_profile_cosmetics, which lays the stored fields over a default
 * record and passes the result to the same validation that can be run on a record before a write.
 * The first failing check decides the error text, and no state is kept between calls.
 */
#include "bridge/expressions/cosmetics_record.h"

#include <boost/json.hpp>

#include <algorithm>
#include <array>

#include "base/json.h"
#include "base/mxc.h"
#include "base/unicode.h"

namespace json = boost::json;

namespace tovan::bridge {
namespace {

constexpr std::string_view kUnsupported = "Unsupported profile cosmetics.";
constexpr std::string_view kBadColour = "Use valid profile hex colours.";
constexpr std::string_view kBadFrameOrBio = "Invalid frame or bio.";
constexpr std::string_view kBadBanner = "Banners must be Matrix media.";

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Missing and null are treated alike: accepted for nameColour, refused for the two banner colours.
bool colour_at(const json::object& record, std::string_view key, bool null_allowed) {
  const json::value* value = record.if_contains(key);
  if (value == nullptr || value->is_null()) return null_allowed;
  return value->is_string() && is_profile_colour(value->get_string());
}

// Only the exact integer 1: 1.0 and "1" are other values.
bool is_version_one(const json::value* version) {
  if (version == nullptr) return false;
  if (version->is_int64()) return version->get_int64() == 1;
  // Boost.JSON parses 1 as a signed number; the unsigned case comes from values built in code.
  if (version->is_uint64()) return version->get_uint64() == 1;
  return false;
}

}  // namespace

bool is_profile_colour(std::string_view text) {
  // The length is tested first, so front is not called on empty text. #12ab9f passes, #abc with
  // its 4 characters does not.
  if ((text.size() != 7 && text.size() != 9) || text.front() != '#') return false;
  return std::all_of(text.begin() + 1, text.end(), is_hex_digit);
}

base::Status validate_profile_cosmetics(const json::value& value) {
  const json::object* record = value.if_object();
  if (record == nullptr) return base::fail(std::string(kUnsupported));
  if (!is_version_one(record->if_contains("version"))) return base::fail(std::string(kUnsupported));
  // The whole record counts, unknown fields included.
  if (base::write_compact(value).size() > kCosmeticsTextLimit) return base::fail(std::string(kUnsupported));
  if (!colour_at(*record, "nameColour", true) || !colour_at(*record, "bannerStart", false) ||
      !colour_at(*record, "bannerEnd", false))
    return base::fail(std::string(kBadColour));
  static constexpr std::array<std::string_view, 3> kFrames{"none", "ring", "double"};
  const json::value* frame = record->if_contains("frame");
  if (frame == nullptr || !frame->is_string() ||
      std::find(kFrames.begin(), kFrames.end(), std::string_view(frame->get_string())) == kFrames.end())
    return base::fail(std::string(kBadFrameOrBio));
  const json::value* bio = record->if_contains("bio");
  // Scalar values are counted, not bytes: 280 characters of four bytes each pass at 1120 bytes.
  if (bio == nullptr || !bio->is_string() || base::count_scalar_values(bio->get_string()) > kBioLimit)
    return base::fail(std::string(kBadFrameOrBio));
  const json::value* banner = record->if_contains("bannerMxcUri");
  if (banner != nullptr && banner->is_string() && !base::parse_mxc_uri(banner->get_string()))
    return base::fail(std::string(kBadBanner));
  return base::ok();
}

base::Result<json::value> normalize_profile_cosmetics(const json::value& value) {
  if (value.is_null()) return json::value(nullptr);
  const json::object* stored = value.if_object();
  if (stored == nullptr) return base::fail("Unsupported profile cosmetics");
  json::object record{{"version", 1},           {"nameColour", nullptr}, {"bannerStart", "#5865f2"},
                      {"bannerEnd", "#9b59d0"}, {"frame", "none"},       {"bio", ""},
                      {"bannerMxcUri", nullptr}};
  // A stored null also replaces its default, so a null bannerStart fails the colour check, while a
  // record without one gets #5865f2. Unknown fields are carried along.
  for (const auto& [key, field] : *stored) record[key] = field;
  json::value completed(std::move(record));
  if (auto valid = validate_profile_cosmetics(completed); !valid) return valid.failure();
  return completed;
}

}  // namespace tovan::bridge
