// The profile cosmetics record: completing a stored value for reading and checking a value
// before it is written, each check's message and their order.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "bridge/expressions/cosmetics_record.h"

namespace json = boost::json;
using namespace tovan;
using namespace tovan::bridge;

namespace {

// Checks how a profile cosmetics record is judged and completed. validate_profile_cosmetics takes
// a record as it is and reports one message when it fails. normalize_profile_cosmetics first fills
// absent keys with defaults, then validates the result, and lets a null through unchanged. Most
// cases are a default record with a few changes, and the helpers validated and normalized turn
// each outcome into text, so that one table can hold successes and errors alike.
constexpr std::string_view kUnsupported = "Unsupported profile cosmetics.";
constexpr std::string_view kColour = "Use valid profile hex colours.";
constexpr std::string_view kFrameOrBio = "Invalid frame or bio.";
constexpr std::string_view kBanner = "Banners must be Matrix media.";

// Must match the defaults that normalisation fills in, since the empty object case compares
// against it. A changed default has to be changed here too.
json::object defaults() {
  return json::object{{"version", 1},           {"nameColour", nullptr}, {"bannerStart", "#5865f2"},
                      {"bannerEnd", "#9b59d0"}, {"frame", "none"},       {"bio", ""},
                      {"bannerMxcUri", nullptr}};
}

// Can set or add keys but not remove them; the cases with a missing key therefore erase it from a
// copy of the defaults.
json::object with(std::initializer_list<std::pair<std::string_view, json::value>> changes) {
  json::object record = defaults();
  for (const auto& [key, value] : changes) record[key] = value;
  return record;
}

std::string validated(const json::value& value) {
  auto outcome = validate_profile_cosmetics(value);
  return outcome ? "<valid>" : outcome.error();
}

std::string normalized(const json::value& value) {
  auto outcome = normalize_profile_cosmetics(value);
  return outcome ? base::write_compact(*outcome) : "<error> " + outcome.error();
}

// A record whose compact text is exactly `bytes` long, padded in an extra key.
json::object of_size(std::size_t bytes) {
  json::object record = defaults();
  // The empty padding goes in before measuring, so the measured size already includes the key, its
  // quotes and the comma. Each 'p' then adds exactly one byte. `bytes` must not be below that
  // measured size, or the unsigned subtraction wraps around.
  record["padding"] = "";
  const std::size_t base_size = base::write_compact(record).size();
  record["padding"] = std::string(bytes - base_size, 'p');
  EXPECT_EQ(base::write_compact(record).size(), bytes);
  return record;
}

}  // namespace

