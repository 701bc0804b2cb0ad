/*
 * Checks UUID parsing and version 4 generation through their text forms. Accepted spellings must
 * all come out lowercase and hyphenated, and generated values must survive a round trip through
 * that same text.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <set>
#include <string>
#include <string_view>

namespace tovan::base {
namespace {

TEST(Uuid, ParsesTheUsualTextForms) {
  struct Case { std::string_view in, out; };
  // Braces and the urn prefix are accepted only around the hyphenated form. The entry ending in a
  // hyphen has the right length, 36, and four hyphens, so only their positions can rule it out.
  for (auto [in, out] : std::initializer_list<Case>{
           {"67e5504410b1426f9247bb680e5fe0c8", "67e55044-10b1-426f-9247-bb680e5fe0c8"},
           {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67e55044-10b1-426f-9247-bb680e5fe0c8"},
           {"67E55044-10B1-426F-9247-BB680E5FE0C8", "67e55044-10b1-426f-9247-bb680e5fe0c8"},
           {"{67e55044-10b1-426f-9247-bb680e5fe0c8}", "67e55044-10b1-426f-9247-bb680e5fe0c8"},
           {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", "67e55044-10b1-426f-9247-bb680e5fe0c8"},
           {"00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000"},
           {"", "Invalid UUID"},
           {"67e55044-10b1-426f-9247-bb680e5fe0c", "Invalid UUID"},
           {"67e55044-10b1-426f-9247-bb680e5fe0c8a", "Invalid UUID"},
           {"67e55044_10b1_426f_9247_bb680e5fe0c8", "Invalid UUID"},
           {"67e5504410b1-426f-9247-bb680e5fe0c8-", "Invalid UUID"},
           {"g7e55044-10b1-426f-9247-bb680e5fe0c8", "Invalid UUID"},
           {"{67e5504410b1426f9247bb680e5fe0c8}", "Invalid UUID"},
           {"(67e55044-10b1-426f-9247-bb680e5fe0c8)", "Invalid UUID"},
           {"urn:uuid:67e5504410b1426f9247bb680e5fe0c8", "Invalid UUID"},
           {" 67e55044-10b1-426f-9247-bb680e5fe0c8", "Invalid UUID"},
           {"../../etc/passwd", "Invalid UUID"},
       }) {
    auto parsed = parse_uuid(in);
    // Folds success and failure into one string, so a wrongly accepted input shows up as a UUID
    // where the error text was expected.
    EXPECT_EQ(parsed.ok() ? parsed->to_string() : parsed.error(), out) << in;
  }
  EXPECT_EQ(parse_uuid("67E55044-10B1-426F-9247-BB680E5FE0C8")->to_simple(),
            "67e5504410b1426f9247bb680e5fe0c8");
  EXPECT_TRUE(parse_uuid("00000000000000000000000000000000")->is_nil());
}

TEST(Uuid, CreatesRandomVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto uuid = create_uuid_v4();
    ASSERT_TRUE(uuid.ok());
    std::string text = uuid->to_string();
    // Offset 14 follows 8 + 1 + 4 + 1 characters and opens the third group, which holds the
    // version digit.
    EXPECT_EQ(text[14], '4') << text;
    // Offset 19 opens the fourth group; the variant's top bits are 10, leaving only 8, 9, a or b.
    EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos) << text;
    EXPECT_EQ(*parse_uuid(text), *uuid);
    seen.insert(text);
  }
  // The set drops repeats, so one duplicate would leave 99.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace tovan::base
