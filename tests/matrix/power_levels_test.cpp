// The typed m.room.power_levels content: the Matrix defaults, what the reader refuses (hostile
// rooms send floats, strings and malformed user maps), and a writer that leaves defaults out.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "base/json.h"
#include "matrix/power_levels.h"

namespace tovan::matrix {
namespace {

namespace json = boost::json;

// Reads the content and writes it back, or gives the error behind an "error: " prefix, so a table
// can hold both outcomes as plain text. The argument must be well-formed JSON, because json::parse
// throws before the reader is reached.
std::string read_text(std::string_view content) {
  auto read = read_power_levels(json::parse(content));
  return read ? base::write_compact(write_power_levels(*read)) : "error: " + read.error();
}

// Only "users" is given, so every other value checked here has to come from a default, including
// the room notification level, whose enclosing "notifications" map is absent too.
TEST(PowerLevelsContent, MissingKeysTakeTheMatrixDefaults) {
  auto levels = read_power_levels(json::parse(R"({"users":{"@a:x.org":100}})"));
  ASSERT_TRUE(levels) << levels.error();
  EXPECT_EQ(levels->ban, 50);
  EXPECT_EQ(levels->kick, 50);
  EXPECT_EQ(levels->redact, 50);
  EXPECT_EQ(levels->state_default, 50);
  EXPECT_EQ(levels->invite, 0);
  EXPECT_EQ(levels->events_default, 0);
  EXPECT_EQ(levels->users_default, 0);
  EXPECT_EQ(levels->notifications_room, 50);
  EXPECT_TRUE(levels->events.empty());
  EXPECT_EQ(levels->users.at("@a:x.org"), 100);
}

// Covers wrong types at the top level, in a plain key and inside each nested map, then user ids
// that lack the sigil or the colon. The last row uses 49 because the writer would leave out a ban
// of 50, and "{}" would not show that the key was read.
TEST(PowerLevelsContent, ReaderRefusesWhatIsNotALevelOrAUserMap) {
  struct Case { std::string_view content, text; };
  for (auto [content, text] : std::initializer_list<Case>{
           {R"({"ban":50.0})", "error: invalid type: floating point `50.0`, expected i64"},
           {R"({"kick":"50"})", "error: invalid type: string \"50\", expected i64"},
           {R"({"users":{"@a:x.org":"100"}})", "error: invalid type: string \"100\", expected i64"},
           {R"({"events":{"m.room.name":[]}})", "error: invalid type: sequence, expected i64"},
           {R"({"users":["@a:x.org"]})", "error: invalid type: sequence, expected a map"},
           {R"({"users":{"alice":100}})", "error: leading sigil is incorrect or missing"},
           {R"({"users":{"@alice":100}})", "error: required colon is missing"},
           {R"({"notifications":{"room":true}})", "error: invalid type: boolean `true`, expected i64"},
           {R"({"notifications":1})", "error: invalid type: integer `1`, expected a map"},
           {"null", "error: invalid type: null, expected a map"},
           {R"("levels")", "error: invalid type: string \"levels\", expected a map"},
           // Keys the type does not hold are not read, whatever they carry.
           {R"({"historical":1.5,"ban":49})", R"({"ban":49})"},
       }) {
    EXPECT_EQ(read_text(content), text) << content;
  }
}

// A level equal to its default disappears, but entries in "users" stay. With "users_default" at
// -1, dropping the entry for "@b:x.org" would turn its 0 into -1.
TEST(PowerLevelsContent, WriterLeavesDefaultsOut) {
  struct Case { std::string_view content, written; };
  for (auto [content, written] : std::initializer_list<Case>{
           {"{}", "{}"},
           {R"({"ban":50,"kick":50,"redact":50,"state_default":50,"invite":0,"events_default":0,)"
            R"("users_default":0,"events":{},"users":{},"notifications":{"room":50}})",
            "{}"},
           {R"({"users":{"@b:x.org":0,"@a:x.org":100},"users_default":-1})",
            R"({"users":{"@a:x.org":100,"@b:x.org":0},"users_default":-1})"},
           {R"({"ban":100,"events":{"m.room.name":100},"invite":50,"kick":60,"redact":0,"state_default":75,)"
            R"("events_default":10,"notifications":{"room":20}})",
            R"({"ban":100,"events":{"m.room.name":100},"events_default":10,"invite":50,"kick":60,)"
            R"("notifications":{"room":20},"redact":0,"state_default":75})"},
       }) {
    // The comparison is on text, so key order counts too: the output is sorted by key, whatever
    // order the input had.
    EXPECT_EQ(read_text(content), written) << content;
  }
}

}  // namespace
}  // namespace tovan::matrix