TEST(CosmeticsRecord, ValidationChecksInOrderAndGivesTheFirstMessage) {
  // 280 characters of four bytes each make 1120 bytes. The case passes while 281 plain letters
  // fail, so the limit counts characters and not bytes.
  std::string four_byte_bio;
  for (int i = 0; i < 280; ++i) four_byte_bio += "\xf0\x9f\x98\x80";
  json::object no_bio = defaults();
  no_bio.erase("bio");
  json::object no_version = defaults();
  no_version.erase("version");
  json::object no_name_colour = defaults();
  no_name_colour.erase("nameColour");
  json::object no_banner = defaults();
  no_banner.erase("bannerMxcUri");
  json::object too_large_and_wrong = of_size(8193);
  // Going from "none" to "square" adds two bytes, so the record has 8195 and is still too large.
  // With two faults at once, the message shows that the size is checked before the frame.
  too_large_and_wrong["frame"] = "square";
  struct Case { std::string name; json::value value; std::string_view outcome; };
  // A version must be the integer 1: 1.0, true and "1" are refused. Colours need a hash and six or
  // eight hex digits, so "#abcdef0" with seven falls between the two. "abcdef0" has the right
  // length of seven characters but no hash. The name colour may be null or absent, while a null
  // banner start is an error.
  for (const auto& [name, value, outcome] : std::vector<Case>{
           {"defaults", defaults(), "<valid>"},
           {"array", json::array{}, kUnsupported},
           {"null", nullptr, kUnsupported},
           {"no version", no_version, kUnsupported},
           {"version 2", with({{"version", 2}}), kUnsupported},
           {"version text", with({{"version", "1"}}), kUnsupported},
           {"version 1.0", with({{"version", 1.0}}), kUnsupported},
           {"version true", with({{"version", true}}), kUnsupported},
           {"8192 bytes", of_size(8192), "<valid>"},
           {"8193 bytes", of_size(8193), kUnsupported},
           {"8193 bytes before the frame", too_large_and_wrong, kUnsupported},
           {"upper colour", with({{"nameColour", "#ABCDEF"}}), "<valid>"},
           {"alpha colour", with({{"bannerStart", "#abcdef80"}}), "<valid>"},
           {"short colour", with({{"nameColour", "#abc"}}), kColour},
           {"not hex", with({{"bannerEnd", "#abcdeg"}}), kColour},
           {"eight bytes", with({{"bannerStart", "#abcdef0"}}), kColour},
           {"no hash", with({{"bannerStart", "abcdef0"}}), kColour},
           {"css injection", with({{"nameColour", "red;x"}}), kColour},
           {"non-ASCII", with({{"nameColour", "#abcde\xc3\xa9"}}), kColour},
           {"name colour absent", no_name_colour, "<valid>"},
           {"banner start null", with({{"bannerStart", nullptr}}), kColour},
           {"frame ring", with({{"frame", "ring"}}), "<valid>"},
           {"frame double", with({{"frame", "double"}}), "<valid>"},
           {"frame Ring", with({{"frame", "Ring"}}), kFrameOrBio},
           {"frame null", with({{"frame", nullptr}}), kFrameOrBio},
           {"bio 280 four-byte", with({{"bio", json::value(four_byte_bio)}}), "<valid>"},
           {"bio 281", with({{"bio", json::value(std::string(281, 'a'))}}), kFrameOrBio},
           {"no bio", no_bio, kFrameOrBio},
           {"banner web", with({{"bannerMxcUri", "https://example.org/banner.png"}}), kBanner},
           {"banner bad server", with({{"bannerMxcUri", "mxc://bad server/x"}}), kBanner},
           {"banner mxc", with({{"bannerMxcUri", "mxc://example.org/abc_D-1"}}), "<valid>"},
           {"banner number", with({{"bannerMxcUri", 5}}), "<valid>"},
           {"banner absent", no_banner, "<valid>"},
           {"version 2 and frame", with({{"version", 2}, {"frame", "square"}}), kUnsupported},
       }) {
    EXPECT_EQ(validated(value), outcome) << name;
  }
}

TEST(CosmeticsRecord, NormalisationFillsTheDefaultsKeepsExtraKeysAndValidates) {
  json::object with_extra = defaults();
  with_extra["io.example.level"] = 7;
  json::object partial{{"version", 1}, {"frame", "ring"}, {"bio", "hi"}};
  // The stored frame and bio win and the other keys come from the defaults.
  json::object partial_completed = with({{"frame", "ring"}, {"bio", "hi"}});
  struct Case { std::string name; json::value stored; std::string outcome; };
  // The full stop tells who refused. A value that is neither an object nor null is turned away by
  // normalisation itself, without one, while messages that end in one come from validation after
  // the defaults are filled in. So an object with only a bad frame gets version 1 first, passes
  // that check and fails on the frame.
  for (const auto& [name, stored, outcome] : std::vector<Case>{
           {"empty object", json::object{}, base::write_compact(defaults())},
           {"extra key", json::object{{"version", 1}, {"io.example.level", 7}}, base::write_compact(with_extra)},
           {"partial", partial, base::write_compact(partial_completed)},
           {"null", nullptr, "null"},
           {"string", "text", "<error> Unsupported profile cosmetics"},
           {"number", 3, "<error> Unsupported profile cosmetics"},
           {"boolean", true, "<error> Unsupported profile cosmetics"},
           {"array", json::array{1}, "<error> Unsupported profile cosmetics"},
           {"version 2", json::object{{"version", 2}}, "<error> Unsupported profile cosmetics."},
           // A stored null replaces the default rather than taking it.
           {"null banner start", json::object{{"bannerStart", nullptr}}, "<error> Use valid profile hex colours."},
           {"bad frame", json::object{{"frame", "square"}}, "<error> Invalid frame or bio."},
       }) {
    EXPECT_EQ(normalized(stored), outcome) << name;
  }
}
