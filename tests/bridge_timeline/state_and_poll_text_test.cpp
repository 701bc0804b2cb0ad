/*
 * Checks the texts shown for state events and polls, and the short user name taken from a user id.
 * Raw event JSON goes in together with an event type and sender, and the resulting object is
 * compared field by field: the sentence to show, the old and new values, and the ids. The expected
 * old and new values are themselves JSON text parsed by js, which keeps a real null apart from a
 * string. The tests are plain tables without shared state, so each row stands alone.
 */
#include <gtest/gtest.h>

#include "bridge/event_json.h"
#include "bridge/timeline/poll_text.h"
#include "bridge/timeline/state_event_text.h"
#include "json_test_support.h"

namespace json = boost::json;
using namespace tovan::bridge;
using tovan::bridge::testing::js;

namespace {

std::string text_or_none(const std::optional<json::object>& content) {
  if (!content) return "<none>";
  return std::string(content->at("body").as_string());
}

}  // namespace

TEST(StateEventText, RoomSettingLines) {
  struct Case {
    std::string_view type, event, body, previous, next;
  };
  // A name is trimmed only to decide whether it is blank; the sentence and the new value keep its
  // spaces. The old value is read from unsigned.prev_content, so a prev_content at the top level
  // is ignored, and encryption gives no old value at all. An empty tombstone body stays empty,
  // while a non-string one becomes "Room upgraded". Values of the wrong type give null. The link
  // preview switch is reported as the string "true" or "false", and the string "true" in the event
  // does not count as disabled.
  for (const auto& c : std::initializer_list<Case>{
           {"m.room.name", R"({"content":{"name":"  Den  "}})", "Room renamed to   Den  ", "null", R"("  Den  ")"},
           {"m.room.name", R"({"content":{"name":"   "}})", "Room name removed", "null", R"("   ")"},
           {"m.room.name", R"({})", "Room name removed", "null", "null"},
           {"m.room.name", R"({"content":{"name":"B"},"unsigned":{"prev_content":{"name":"A"}}})", "Room renamed to B",
            R"("A")", R"("B")"},
           {"m.room.name", R"({"content":{"name":"B"},"prev_content":{"name":"A"}})", "Room renamed to B", "null",
            R"("B")"},
           {"m.room.topic", R"({"content":{"topic":""}})", "Room topic changed", "null", R"("")"},
           {"m.room.avatar", R"({"content":{"url":"mxc://a/b"}})", "Room avatar changed", "null", R"("mxc://a/b")"},
           {"m.room.tombstone", R"({"content":{"body":"","replacement_room":"!n"}})", "", "null", R"("!n")"},
           {"m.room.tombstone", R"({"content":{"body":5}})", "Room upgraded", "null", "null"},
           {"m.room.join_rules", R"({"content":{"join_rule":5}})", "Join rule is now changed", "null", "null"},
           {"m.room.join_rules", R"({"content":{"join_rule":"invite"}})", "Join rule is now invite", "null",
            R"("invite")"},
           {"m.room.encryption",
            R"({"content":{"algorithm":"m.megolm.v1.aes-sha2"},"unsigned":{"prev_content":{"algorithm":"x"}}})",
            "Encryption enabled", "null", R"("m.megolm.v1.aes-sha2")"},
           {"m.room.guest_access", R"({"content":{"guest_access":"can_join"}})", "Guest access is now can_join",
            "null", R"("can_join")"},
           {"m.room.guest_acess",
            R"({"content":{"guest_acess":"forbidden"},"unsigned":{"prev_content":{"guest_acess":"x","guest_access":"y"}}})",
            "Guest access is now forbidden", R"("y")", R"("forbidden")"},
           {"m.room.power_levels", R"({"content":{}})", "Room permissions changed", "null", "null"},
           {"m.room.pinned_events", R"({"content":{}})", "Pinned messages changed", "null", "null"},
           {"m.room.canonical_alias", R"({"content":{"alias":"#a:b"}})", "Room address changed", "null", R"("#a:b")"},
           {"m.room.history_visibility", R"({"content":{"history_visibility":"shared"}})",
            "History visibility is now shared", "null", R"("shared")"},
           {"org.matrix.room.preview_urls", R"({"content":{"disable":true},"unsigned":{"prev_content":{"disable":false}}})",
            "Link previews disabled", R"("false")", R"("true")"},
           {"org.matrix.room.preview_urls", R"({"content":{"disable":"true"}})", "Link previews enabled", "null",
            "null"},
       }) {
    auto content = state_event_text(js(c.event), c.type, "@s:x");
    // The checks below dereferences the content, so a row without one has to end the test here.
    ASSERT_TRUE(content) << c.type << " " << c.event;
    EXPECT_EQ(content->at("kind"), "roomState");
    EXPECT_EQ(content->at("body"), c.body) << c.event;
    EXPECT_EQ(content->at("previousValue"), js(c.previous)) << c.event;
    EXPECT_EQ(content->at("newValue"), js(c.next)) << c.event;
    // The type spelled guest_acess is reported under the usual spelling. Its new value comes from
    // the key with the odd spelling, but for the old value guest_access is preferred: the row
    // holds both "x" and "y" and expects "y".
    EXPECT_EQ(content->at("eventType"), c.type == "m.room.guest_acess" ? "m.room.guest_access" : c.type);
  }
}

TEST(StateEventText, UnknownTypesGiveNothing) {
  // Types must match exactly. A capital letter or a trailing space is enough to give nothing, even
  // though the content has a usable name.
  for (std::string_view type : {"m.room.create", "m.room.server_acl", "m.room.third_party_invite", "m.space.child",
                                "M.room.name", "m.room.name ", "m.call.invite"}) {
    EXPECT_EQ(text_or_none(state_event_text(js(R"({"content":{"name":"x"}})"), type, "@s:x")), "<none>") << type;
  }
}

TEST(StateEventText, MembershipLines) {
  struct Case {
    std::string_view event, body, membership, previous, user;
  };
  // Joining after an earlier join is a profile change, not a new arrival. It reads as a rename
  // only when there is a new, different display name; dropping the name or changing the avatar
  // gives "updated their profile". The rename line starts with the localpart, so "@al:x" becoming
  // "Al" reads "al is now known as Al". A blank display name falls back to the localpart. Leaving
  // after a ban reads as unbanned, but leaving after an invite is an ordinary departure.
  for (const auto& c : std::initializer_list<Case>{
           {R"({"state_key":"@al:x","content":{"membership":"join","displayname":"Alice"}})", "Alice joined the room",
            "join", "null", "@al:x"},
           {R"({"state_key":"@al:x","content":{"membership":"join","displayname":"Al"},"unsigned":{"prev_content":{"membership":"join","displayname":"Alice"}}})",
            "al is now known as Al", "join", R"("join")", "@al:x"},
           {R"({"state_key":"@al:x","content":{"membership":"join","displayname":"Alice","avatar_url":"mxc://a/n"},"unsigned":{"prev_content":{"membership":"join","displayname":"Alice"}}})",
            "Alice updated their profile", "join", R"("join")", "@al:x"},
           {R"({"state_key":"@al:x","content":{"membership":"join"},"unsigned":{"prev_content":{"membership":"join","displayname":"Alice"}}})",
            "al updated their profile", "join", R"("join")", "@al:x"},
           {R"({"state_key":"@al:x","content":{"membership":"join","displayname":"  "}})", "al joined the room", "join",
            "null", "@al:x"},
           {R"({"content":{"membership":"leave"}})", "s left the room", "leave", "null", "@s:x"},
           {R"({"state_key":"@b:x","content":{"membership":"leave"},"unsigned":{"prev_content":{"membership":"ban"}}})",
            "b was unbanned", "leave", R"("ban")", "@b:x"},
           {R"({"state_key":"@b:x","content":{"membership":"leave"},"unsigned":{"prev_content":{"membership":"invite"}}})",
            "b left the room", "leave", R"("invite")", "@b:x"},
           {R"({"state_key":"@b:x","content":{"membership":"ban"}})", "b was banned", "ban", "null", "@b:x"},
           {R"({"state_key":"@b:x","content":{"membership":"knock"}})", "b knocked", "knock", "null", "@b:x"},
           {R"({"state_key":"@b:x","content":{"membership":"invite"}})", "b was invited", "invite", "null", "@b:x"},
           {R"({"state_key":"@b:x","content":{"membership":"other"}})", "b membership changed", "other", "null", "@b:x"},
           {R"({"state_key":"@b:x","content":{}})", "b membership changed", "unknown", "null", "@b:x"},
       }) {
    auto content = state_event_text(js(c.event), "m.room.member", "@s:x");
    ASSERT_TRUE(content) << c.event;
    EXPECT_EQ(content->at("kind"), "member");
    EXPECT_EQ(content->at("body"), c.body) << c.event;
    // An unrecognised membership is passed through unchanged, here "other", and a missing one
    // becomes "unknown". Both share the same general sentence.
    EXPECT_EQ(content->at("membership"), c.membership) << c.event;
    EXPECT_EQ(content->at("previousMembership"), js(c.previous)) << c.event;
    // The user is the one in the state key, not the sender. Only the row without a state key falls
    // back to the sender, "@s:x".
    EXPECT_EQ(content->at("userId"), c.user) << c.event;
    EXPECT_EQ(content->at("eventType"), "m.room.member");
  }
}

TEST(PollQuestionText, ReadsFallbackTextThenQuestion) {
  struct Case {
    std::string_view event, text;
  };
  // Text placed directly in the content wins over the poll's question. An empty string there is
  // still an answer and does not lead to the default. In a list of texts, entries without a body
  // are skipped, so the HTML entry gives way to "Second". If no usable text is found, the result
  // is "Poll".
  for (const auto& c : std::initializer_list<Case>{
           {R"({"content":{"org.matrix.msc1767.text":"Fallback","org.matrix.msc3381.poll.start":{"question":{"org.matrix.msc1767.text":"Q"}}}})",
            "Fallback"},
           {R"({"content":{"org.matrix.msc3381.poll.start":{"question":{"org.matrix.msc1767.text":"Lunch?"}}}})",
            "Lunch?"},
           {R"({"content":{"m.poll":{"question":{"m.text":[{"mimetype":"text/html"},{"body":"Second"}]}}}})", "Second"},
           {R"({"content":{"org.matrix.msc1767.text":""}})", ""},
           {R"({"content":{"org.matrix.msc3381.poll.start":5,"m.poll":{"question":{"body":"Q"}}}})", "Poll"},
           {R"({})", "Poll"},
           {R"({"content":{"other":1}})", "Poll"},
           {R"({"content":{"m.poll":{"question":{"m.text":[1,null]}}}})", "Poll"},
           {R"({"content":{"body":"Plain"}})", "Plain"},
           {R"({"content":{"m.text":[{"body":"Stable"}],"m.poll":{"question":{"m.text":"Q"}}}})", "Stable"},
       }) {
    EXPECT_EQ(poll_question_text(js(c.event)), c.text) << c.event;
  }
}

TEST(EventJson, UserLocalpart) {
  struct Case {
    std::string_view id, localpart;
  };
  // Leading @ signs are dropped, both of them in "@@twice:x", and the rest is cut at the first
  // colon, so "plain:a:b" gives "plain". Without a colon the whole rest is kept. The result can be
  // empty, as for "@:x".
  for (const auto& c : std::initializer_list<Case>{
           {"@alice:example.org", "alice"}, {"@@twice:x", "twice"}, {"@nocolon", "nocolon"}, {"@:x", ""}, {"", ""},
           {"plain:a:b", "plain"}}) {
    EXPECT_EQ(user_localpart(c.id), c.localpart) << c.id;
  }
}
