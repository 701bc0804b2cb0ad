// Room roles and pins as they reach the server: the room editor's commands over the page's own host
// channel change the second user's role in "Demo lounge", and the message menu's "Pin message" adds
// to the pinned list without losing the second user's pin made over the Matrix API.

#include <chrono>
#include <string>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "tests/e2e/program_session.h"

namespace tovan::test::e2e {
namespace {
namespace json = boost::json;
using namespace std::chrono_literals;

// The tests build on each other: the first opens the lounge, the second makes the second user a
// moderator, and the third needs that role for the pin. The page's answers are checked against
// state read by the second user, so a change that showed only in the window would not pass.
class PinsAndRolesReachTheServer : public ProgramSession {
 protected:
  // Asks for the whole event, not just its content, since callers also compare event ids to see
  // whether the state was written again.
  static json::value lounge_state(const std::string& type) {
    return must(client_call(server_, friend_, "GET",
                            "/_matrix/client/v3/rooms/" + encode_path_segment(lounge_) + "/state/" +
                                encode_path_segment(type) + "/?format=event"),
                "read " + type + " of the lounge");
  }
  // Gives null when the user is not listed, which the caller tests with is_object before it reads
  // the role.
  static json::value member_row(const json::value& view, const std::string& user) {
    for (const auto& row : view.at("members").as_array())
      if (row.at("userId") == json::value(user)) return row;
    return nullptr;
  }
  static inline std::string old_power_revision_;
};

TEST_F(PinsAndRolesReachTheServer, SignInAndOpenTheLounge) {
  sign_in();
  open_room("Demo lounge");
  // Shows that the room's history has reached the window before later tests work with it.
  wait_for_timeline("the welcome message", "Welcome to the demo lounge!");
}

TEST_F(PinsAndRolesReachTheServer, RoomManagementListsBothUsersAndRoleChangesReachTheServer) {
  const json::value view = core_command_ok("roomManagement", json::object{{"roomId", lounge_}});
  // A create event without a version means room version 1, so the field is looked for before it is
  // read.
  const std::string version(lounge_state("m.room.create").at("content").as_object().contains("room_version")
                                ? lounge_state("m.room.create").at("content").at("room_version").as_string()
                                : "1");
  const json::value mine = member_row(view, me_.user_id), theirs = member_row(view, friend_.user_id);
  ASSERT_TRUE(mine.is_object() && theirs.is_object()) << json::serialize(view);
  // From room version 12 the creator stands above the power levels and has a role of their own;
  // before that they hold level 100 and are listed as an admin.
  EXPECT_EQ(mine.at("role"), version == "12" ? "Creator" : "Admin");
  EXPECT_EQ(theirs.at("role"), "Member");
  EXPECT_EQ(theirs.at("assignableLevels"), (json::array{0, 50, 100}));

  old_power_revision_ = std::string(view.at("powerRevision").as_string());
  // Carries what the caller believes to be true now, the revision of the roles and the membership,
  // so that the command can be refused if either has changed.
  const json::object make_moderator{{"roomId", lounge_},           {"userId", friend_.user_id},
                                    {"action", "role"},            {"level", 50},
                                    {"expectedPowerRevision", old_power_revision_},
                                    {"expectedMembership", "join"}, {"confirmed", true}};
  EXPECT_EQ(core_command_ok("roomMemberAction", make_moderator), json::object());
  // Level 50 on the server is what the fresh view below must show as "Moderator".
  EXPECT_EQ(lounge_state("m.room.power_levels").at("content").at("users").at(friend_.user_id), 50);
  EXPECT_EQ(member_row(core_command_ok("roomManagement", json::object{{"roomId", lounge_}}), friend_.user_id).at("role"),
            "Moderator");

  // The same call with the revision the first view gave: refused, and nothing changes.
  const std::string levels_event(lounge_state("m.room.power_levels").at("event_id").as_string());
  // Uses core_command and not core_command_ok, because the refusal is the expected answer. The
  // first call changed the levels, so the revision in this unchanged request is now out of date.
  CommandAnswer stale = core_command("roomMemberAction", make_moderator);
  EXPECT_FALSE(stale.ok);
  EXPECT_EQ(stale.error, "Room roles changed elsewhere. Refresh members before trying again.");
  // Compares event ids, not contents: writing the same levels again would give a new event and be
  // noticed.
  EXPECT_EQ(lounge_state("m.room.power_levels").at("event_id"), json::value(levels_event));
}

TEST_F(PinsAndRolesReachTheServer, PinMessageKeepsTheOtherUsersPin) {
  // The second user, a moderator now, pins one message over the Matrix API.
  const std::string theirs = must(send_text(server_, friend_, lounge_, "Pinned by the friend"), "first message");
  const std::string mine = must(send_text(server_, friend_, lounge_, "Pinned from the window"), "second message");
  // This write sets the whole list to the one message. The menu must then add to it, and a client
  // that wrote only its own pin would lose this entry.
  must(client_call(server_, friend_, "PUT",
                   "/_matrix/client/v3/rooms/" + encode_path_segment(lounge_) + "/state/m.room.pinned_events/",
                   json::object{{"pinned", json::array{json::value(theirs)}}}),
       "the second user's pin");
  wait_for_timeline("the message to pin", "Pinned from the window");

  // The menu is opened by a synthetic right click ten pixels inside the message body. A failed
  // assertion in here returns from the lambda only, not from the test.
  auto pin_from_menu = [&] {
    ASSERT_EQ(page().execute("const m = document.getElementById('event-' + arguments[0]);"
                             "const body = m && m.querySelector('.message-body'); if (!body) return false;"
                             "const r = body.getBoundingClientRect();"
                             "body.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, button: 2,"
                             "  clientX: r.left + 10, clientY: r.top + 10}));"
                             "return true;",
                             json::array{json::value(mine)}),
              true)
        << "the message in the window";
    page().click(page().find_xpath("//div[contains(@class, 'context-menu')]//button[normalize-space()='Pin message']"));
  };
  pin_from_menu();
  // Arrays are equal only in the same order, so the new pin must come after the one already there.
  const json::array both{json::value(theirs), json::value(mine)};
  json::value list;
  // Tries for about 20 seconds. The assertion after the loop then judges the last list read, and a
  // failure prints it.
  for (int i = 0; i < 100; ++i) {
    list = lounge_state("m.room.pinned_events");
    if (list.at("content").at("pinned") == both) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(list.at("content").at("pinned"), both);

  // Pinned again from the menu: the state event stays the one it was.
  pin_from_menu();
  // No event marks that nothing happened, so the test waits a fixed three seconds in which an
  // unwanted write would reach the server.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(lounge_state("m.room.pinned_events").at("event_id"), list.at("event_id"));
}

}  // namespace
}  // namespace tovan::test::e2e
