/*
 * Checks the decisions made about an offered update: whether its version is newer, and whether its
 * package address, size and agreement are acceptable. Each table varies one input of
 * `check_update_manifest` or `is_newer_update` and holds the others at valid values, so an
 * expected error has a single cause. `manifest` pastes raw JSON fragments together, which lets a
 * row choose the JSON type of a field as well as its value. Nothing is downloaded and no state is
 * kept between tests.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>

#include "core/update_manifest.h"

namespace tovan::core {
namespace {

// The host and the channel appear again in `kPlace` and in the addresses of the tables, so they
// have to change together.
const UpdateServer kServer{"updates.tovanchat.test", "stable"};
const std::string kPlace = "Update package must come directly from updates.tovanchat.test/updates/stable for this version";

// The arguments are inserted unquoted: `5000` becomes an integer, `"5000"` with its quotes a text
// and `5e3` a floating-point number. Text that is not valid JSON makes `parse` throw.
boost::json::value manifest(std::string_view size, std::string_view agreement_version, std::string_view text) {
  return boost::json::parse(R"({"version":"0.1.1","artifactSizes":{"linux-x86_64":)" + std::string(size) +
                            R"(},"agreement":{"version":)" + std::string(agreement_version) + ",\"text\":" +
                            std::string(text) + "}}");
}

// The count leaves out the two quotes, and "a" needs no escaping, so the parsed text has exactly
// `bytes` bytes.
std::string quoted(std::size_t bytes) { return "\"" + std::string(bytes, 'a') + "\""; }

TEST(UpdateManifest, PackageMustComeFromTheVersionsOwnFolder) {
  const auto good = manifest("5000", "1", "\"Agreement\"");
  struct Case {
    std::string url;
    bool accepted;
    // Rows that give only two values expect this normalised address.
    std::string written = "https://updates.tovanchat.test/updates/stable/0.1.1/tovan-chat.tar.gz";  // when accepted
  };
  // The address is normalised before it is compared: port 443 is dropped, the host becomes lower
  // case, backslashes turn into slashes, and outer white space and inner tabs vanish.
  // `0.1.1/../0.1.0/` therefore resolves to the folder of 0.1.0 and is refused. The host has to
  // match as a whole, not just at its start, and a file must follow the version folder, though
  // deeper folders are allowed. A space in the path is refused both as `%20` and as a plain
  // character.
  for (const auto& c : std::initializer_list<Case>{
           {"https://updates.tovanchat.test/updates/stable/0.1.1/tovan-chat.tar.gz", true},
           {"https://updates.tovanchat.test:443/updates/stable/0.1.1/tovan-chat.tar.gz", true},
           {"https://UPDATES.tovanchat.test/updates/stable/0.1.1/a/b.tar.gz", true,
            "https://updates.tovanchat.test/updates/stable/0.1.1/a/b.tar.gz"},
           {"https:\\\\updates.tovanchat.test\\updates\\stable\\0.1.1\\tovan-chat.tar.gz", true},
           {" https://updates.tovanchat.test/updates/stable/0.1.1/tovan-\tchat.tar.gz\n", true},
           {"http://updates.tovanchat.test/updates/stable/0.1.1/tovan-chat.tar.gz", false},
           {"https://updates.tovanchat.test:8443/updates/stable/0.1.1/tovan-chat.tar.gz", false},
           {"https://updates.tovanchat.test/updates/stable/0.1.1/tovan-chat.tar.gz?x=1", false},
           {"https://updates.tovanchat.test/updates/stable/0.1.1/tovan-chat.tar.gz#top", false},
           {"https://user@updates.tovanchat.test/updates/stable/0.1.1/tovan-chat.tar.gz", false},
           {"https://:pw@updates.tovanchat.test/updates/stable/0.1.1/tovan-chat.tar.gz", false},
           {"https://mirror.example.org/updates/stable/0.1.1/tovan-chat.tar.gz", false},
           {"https://updates.tovanchat.test.evil.test/updates/stable/0.1.1/tovan-chat.tar.gz", false},
           {"https://updates.tovanchat.test/updates/beta/0.1.1/tovan-chat.tar.gz", false},
           {"https://updates.tovanchat.test/updates/stable/0.1.0/tovan-chat.tar.gz", false},
           {"https://updates.tovanchat.test/updates/stable/0.1.1", false},
           {"https://updates.tovanchat.test/updates/stable/0.1.1/../0.1.0/tovan-chat.tar.gz", false},
           {"https://updates.tovanchat.test/updates/stable/0.1.1/tovan%20chat.tar.gz", false},
           {"https://updates.tovanchat.test/updates/stable/0.1.1/tovan chat.tar.gz", false},
           {"not a url", false},
       }) {
    auto result = check_update_manifest(kServer, c.url, "0.1.1", good);
    if (c.accepted) {
      ASSERT_TRUE(result.ok()) << c.url << ": " << result.error();
      // The result carries the normalised address, not the text that was passed in.
      EXPECT_EQ(result.value().package_url, c.written) << c.url;
    } else {
      ASSERT_FALSE(result.ok()) << c.url;
      EXPECT_EQ(result.error(), kPlace) << c.url;
    }
  }
}

TEST(UpdateManifest, SizeAndAgreementRules) {
  const std::string url = "https://updates.tovanchat.test/updates/stable/0.1.1/tovan-chat.tar.gz";
  struct Case {
    boost::json::value manifest;
    std::string error;  // empty: accepted
  };
  // The size may run from 1 to 134217728 bytes (128 × 1024 × 1024), the agreement from 1 to 65536
  // bytes. An integer of zero or more outside the range is "outside the supported limit"; a
  // negative, fractional, exponent or text value counts as missing, even `5000.0`. A size listed
  // for another target does not stand in for `linux-x86_64`. The agreement version has to be an
  // integer above zero.
  for (const auto& c : std::initializer_list<Case>{
           {manifest("1", "1", quoted(1)), ""},
           {manifest("134217728", "1", quoted(65536)), ""},
           {manifest("0", "1", quoted(1)), "Update package size is outside the supported limit"},
           {manifest("134217729", "1", quoted(1)), "Update package size is outside the supported limit"},
           {manifest("\"5000\"", "1", quoted(1)), "Update package size is missing"},
           {manifest("5000.0", "1", quoted(1)), "Update package size is missing"},
           {manifest("5e3", "1", quoted(1)), "Update package size is missing"},
           {manifest("-5", "1", quoted(1)), "Update package size is missing"},
           {boost::json::parse(R"({"artifactSizes":{"windows-x86_64":5000},"agreement":{"version":1,"text":"a"}})"),
            "Update package size is missing"},
           {manifest("5000", "0", quoted(1)), "Update agreement version missing"},
           {manifest("5000", "1.0", quoted(1)), "Update agreement version missing"},
           {manifest("5000", "\"1\"", quoted(1)), "Update agreement version missing"},
           {boost::json::parse(R"({"artifactSizes":{"linux-x86_64":5000},"agreement":{"text":"a"}})"),
            "Update agreement version missing"},
           {manifest("5000", "1", quoted(0)), "Update agreement missing or too large"},
           {manifest("5000", "1", quoted(65537)), "Update agreement missing or too large"},
           {manifest("5000", "1", "7"), "Update agreement missing or too large"},
           {boost::json::parse(R"({"artifactSizes":{"linux-x86_64":5000},"agreement":{"version":2}})"),
            "Update agreement missing or too large"},
       }) {
    auto result = check_update_manifest(kServer, url, "0.1.1", c.manifest);
    // Cut to 120 characters, because the rows with long agreements would otherwise fill the
    // failure message with some 65,000 letters.
    const auto shown = boost::json::serialize(c.manifest).substr(0, 120);
    if (c.error.empty()) {
      ASSERT_TRUE(result.ok()) << shown << ": " << result.error();
      // Boost.JSON parses a number of this size as a signed integer, so `to_number` does the
      // conversion to unsigned where a direct `as_uint64` would throw.
      EXPECT_EQ(result.value().size, c.manifest.at("artifactSizes").at("linux-x86_64").to_number<std::uint64_t>());
      EXPECT_EQ(result.value().agreement, c.manifest.at("agreement").at("text").as_string());
    } else {
      ASSERT_FALSE(result.ok()) << shown;
      EXPECT_EQ(result.error(), c.error) << shown;
    }
  }
  // The accepted rows above all have agreement version 1; a 3 shows that the number is taken from
  // the manifest.
  auto terms = check_update_manifest(kServer, url, "0.1.1", manifest("5000", "3", "\"Terms\""));
  ASSERT_TRUE(terms.ok());
  EXPECT_EQ(terms.value().agreement_version, 3u);
}

TEST(UpdateVersion, OnlyAStrictlyNewerWellFormedVersionIsAnUpdate) {
  struct Case {
    std::string offered;
    // Three outcomes are kept apart: newer, valid but not newer, and not a version at all, which
    // is an error and not a plain "no".
    std::optional<bool> newer;  // none: invalid
  };
  // A version is exactly three numbers joined by dots, with no sign, space, suffix or leading
  // zero. The equal version 0.1.0 is valid but not newer. The twenty nines exceed what 64 bits can
  // hold and are refused instead of wrapping round to a smaller number.
  for (const auto& c : std::initializer_list<Case>{
           {"0.0.9", false},
           {"0.1.0", false},
           {"0.1.1", true},
           {"0.2.0", true},
           {"1.0.0", true},
           {"0.1.10", true},
           {"0.1.1-rc1", std::nullopt},
           {"01.1.1", std::nullopt},
           {"0.1", std::nullopt},
           {"0.1.1.0", std::nullopt},
           {"0..1", std::nullopt},
           {"", std::nullopt},
           {"+1.1.1", std::nullopt},
           {" 0.1.1", std::nullopt},
           {"99999999999999999999.0.0", std::nullopt},
       }) {
    auto result = is_newer_update(c.offered, "0.1.0");
    if (c.newer) {
      ASSERT_TRUE(result.ok()) << c.offered << ": " << result.error();
      EXPECT_EQ(result.value(), *c.newer) << c.offered;
    } else {
      ASSERT_FALSE(result.ok()) << c.offered;
      EXPECT_EQ(result.error(), "Update version is invalid") << c.offered;
    }
  }
}

}  // namespace
}  // namespace tovan::core
