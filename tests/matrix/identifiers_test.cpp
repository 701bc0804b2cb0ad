/*
 * Checks the parsers of Matrix identifiers against tables of texts, each with the outcome it must
 * have. A helper turns a parse result into one string, either a fixed word for success or the
 * error text, so a single column can say both that a text is refused and for which reason. That
 * makes the order of the checks testable: a text with two faults must report the one that is
 * judged first. Server names have a plain yes-or-no table of their own, and the identifier tables
 * reuse a few of its cases to show that the server part is held to the same grammar. Separate
 * checks cover how accepted texts are split into localpart and server name.
 */
#include "matrix/identifiers.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace tovan::matrix {
namespace {

using namespace std::string_literals;

// Stands for success in the expected column, so it must differ from each of the error texts below.
constexpr const char* kAccepted = "accepted";

// Works for any of the identifier types, because it looks only at success or the error and never
// at the parsed value.
template <typename T>
std::string outcome(const base::Result<T>& result) {
  return result ? std::string(kAccepted) : result.error();
}

// The expected errors are taken from the library's constants, so rewording a message leaves the
// tables valid, while reporting the wrong reason still fails.
const std::string kSigil(kLeadingSigilText);
const std::string kColon(kColonMissingText);
const std::string kServer(kInvalidServerNameText);
const std::string kCharacters(kInvalidCharactersText);

// The limits are tested from both sides: 255 characters pass and 256 do not, port 65535 passes and
// 65536 does not. An IPv6 address needs its brackets, since without them its colons cannot be told
// from the one before a port.
TEST(ServerName, FollowsTheHostNameIpAndPortGrammar) {
  struct Case { std::string text; bool valid; };
  // The s suffix keeps the NUL inside the text. Without it "exa\0mple.org" would end at the NUL
  // and be tested as "exa", a well-formed host name.
  for (const auto& [text, valid] : std::initializer_list<Case>{
         {"matrix.org", true},
         {"matrix.org:8888", true},
         {"1.2.3.4", true},
         {"1.2.3.4:1234", true},
         {"[1234:5678::abcd]", true},
         {"[1234:5678::abcd]:5678", true},
         {"[::1]", true},
         {"[::ffff:1.2.3.4]:443", true},
         {"localhost", true},
         {"MATRIX.org", true},
         {"my-server.example", true},
         {"example.org:0", true},
         {"example.org:65535", true},
         {std::string(255, 'a'), true},
         {"", false},
         {":8448", false},
         {"example.org:", false},
         {"example.org:65536", false},
         {"example.org:123456", false},
         {"example.org:80a", false},
         {"example.org:-1", false},
         {"example.org:80:90", false},
         {"exa_mple.org", false},
         {"example.org ", false},
         {" example.org", false},
         {"example.org/path", false},
         {"user@example.org", false},
         {"bücher.example", false},
         {"exa\0mple.org"s, false},
         {std::string(256, 'a'), false},
         {"[::1", false},
         {"[]", false},
         {"[1]", false},
         {"[zz::1]", false},
         {"[1:2:3:4:5:6:7:8:9]", false},
         {"[fe80::1%eth0]", false},
         {"[::1]:", false},
         {"[::1]x", false},
         {"[::1]:99999", false},
         {"1234:5678::abcd", false},
       }) {
    EXPECT_EQ(is_valid_server_name(text), valid) << text;
  }
}

// The order is sigil, colon, server name, then the characters of the localpart.
// "@alice:bob:example.org" fails on the server name: the split at the first colon leaves
// "bob:example.org", whose port is not a number.
TEST(UserIdentifier, RefusesInTheDocumentedOrder) {
  struct Case { std::string text; std::string expected; };
  for (const auto& [text, expected] : std::initializer_list<Case>{
         {"@alice:example.org", kAccepted},
         {"@alice:example.org:8448", kAccepted},
         {"@alice:[::1]:8448", kAccepted},
         {"@alice:1.2.3.4", kAccepted},
         // Historical localparts: anything but NUL, the empty one included.
         {"@Alice Smith:example.org", kAccepted},
         {"@ünïcødé/+=*:example.org", kAccepted},
         {"@:example.org", kAccepted},
         {"@" + std::string(300, 'a') + ":example.org", kAccepted},
         {"", kSigil},
         {" @alice:example.org", kSigil},
         {"alice:example.org", kSigil},
         {"#alice:example.org", kSigil},
         {"@alice", kColon},
         {"@", kColon},
         {"@alice:", kServer},
         {"@alice:example.org ", kServer},
         {"@alice:exa mple.org", kServer},
         {"@alice:bob:example.org", kServer},
         {"@ali\0ce:example.org"s, kCharacters},
         // The server name is judged before the localpart.
         {"@ali\0ce:bad host"s, kServer},
         {"@alice:exa\0mple.org"s, kServer},
       }) {
    EXPECT_EQ(outcome(parse_user_id(text)), expected) << text;
  }
}

// The server name may hold colons of its own. Splitting at the last one would give the localpart
// "alice:example.org" and the server "8448".
TEST(UserIdentifier, SplitsAtTheFirstColon) {
  auto id = parse_user_id("@alice:example.org:8448");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->text(), "@alice:example.org:8448");
  EXPECT_EQ(id->localpart(), "alice");
  EXPECT_EQ(id->server_name(), "example.org:8448");
}

