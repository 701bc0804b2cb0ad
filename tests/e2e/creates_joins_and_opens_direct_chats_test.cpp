// Rooms the user makes, finds and leaves through the window: "Join or create a room" creates a room with
// the second user invited, finds a room the second user published in the server's directory and joins
// it, a link to the second user in a message opens one direct chat however often it is clicked, and an
// ignored invitation leaves the sidebar and the room.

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

// Each test acts through the window and then asks the server whether the action took effect,
// mostly through `membership`, which reads one member's state with a chosen account. Room IDs do
// not appear in the dialogs, so a room made in the window is found again by its name in the
// program's own room list. The first test signs in and the others go on in the same session, so
// they cannot run without it.
class CreatesJoinsAndOpensDirectChats : public ProgramSession {
 protected:
  // The room of the user's room list with this name, or "" when none is listed.
  static std::string listed_room_id(const std::string& name) {
    // Rooms without a name are passed over, and when two share a name the first one listed wins,
    // so the tests give their rooms distinct names.
    const json::value rooms = core_command_ok("rooms");
    for (const auto& room : rooms.as_array()) {
      const json::object& fields = room.as_object();
      if (fields.contains("name") && fields.at("name") == json::value(name)) return std::string(fields.at("id").as_string());
    }
    return "";
  }

  // `user`'s membership in `room` as the server holds it ("" when it has none).
  static std::string membership(const TestUser& reader, const std::string& room, const std::string& user) {
    // The reader is separate from the user asked about, so a change made by one account can be
    // confirmed through the other, which must be able to read the room's state.
    auto state = client_call(server_, reader, "GET",
                             "/_matrix/client/v3/rooms/" + encode_path_segment(room) + "/state/m.room.member/" +
                                 encode_path_segment(user));
    // A failed request also gives "", so the result cannot tell an error from a missing
    // membership. That suits a polling caller, which simply asks again.
    if (!state || !state->is_object() || !state->as_object().contains("membership")) return "";
    return std::string(state->at("membership").as_string());
  }

  static void open_join_dialog(const std::string& tab) {
    // The button opens the dialog and the tab is then chosen explicitly, so the helper does not
    // depend on which tab is shown at first.
    page().click(page().find("button[aria-label=\"Join or create a room\"]"));
    page().click(page().find_xpath("//div[contains(@class, 'editor-tabs')]//button[normalize-space()=" + js_string(tab) + "]"));
  }

  static void wait_for_composer_of(const std::string& name) {
    // The composer's placeholder carries the room's name, so this waits for that particular room
    // to be open and not merely for any composer.
    page().wait_until("the composer of " + name,
                      "const c = document.querySelector('textarea[aria-label=\"Message\"]');"
                      "return !!c && c.placeholder === " + js_string("Message " + name) + ";",
                      30s);
  }
};

TEST_F(CreatesJoinsAndOpensDirectChats, CreatedRoomOpensWithTheSecondUserInvited) {
  sign_in();
  open_join_dialog("Create room");
  // The form is picked by the button it contains. The tab opened above carries the same words,
  // "Create room", so the text alone would not tell the two apart.
  page().type(page().find_xpath("//form[.//button[normalize-space()='Create room']]//label[contains(., 'Room name')]//input"),
              "Planning corner");
  const std::string invite =
      page().find_xpath("//form[.//button[normalize-space()='Create room']]//label[contains(., 'Invite people')]//input");
  page().type(invite, friend_.user_id);
  // The typed ID counts as an invitation once it has been added, so this click has to come before
  // the form is submitted.
  page().click(page().find_xpath("//button[normalize-space()='Add person']"));
  // The type and the footer single out the submit button from the tab of the same name.
  page().click(page().find_xpath("//form//footer//button[@type='submit' and normalize-space()='Create room']"));
  wait_for_composer_of("Planning corner");

  const std::string room = listed_room_id("Planning corner");
  ASSERT_FALSE(room.empty()) << "the new room is in the room list";
  // "invite" and not "join", because the second user never accepts in this test.
  EXPECT_EQ(membership(me_, room, friend_.user_id), "invite");
}

