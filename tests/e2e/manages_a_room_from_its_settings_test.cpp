// A room managed from its settings view, as it reaches the server: in a room of the user's own with the
// second user joined, a new name, an invitation to a third user, the second user made moderator, the
// notification mode as push rules, and leaving.

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "tests/e2e/program_session.h"

namespace tovan::test::e2e {
namespace {
namespace json = boost::json;
using namespace std::chrono_literals;

// Drives the settings view through the page and then checks each change from outside the program,
// with requests made directly to the server as one of the three users. The tests form one story
// and must run in the order they are declared: the first creates the room and opens the view, and
// later ones rely on the tab, the membership and the room name left behind. The room id and the
// third user are static because GoogleTest builds a fresh fixture object for each test.
class ManagesARoomFromItsSettings : public ProgramSession {
 protected:
  // `rest` is appended as it stands, so callers encode its variable segments themselves; only the
  // room id is encoded here.
  static std::string room_path(const std::string& rest = "") {
    return "/_matrix/client/v3/rooms/" + encode_path_segment(room_) + rest;
  }
  // The content of a state event of the room as the second user reads it (null when absent).
  static json::value friend_reads(const std::string& type, const std::string& key = "") {
    // An empty key leaves a trailing slash, as in `/state/m.room.name/`, which addresses the event
    // whose state key is empty.
    auto answer = client_request(server_, friend_, "GET",
                                 room_path("/state/" + encode_path_segment(type) + "/" + encode_path_segment(key)));
    // A failed request and a missing event both come back as null, so a polling caller simply
    // tries again.
    if (!answer || answer->status != 200) return nullptr;
    return json::parse(answer->body);
  }
  // Polls `check` for up to 20 s.
  static bool eventually(const std::function<bool()>& check) {
    // The limit counts only the sleeps, 100 × 200 ms; the time `check` spends on its own requests
    // comes on top.
    for (int i = 0; i < 100; ++i) {
      if (check()) return true;
      std::this_thread::sleep_for(200ms);
    }
    // One last look after the final sleep, so a change that lands during it still counts.
    return check();
  }
  // The name becomes an XPath literal, and XPath 1.0 has no escapes inside one, so it must be
  // plain text without quotes or backslashes.
  static void tab(const std::string& name) {
    page().click(page().find_xpath("//div[contains(@class, 'editor-tabs')]//button[normalize-space()=" + js_string(name) + "]"));
  }
  // Matches the whole label, and only while the button is enabled, so a button the view has
  // disabled is not clicked by mistake.
  static void press(const std::string& label) {
    page().click(page().find_xpath("//div[contains(@class, 'room-editor')]//button[normalize-space()=" + js_string(label) +
                                   " and not(@disabled)]"));
  }
  // The text must match exactly: "Muted saved" left from one change cannot satisfy the wait for
  // "All messages saved".
  static void wait_for_status(const std::string& text) {
    page().wait_until("the status " + text,
                      "const s = document.querySelector('.room-editor .settings-status');"
                      "return !!s && s.textContent === " + js_string(text) + ";",
                      30s);
  }
  // The user's own push rule of this kind for the room on the server, or null.
  static json::value own_rule(const std::string& kind) {
    // The room id doubles as the rule id for both kinds asked for here, "override" and "room".
    auto answer = client_request(server_, me_, "GET",
                                 "/_matrix/client/v3/pushrules/global/" + kind + "/" + encode_path_segment(room_));
    if (!answer || answer->status != 200) return nullptr;
    return json::parse(answer->body);
  }

