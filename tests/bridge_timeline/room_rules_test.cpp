/*
 * Checks room-level decisions by calling the bridge functions directly with small literal inputs,
 * without a client or server. Each test walks a table whose rows hold the inputs and the expected
 * result, and usually streams the inputs into the failure message so that a broken row can be
 * found. The notification tests build their push rules with the helpers in the unnamed namespace,
 * while the other JSON inputs are written out in the rows. The tests share only constants and
 * helpers, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "bridge/rooms/presence.h"
#include "bridge/rooms/room_commands.h"
#include "bridge/rooms/room_summary.h"
#include "bridge/timeline/timeline_commands.h"
#include "json_test_support.h"

namespace json = boost::json;
using namespace tovan;
using namespace tovan::bridge;
using tovan::bridge::testing::js;
using Mode = matrix::NotificationMode;

namespace {

constexpr std::string_view kRoom = "!room:x";

// The three arguments are pasted in as raw JSON, so each must be a complete array. Three times
// "[]" gives {"global":{"override":[],"room":[],"underride":[]}}.
json::value rules(std::string_view overrides, std::string_view rooms, std::string_view underrides) {
  return js(std::string(R"({"global":{"override":)") + std::string(overrides) + R"(,"room":)" + std::string(rooms) +
            R"(,"underride":)" + std::string(underrides) + "}}");
}

std::string mode_text(std::optional<Mode> mode) {
  return mode ? std::string(notification_mode_text(*mode)) : "<none>";
}

// The pattern repeats the id in kRoom by hand. If only one of the two is changed, the override
// rows that rely on this default no longer match the room.
constexpr std::string_view kMatchRoom = R"([{"kind":"event_match","key":"room_id","pattern":"!room:x"}])";

// The rule id is the same for every rule built here, so a match on the room can only come from the
// conditions, which name this room unless a caller passes others.
std::string override_rule(bool enabled, std::string_view actions, std::string_view conditions = kMatchRoom) {
  return std::string(R"({"rule_id":"any","enabled":)") + (enabled ? "true" : "false") + R"(,"actions":)" +
         std::string(actions) + R"(,"conditions":)" + std::string(conditions) + "}";
}

}  // namespace

TEST(NotificationMode, RoomRulesDecideTheRoomsOwnMode) {
  struct Case {
    std::string overrides, rooms;
    std::string_view mode;
  };
  // An enabled override that matches the room mutes it unless its actions contain "notify". Such a
  // notifying rule is passed over and the search goes on, as the row with "notify" followed by
  // "dont_notify" shows by ending in mute. A room rule counts even when disabled: no actions give
  // mentions, "notify" gives all. The last row has both kinds, and there the muting override wins
  // over the notifying room rule.
  for (const auto& c : std::initializer_list<Case>{
           {"[]", "[]", "<none>"},
           {"[" + override_rule(true, "[]") + "]", "[]", "mute"},
           {"[" + override_rule(false, "[]") + "]", "[]", "<none>"},
           {"[" + override_rule(true, R"(["notify"])") + "]", "[]", "<none>"},
           {"[" + override_rule(true, R"(["notify"])") + "," + override_rule(true, R"(["dont_notify"])") + "]", "[]",
            "mute"},
           {"[" + override_rule(true, "[]", R"([{"kind":"event_match","key":"room_id","pattern":"!other:x"}])") + "]",
            "[]", "<none>"},
           {"[]", R"([{"rule_id":"!room:x","enabled":false,"actions":[]}])", "mentions"},
           {"[]", R"([{"rule_id":"!room:x","enabled":false,"actions":["notify",{"set_tweak":"sound"}]}])", "all"},
           {"[]", R"([{"rule_id":"!other:x","enabled":true,"actions":["notify"]}])", "<none>"},
           {"[" + override_rule(true, "[]") + "]", R"([{"rule_id":"!room:x","enabled":true,"actions":["notify"]}])",
            "mute"},
       }) {
    // The underride list stays empty because only the room's own mode is asked for here; the
    // default that underrides supply has its own test.
    EXPECT_EQ(mode_text(room_notification_mode(rules(c.overrides, c.rooms, "[]"), kRoom)), c.mode)
        << c.overrides << " " << c.rooms;
  }
  // Rules that are null instead of an object must read as no mode, not as an error.
  EXPECT_EQ(mode_text(room_notification_mode(json::value(nullptr), kRoom)), "<none>");
}

TEST(NotificationMode, DefaultComesFromTheUnderrideRuleForEncryptionAndKind) {
  // With every rule enabled and notifying, the rows that use this list expect all, whichever rule
  // the flags select.
  const std::string all_enabled = R"([
      {"rule_id":".m.rule.encrypted_room_one_to_one","enabled":true,"actions":["notify"]},
      {"rule_id":".m.rule.encrypted","enabled":true,"actions":["notify"]},
      {"rule_id":".m.rule.room_one_to_one","enabled":true,"actions":["notify"]},
      {"rule_id":".m.rule.message","enabled":true,"actions":["notify"]}])";
  struct Case {
    std::string underrides;
    bool encrypted, direct;
    std::string_view mode;
  };
  // The two flags select a single rule id, and no other rule stands in for it. An encrypted group
  // room with only .m.rule.message enabled therefore gives mentions, and a plain direct room
  // ignores the disabled encrypted rule beside its own. Unlike room rules, the selected rule must
  // be enabled as well as contain "notify". A missing rule also gives mentions.
  for (const auto& c : std::initializer_list<Case>{
           {all_enabled, true, true, "all"},
           {all_enabled, false, false, "all"},
           {R"([{"rule_id":".m.rule.encrypted_room_one_to_one","enabled":false,"actions":["notify"]}])", true, true,
            "mentions"},
           {R"([{"rule_id":".m.rule.encrypted_room_one_to_one","enabled":false,"actions":["notify"]},
                {"rule_id":".m.rule.room_one_to_one","enabled":true,"actions":["notify"]}])",
            false, true, "all"},
           {R"([{"rule_id":".m.rule.encrypted","enabled":true,"actions":[]}])", true, false, "mentions"},
           {R"([{"rule_id":".m.rule.encrypted","enabled":true,"actions":["dont_notify"]}])", true, false, "mentions"},
           {R"([{"rule_id":".m.rule.message","enabled":true,"actions":["notify"]}])", true, false, "mentions"},
           {"[]", false, false, "mentions"},
       }) {
    EXPECT_EQ(notification_mode_text(default_notification_mode(rules("[]", "[]", c.underrides), c.encrypted, c.direct)),
              c.mode)
        << c.underrides << c.encrypted << c.direct;
  }
}

TEST(RoomKind, DirectWhenMarkedOrUnnamedPairOfMembers) {
  struct Case {
    bool marked, name, alias;
    std::size_t listed;
    std::uint64_t joined, invited;
    bool direct;
  };
  // The last row adds 3 to this value. In 64 bits that sum wraps round to 2, so a plain addition
  // of joined and invited would mistake a huge room for a pair.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // A marked room is direct whatever else is known, even with a name and seven members. An
  // unmarked one needs no name, no alias, two listed members, and joined plus invited equal to
  // two, so 1 + 1 passes. The listed and counted numbers must agree: 0 listed with 2 joined, or 2
  // listed with 3 joined, is not direct.
  for (const auto& c : std::initializer_list<Case>{
           {true, true, true, 7, 7, 0, true},
           {false, true, false, 2, 2, 0, false},
           {false, false, true, 2, 2, 0, false},
           {false, false, false, 2, 2, 0, true},
           {false, false, false, 2, 1, 1, true},
           {false, false, false, 3, 3, 0, false},
           {false, false, false, 2, 3, 0, false},
           {false, false, false, 0, 2, 0, false},
           {false, false, false, 2, kMax, 3, false},
       }) {
    EXPECT_EQ(counts_as_direct(c.marked, c.name, c.alias, c.listed, c.joined, c.invited), c.direct)
        << c.marked << c.name << c.alias << c.listed << " " << c.joined << " " << c.invited;
  }
  std::vector<matrix::RoomMember> members{{"@me:x", "join", {}, {}}, {"@you:x", "invite", {}, {}},
                                          {"@them:x", "join", {}, {}}};
  // The counterpart is the first member in list order who is not the given user. Being only
  // invited is enough, so the invited member is picked ahead of the joined one after it.
  EXPECT_EQ(room_counterpart(members, "@me:x")->user_id, "@you:x");
  // An empty own id excludes nobody, so the first member is returned, here the user's own entry.
  EXPECT_EQ(room_counterpart(members, "")->user_id, "@me:x");
  // A list holding only the user has no counterpart, and the result is empty.
  EXPECT_FALSE(room_counterpart({members[0]}, "@me:x"));
}

TEST(RoomKind, NameFallsBackToAliasThenRoomId) {
  struct Case {
    base::Result<std::string> display;
    std::optional<std::string> alias;
    std::string_view name;
  };
  // A name that was looked up successfully is used as it is, even the "Empty Room" form, and it
  // wins over an alias. The alias and then the room id matter only when the lookup failed.
  const Case cases[] = {
      {std::string("Team"), std::string("#team:x"), "Team"},
      {std::string("Empty Room (was Bob)"), std::nullopt, "Empty Room (was Bob)"},
      {base::fail("store unavailable"), std::string("#team:x"), "#team:x"},
      {base::fail("store unavailable"), std::nullopt, "!room:x"},
  };
  for (const auto& c : cases) EXPECT_EQ(summary_room_name(c.display, c.alias, "!room:x"), c.name);
}

TEST(RoomKind, EncryptionFlagIsTrueOnlyForAKnownEncryptedRoom) {
  struct Case {
    base::Result<matrix::EncryptionState> state;
    bool shown;
  };
  // Both an unknown state and a failed lookup give false, so false does not prove that the room is
  // unencrypted.
  const Case cases[] = {
      {matrix::EncryptionState::encrypted, true},
      {matrix::EncryptionState::unencrypted, false},
      {matrix::EncryptionState::unknown, false},
      {base::fail("offline"), false},
  };
  for (const auto& c : cases) {
    // The page reads a boolean: never null, also while the state cannot be learned.
    EXPECT_EQ(json::value(encryption_flag(c.state)), json::value(c.shown)) << (c.state ? static_cast<int>(*c.state) : -1);
  }
}

TEST(Presence, LabelsFromContent) {
  struct Case {
    std::string_view content, label;
  };
  // The activity flag can only lower "online" to "unavailable", and only when it is the boolean
  // false; null and the string "false" are ignored. It never raises a state, so "unavailable" and
  // "offline" stay as they are with true. Labels match by exact case, and anything missing, of the
  // wrong type or not an object gives "unknown".
  for (const auto& c : std::initializer_list<Case>{
           {R"({"presence":"online"})", "online"},
           {R"({"presence":"online","currently_active":false})", "unavailable"},
           {R"({"presence":"online","currently_active":true})", "online"},
           {R"({"presence":"online","currently_active":null})", "online"},
           {R"({"presence":"online","currently_active":"false"})", "online"},
           {R"({"presence":"unavailable","currently_active":true})", "unavailable"},
           {R"({"presence":"offline","currently_active":true})", "offline"},
           {R"({"presence":"ONLINE"})", "unknown"},
           {R"({"presence":""})", "unknown"},
           {R"({"presence":5})", "unknown"},
           {R"({"presence":null})", "unknown"},
           {R"({})", "unknown"},
           {R"({"currently_active":true})", "unknown"},
           {"null", "unknown"},
           {R"("online")", "unknown"},
           {R"(["online"])", "unknown"},
       }) {
    EXPECT_EQ(presence_label(js(c.content)), c.label) << c.content;
  }
}

TEST(MetadataRoom, OwnerMarker) {
  struct Case {
    std::string_view event;
    bool accepted;
  };
  // The state key must be present and empty, and both the sender and the userId must equal the own
  // id with the same case. The version must be the integer 1: the parser reads 1.0 and 1e0 as
  // floating-point numbers, so they are refused although they are equal in value. Extra content
  // keys do no harm.
  for (const auto& c : std::initializer_list<Case>{
           {R"({"state_key":"","sender":"@me:x","content":{"userId":"@me:x","version":1}})", true},
           {R"({"state_key":"k","sender":"@me:x","content":{"userId":"@me:x","version":1}})", false},
           {R"({"sender":"@me:x","content":{"userId":"@me:x","version":1}})", false},
           {R"({"state_key":"","sender":"@other:x","content":{"userId":"@me:x","version":1}})", false},
           {R"({"state_key":"","sender":"@me:x","content":{"userId":"@other:x","version":1}})", false},
           {R"({"state_key":"","sender":"@me:x","content":{"userId":"@me:x","version":1.0}})", false},
           {R"({"state_key":"","sender":"@me:x","content":{"userId":"@me:x","version":"1"}})", false},
           {R"({"state_key":"","sender":"@me:x","content":{"userId":"@me:x","version":2}})", false},
           {R"({"state_key":"","sender":"@me:x","content":{"userId":"@me:x","version":1e0}})", false},
           {R"({"state_key":"","sender":"@me:x","content":{"userId":"@me:x","version":true}})", false},
           {R"({"state_key":"","sender":"@me:x","content":{"userId":"@Me:x","version":1}})", false},
           {R"({"state_key":"","sender":"@Me:x","content":{"userId":"@me:x","version":1}})", false},
           {R"({"state_key":"","sender":"@me:x","content":{"userId":"@me:x","version":1,"note":"kept","extra":[1]}})",
            true},
           {R"({"state_key":"","sender":"@me:x","content":"x"})", false},
           {"null", false},
       }) {
    EXPECT_EQ(parse_owner_marker(js(c.event), "@me:x"), c.accepted) << c.event;
  }
}

TEST(ReplyPreviewContent, KindsAndBodies) {
  struct Case {
    std::string_view event;
    bool undecryptable, redacted;
    std::string_view expected;
  };
  // Redaction is recognised from the flag or from redacted_because, each on its own, and hides a
  // body that is still in the event. The undecryptable flag likewise overrides a readable body. An
  // emote counts as text, and content that is not an object gives an empty text body instead of an
  // error.
  for (const auto& c : std::initializer_list<Case>{
           {R"({"type":"m.room.message","content":{"msgtype":"m.text","body":"hi"}})", false, true,
            R"({"kind":"redacted","body":"Message deleted"})"},
           {R"({"type":"m.room.message","content":{},"unsigned":{"redacted_because":{}}})", false, false,
            R"({"kind":"redacted","body":"Message deleted"})"},
           {R"({"type":"m.room.message","content":{"body":"x"}})", true, false,
            R"({"kind":"encrypted","body":"Encrypted message"})"},
           {R"({"type":"m.room.encrypted","content":{}})", false, false,
            R"({"kind":"encrypted","body":"Encrypted message"})"},
           {R"({"type":"m.poll.start","content":{"m.poll":{"question":{"m.text":"Q"}}}})", false, false,
            R"({"kind":"poll","body":"Q"})"},
           {R"({"type":"m.sticker","content":{"body":"cat"}})", false, false,
            R"({"kind":"media","mediaKind":"Image","isSticker":true,"body":"cat"})"},
           {R"({"type":"m.room.message","content":{"msgtype":"m.image","body":"p"}})", false, false,
            R"({"kind":"media","mediaKind":"Image","body":"p"})"},
           {R"({"type":"m.room.message","content":{"msgtype":"m.file","body":"f"}})", false, false,
            R"({"kind":"media","mediaKind":"File","body":"f"})"},
           {R"({"type":"m.room.message","content":{"msgtype":"m.emote","body":"waves"}})", false, false,
            R"({"kind":"text","body":"waves"})"},
           {R"({"type":"m.room.message","content":"x"})", false, false, R"({"kind":"text","body":""})"},
       }) {
    // Whole objects are compared, so an unexpected key fails too. That is how the image rows show
    // that isSticker is left out for ordinary pictures.
    EXPECT_EQ(json::value(build_reply_preview_content(js(c.event), c.undecryptable, c.redacted)), js(c.expected))
        << c.event;
  }
  std::string long_body(1500, 'a');
  std::string wide_body;
  // This letter takes two bytes in UTF-8, so the text has 1000 characters but 2000 bytes.
  for (int i = 0; i < 1000; ++i) wide_body += "é";
  auto cut = build_reply_preview_content(json::object{{"type", "m.room.message"}, {"content", {{"body", long_body}}}},
                                         false, false);
  // 1500 ASCII letters are cut to 1000; here bytes and characters are the same number.
  EXPECT_EQ(cut.at("body").as_string().size(), 1000u);
  auto wide = build_reply_preview_content(json::object{{"type", "m.room.message"}, {"content", {{"body", wide_body}}}},
                                          false, false);
  // The limit counts characters, not bytes. A cut at 1000 bytes would have left only 500 of these
  // letters.
  EXPECT_EQ(wide.at("body"), wide_body);
}