// What follows the sigil is opaque, so a missing or malformed server part is accepted, and so is
// "!" alone. A NUL is refused wherever it stands, even as the last character.
TEST(RoomIdentifier, ChecksOnlySigilAndNul) {
  struct Case { std::string text; std::string expected; };
  for (const auto& [text, expected] : std::initializer_list<Case>{
         {"!abc:example.org", kAccepted},
         {"!31hneApxJ_1o-63DmFrpeqnkFfWppnzWso1JvH3ogLM", kAccepted},
         {"!abc:not a server", kAccepted},
         {"!", kAccepted},
         {"!" + std::string(400, 'x'), kAccepted},
         {"", kSigil},
         {" !abc:example.org", kSigil},
         {"#alias:example.org", kSigil},
         {"abc", kSigil},
         {"!ab\0c:example.org"s, kCharacters},
         {"!abc:example.org\0"s, kCharacters},
       }) {
    EXPECT_EQ(outcome(parse_room_id(text)), expected) << text;
  }
}

// Without a colon, whatever follows the sigil is accepted, here even a NUL, unlike in the other
// identifiers. Once there is a colon, the rest must be a valid server name, so "$abc:" fails on an
// empty one.
TEST(EventIdentifier, ChecksTheServerPartOnlyWhenThereIsOne) {
  struct Case { std::string text; std::string expected; };
  for (const auto& [text, expected] : std::initializer_list<Case>{
         {"$acR1l0raoZnm60CBwAVgqbZqoO/mYU81xysh1u7XcJk", kAccepted},
         {"$abc", kAccepted},
         {"$", kAccepted},
         {"$abc:example.org", kAccepted},
         {"$abc:example.org:8448", kAccepted},
         {"$abc:[1234:5678::abcd]:5678", kAccepted},
         {"$a b\0c"s, kAccepted},
         {"$abc ", kAccepted},
         {"$" + std::string(400, 'x'), kAccepted},
         {"", kSigil},
         {"abc", kSigil},
         {" $abc", kSigil},
         {"abc:example.org", kSigil},
         {"!abc:example.org", kSigil},
         {"$abc:", kServer},
         {"$abc:example.org ", kServer},
         {"$abc:exa_mple.org", kServer},
         {"$abc:example.org:", kServer},
       }) {
    EXPECT_EQ(outcome(parse_event_id(text)), expected) << text;
  }
  EXPECT_EQ(parse_event_id("$abc:example.org")->server_name(), "example.org");
  // An event ID without a server part reports an empty server name, not an error.
  EXPECT_EQ(parse_event_id("$abc")->server_name(), "");
}

// Same order as for user IDs, and an empty localpart passes here too. The NUL case is well formed
// otherwise, so only the character check can refuse it.
TEST(RoomAliasIdentifier, RefusesInTheDocumentedOrder) {
  struct Case { std::string text; std::string expected; };
  for (const auto& [text, expected] : std::initializer_list<Case>{
         {"#room:example.org", kAccepted},
         {"#Räume & more:example.org:8448", kAccepted},
         {"#:example.org", kAccepted},
         {"", kSigil},
         {"room:example.org", kSigil},
         {"!room:example.org", kSigil},
         {"#room", kColon},
         {"#room:", kServer},
         {"#room:example.org/x", kServer},
         {"#ro\0om:example.org"s, kCharacters},
       }) {
    EXPECT_EQ(outcome(parse_room_alias(text)), expected) << text;
  }
  auto alias = parse_room_alias("#room:example.org");
  // Stops the test here on a failed parse, before the result is dereferenced.
  ASSERT_TRUE(alias);
  EXPECT_EQ(alias->localpart(), "room");
  EXPECT_EQ(alias->server_name(), "example.org");
}

// The first character picks the rules for the rest: "!abc" passes without a colon, as a room ID
// may, while "#room" is refused for lacking one.
TEST(RoomIdOrAliasIdentifier, TellsIdsFromAliasesBySigil) {
  struct Case { std::string text; std::string expected; bool alias; };
  for (const auto& [text, expected, alias] : std::initializer_list<Case>{
         {"!abc:example.org", kAccepted, false},
         {"!abc", kAccepted, false},
         {"#room:example.org", kAccepted, true},
         {"", kSigil, false},
         {"@alice:example.org", kSigil, false},
         {"room:example.org", kSigil, false},
         {"#room", kColon, false},
         {"#room:bad host", kServer, false},
         {"!a\0b"s, kCharacters, false},
       }) {
    auto parsed = parse_room_id_or_alias(text);
    EXPECT_EQ(outcome(parsed), expected) << text;
    // A refused text has no kind to ask for, so the alias column of those rows is not read.
    if (parsed) {
      EXPECT_EQ(parsed->is_alias(), alias) << text;
    }
  }
}

}  // namespace
}  // namespace tovan::matrix