  // Empty until the first test has created the room; `room_path` and the sync check depend on it.
  static inline std::string room_;
  static inline TestUser third_;
};

TEST_F(ManagesARoomFromItsSettings, SignInAndOpenTheSettingsOfANewRoom) {
  room_ = must(create_room(server_, me_,
                           json::object{{"name", "Settings corner"},
                                        {"preset", "private_chat"},
                                        {"invite", json::array{json::value(friend_.user_id)}}}),
               "the user's room");
  // The preset makes the room invite-only, so this join works because the creation request already
  // invited the second user.
  const base::Status joined = join_room(server_, friend_, room_);
  ASSERT_TRUE(joined) << "the second user joins: " << joined.error();
  third_ = must(register_user(server_, "third"), "a third user");
  sign_in();
  page().wait_until("the new room in the sidebar",
                    "return !!document.querySelector('.room-button[aria-label=\"Settings corner\"]');", 60s);
  open_room("Settings corner");
  page().click(page().find("button[aria-label=\"Room settings\"]"));
  // Waits until the field is both filled and enabled, because the next test clears it and types
  // into it straight away.
  page().wait_until("the room's name in the settings",
                    "const f = [...document.querySelectorAll('.room-editor label')].find((l) => l.textContent.startsWith('Room name'));"
                    "return !!f && f.querySelector('input').value === 'Settings corner' && !f.querySelector('input').disabled;",
                    30s);
}

TEST_F(ManagesARoomFromItsSettings, ANewNameReachesTheSecondUser) {
  const std::string field = page().find_xpath("//div[contains(@class, 'room-editor')]//label[starts-with(normalize-space(), 'Room name')]//input");
  // Typing adds to what a field holds, so the old name has to go first.
  page().clear(field);
  page().type(field, "Renamed corner");
  press("Save name");
  wait_for_status("Room setting saved");
  EXPECT_TRUE(eventually([] {
    const json::value name = friend_reads("m.room.name");
    return name.is_object() && name.at("name") == "Renamed corner";
  })) << "the second user reads the new name";
}

TEST_F(ManagesARoomFromItsSettings, AnInvitationReachesTheThirdUser) {
  tab("People");
  const std::string field = page().find_xpath("//label[starts-with(normalize-space(), 'Invite a person')]//input");
  page().type(field, third_.user_id);
  press("Send invitation");
  page().wait_until("the invited row", "return [...document.querySelectorAll('.managed-member')].some((r) => r.textContent.includes(" +
                                           js_string(third_.user_id + " · Member · invite") + "));",
                    30s);
  EXPECT_EQ(page().execute("return document.querySelector('.room-editor label input').value;"), "");
  // Without a `since` token this is an initial sync, and the zero timeout makes it answer at once;
  // a pending invitation is listed under `rooms.invite` by room id.
  const json::value synced = must(client_call(server_, third_, "GET", "/_matrix/client/v3/sync?timeout=0"), "the third user's sync");
  // A server may leave out empty sections, so each step down passes on a null pointer and the
  // assertion can print the whole answer instead of `at` throwing.
  const json::object* rooms = synced.as_object().if_contains("rooms") ? synced.at("rooms").if_object() : nullptr;
  const json::value* invites = rooms ? rooms->if_contains("invite") : nullptr;
  ASSERT_TRUE(invites && invites->is_object() && invites->as_object().contains(room_)) << json::serialize(synced);
}

TEST_F(ManagesARoomFromItsSettings, TheSecondUserBecomesModeratorAfterConfirm) {
  // Finds the row by the user id in its text, on the People tab the previous test left open.
  const std::string row = "//div[contains(@class, 'managed-member')][contains(., " + js_string(friend_.user_id) + ")]";
  page().wait_until("the second user's role choice",
                    "return document.evaluate(" + js_string(row + "//select") +
                        ", document, null, XPathResult.BOOLEAN_TYPE, null).booleanValue;",
                    30s);
  page().click(page().find_xpath(row + "//select"));
  page().click(page().find_xpath(row + "//select/option[@value='50']"));
  page().wait_until("the confirmation", "return !!document.querySelector('.inline-confirm');", 10s);
  // Nothing is sent before Confirm.
  const json::value before = friend_reads("m.room.power_levels");
  // A member without an entry under `users` has the room's default level, so the missing entry
  // shows that choosing the role alone changed nothing.
  EXPECT_FALSE(before.at("users").as_object().contains(friend_.user_id));
  press("Confirm");
  page().wait_until("the confirmation gone", "return !document.querySelector('.inline-confirm');", 30s);
  // Read once, without polling: the test expects the new level to be on the server by the time the
  // confirmation closes.
  const json::value levels = friend_reads("m.room.power_levels");
  EXPECT_EQ(levels.at("users").at(friend_.user_id), 50);
}

TEST_F(ManagesARoomFromItsSettings, MutedAndAllMessagesAreThePushRulesOnTheServer) {
  tab("Notifications");
  press("Muted");
  wait_for_status("Muted saved");
  const json::value mute = own_rule("override");
  ASSERT_TRUE(mute.is_object()) << "the room's override rule";
  // An override rule with no actions matches the room's messages and notifies about none of them.
  EXPECT_EQ(mute.at("actions"), json::array());
  // The next change plans from the rules the program has synced, as a user's later click would.
  ASSERT_TRUE(eventually([] {
    // Asks the program itself, not the server; a room missing from its list counts as not yet
    // muted.
    const json::value rooms = core_command_ok("rooms");
    for (const auto& room : rooms.as_array())
      if (room.at("id") == json::value(room_)) return room.at("notificationMode") == "mute";
    return false;
  })) << "the program reads the room as muted";
  press("All messages");
  wait_for_status("All messages saved");
  // Override rules are evaluated before room rules, so one left behind would keep the room silent
  // despite the new room rule.
  EXPECT_TRUE(own_rule("override").is_null()) << "the override rule is gone";
  const json::value all = own_rule("room");
  ASSERT_TRUE(all.is_object()) << "the room rule";
  EXPECT_EQ(all.at("actions"), (json::array{"notify", json::object{{"set_tweak", "sound"}, {"value", "default"}}}));
}

TEST_F(ManagesARoomFromItsSettings, LeavingTakesTheRoomOutOfTheSidebar) {
  tab("Overview");
  press("Leave room");
  press("Confirm");
  // The sidebar is searched for the name given by the earlier rename, and the header must also
  // have returned to the welcome view.
  page().wait_until("the room gone from the sidebar",
                    "return !document.querySelector('.room-button[aria-label=\"Renamed corner\"]') &&"
                    " document.querySelector('.conversation-header h1').textContent === 'Welcome back';",
                    30s);
  EXPECT_TRUE(eventually([] {
    // Leaving keeps the member event and changes its `membership` to "leave"; the second user is
    // still joined and can read it under the user's id as state key.
    const json::value member = friend_reads("m.room.member", me_.user_id);
    return member.is_object() && member.at("membership") == "leave";
  })) << "the second user sees the leave";
}

}  // namespace
}  // namespace tovan::test::e2e