TEST_F(CreatesJoinsAndOpensDirectChats, DirectoryFindsAPublishedRoomAndJoinsIt) {
  // The public visibility puts the room in the directory, and the `public_chat` preset lets the
  // user join without an invitation; the test needs both.
  const std::string room = must(create_room(server_, friend_,
                                            json::object{{"name", "Open garden of anemones"},
                                                         {"preset", "public_chat"},
                                                         {"visibility", "public"}}),
                                "the second user publishes a room");
  open_join_dialog("Directory");
  page().type(page().find("input[aria-label=\"Search public rooms\"]"), "anemones");
  page().click(page().find_xpath("//form[contains(@class, 'search-bar')]//button[normalize-space()='Search']"));
  // One expression serves both the wait and the click. Prefixed to the button's path, it keeps the
  // click inside the card with this exact title, even if the search returns other rooms with their
  // own "Join room" buttons.
  const std::string card = "//div[contains(@class, 'result-card')][h3[normalize-space()='Open garden of anemones']]";
  // With `BOOLEAN_TYPE`, `evaluate` answers true as soon as the expression matches at least one
  // node, so the script needs no element in return.
  page().wait_until("the published room in the directory",
                    "return document.evaluate(" + js_string(card) +
                        ", document, null, XPathResult.BOOLEAN_TYPE, null).booleanValue;",
                    30s);
  page().click(page().find_xpath(card + "//button[normalize-space()='Join room']"));
  wait_for_composer_of("Open garden of anemones");
  EXPECT_EQ(membership(friend_, room, me_.user_id), "join");
}

TEST_F(CreatesJoinsAndOpensDirectChats, UserLinkClickedTwiceOpensOneDirectRoom) {
  const std::string link = "https://matrix.to/#/" + friend_.user_id;
  // The words "my direct line" are only in the formatted body, while the plain body shows the bare
  // address. Finding them in the timeline therefore proves that the HTML form was rendered and its
  // link can be clicked.
  json::value message = {{"msgtype", "m.text"},
                         {"body", "Write to me: " + link},
                         {"format", "org.matrix.custom.html"},
                         {"formatted_body", "Write to me: <a href=\"" + link + "\">my direct line</a>"}};
  must(send_event(server_, friend_, lounge_, "m.room.message", message), "the second user's link");
  open_room("Demo lounge");
  wait_for_timeline("the message with the link", "my direct line");

  const std::string anchor = "//div[contains(@class, 'timeline')]//a[normalize-space()='my direct line']";
  for (int click = 0; click < 2; ++click) {
    // The first click leaves the direct room open, so the second round must return to the lounge,
    // where the link is.
    if (click == 1) open_room("Demo lounge");
    page().wait_until("the link in the timeline",
                      "return document.evaluate(" + js_string(anchor) +
                          ", document, null, XPathResult.BOOLEAN_TYPE, null).booleanValue;",
                      30s);
    page().click(page().find_xpath(anchor));
    // The direct room's name is not fixed here, so any composer other than the lounge's counts as
    // the room having opened.
    page().wait_until("a direct room opened from the link",
                      "const c = document.querySelector('textarea[aria-label=\"Message\"]');"
                      "return !!c && c.placeholder !== 'Message Demo lounge';",
                      30s);
  }
  const json::value direct = must(client_call(server_, me_, "GET",
                                              "/_matrix/client/v3/user/" + encode_path_segment(me_.user_id) +
                                                  "/account_data/m.direct"),
                                  "the account's direct chats on the server");
  ASSERT_TRUE(direct.is_object() && direct.as_object().contains(friend_.user_id)) << json::serialize(direct);
  // `m.direct` maps a user ID to an array of room IDs. Had the second click made another room, the
  // array would hold two entries.
  const json::array& rooms = direct.at(friend_.user_id).as_array();
  ASSERT_EQ(rooms.size(), 1u) << "one direct room for two clicks: " << json::serialize(direct);
  EXPECT_EQ(membership(me_, std::string(rooms[0].as_string()), friend_.user_id), "invite");
}

TEST_F(CreatesJoinsAndOpensDirectChats, IgnoredInvitationLeavesTheSidebarAndTheRoom) {
  const std::string room = must(create_room(server_, friend_,
                                            json::object{{"name", "Surprise party"},
                                                         {"preset", "private_chat"},
                                                         {"invite", json::array{json::value(me_.user_id)}}}),
                                "the second user invites the user");
  // The same selector is used to see the entry appear, to click it and to see it go, so all three
  // steps concern one button. `js_string` takes care of its inner quotes inside the scripts.
  const std::string entry = "button.room-button[title=\"Invitation to Surprise party\"]";
  page().wait_until("the invitation in the sidebar", "return !!document.querySelector(" + js_string(entry) + ");", 60s);
  page().click(page().find(entry));
  page().click(page().find_xpath("//button[normalize-space()='Ignore invitation']"));
  page().wait_until("the invitation gone from the sidebar", "return !document.querySelector(" + js_string(entry) + ");",
                    30s);
  // The entry could vanish from the page before the server has handled the refusal, so the
  // membership is polled, for about 20 seconds at most. `seen` keeps the last value read, which a
  // failure then prints.
  std::string seen;
  for (int i = 0; i < 100 && seen != "leave"; ++i) {
    seen = membership(friend_, room, me_.user_id);
    if (seen != "leave") std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(seen, "leave") << "the second user sees the user leave";
}

}  // namespace
}  // namespace tovan::test::e2e
