// A space the second user makes and invites the user to: joined from its invitation, explored in the
// dialog "Your server", a room of it joined from there, and the sidebar restricted to its rooms and
// back, with the choice kept by the core.

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "tests/e2e/program_session.h"

namespace tovan::test::e2e {
namespace {
namespace json = boost::json;
using namespace std::chrono_literals;

// The room list's names in the sidebar, sorted and joined by "|" (invitations are not rooms).
constexpr char kSidebarNames[] =
    "[...document.querySelectorAll('.sidebar .room-button[aria-label]')]"
    ".map((b) => b.getAttribute('aria-label')).sort().join('|')";

// The tests are one story and need their written order. The first signs in, makes the space and
// its public room and keeps their ids; the second joins that room from the dialog; the third
// expects it in the sidebar. Run alone, the later two lack what the earlier ones set up.
class BrowsesSpacesAndJoinsFromThem : public ProgramSession {
 protected:
  // The row of the space or room named `name` in the dialog "Your server".
  static std::string row(const std::string& name) {
    // The row is picked by the exact text of its strong element. XPath strings know no escapes, so
    // names given here should hold no quotes or backslashes.
    return "//dialog//div[contains(@class, 'space-row')][.//strong[normalize-space()=" + js_string(name) + "]]";
  }
  static std::string row_button(const std::string& name, const std::string& label) {
    return row(name) + "//button[normalize-space()=" + js_string(label) + "]";
  }
  // Looks once, without waiting, so it suits checks made after a wait has settled the page.
  static bool present(const std::string& xpath) {
    return page()
        .execute("return document.evaluate(arguments[0], document, null, XPathResult.BOOLEAN_TYPE, null).booleanValue;",
                 json::array{json::value(xpath)})
        .as_bool();
  }
  static void wait_for(const std::string& what, const std::string& xpath) {
    page().wait_until(what,
                      "return document.evaluate(" + js_string(xpath) +
                          ", document, null, XPathResult.BOOLEAN_TYPE, null).booleanValue;",
                      60s);
  }
  // Sorts and joins the names as kSidebarNames does, so callers may give them in any order: "Demo
  // secrets" and "Demo lounge" become "Demo lounge|Demo secrets". The whole list must match, so a
  // room too many fails as well as one missing.
  static void wait_for_sidebar(const std::string& what, std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    std::string joined;
    for (const auto& name : names) joined += (joined.empty() ? "" : "|") + name;
    page().wait_until(what, std::string("return ") + kSidebarNames + " === " + js_string(joined) + ";", 30s);
  }
  static void open_server_dialog() {
    page().click(page().find(".sidebar .server-button"));
    // The click only starts the opening; callers go straight on to search the dialog.
    wait_for("the dialog \"Your server\"", "//dialog//h2[normalize-space()='Your server']");
  }
  static json::value selected_space() {
    const json::value snapshot = core_command_ok("snapshot");
    const json::object& features = snapshot.at("features").as_object();
    // "<absent>" tells a missing field from a null one, as null is what the last test expects when
    // no space is chosen.
    return features.contains("selectedSpaceId") ? features.at("selectedSpaceId") : json::value("<absent>");
  }

  // Static because GoogleTest builds a new fixture object for each test, and the ids must outlive
  // the first.
  static inline std::string space_, corner_;
};

TEST_F(BrowsesSpacesAndJoinsFromThem, SpaceIsJoinedFromItsInvitation) {
  sign_in();
  // Public, so the user can later join it without an invitation.
  corner_ = must(create_room(server_, friend_,
                             json::object{{"name", "Corner of the square"}, {"preset", "public_chat"}}),
                 "the second user's public room");
  const json::array via{json::value(server_.server_name)};
  // A space lists a room through a state event whose key is the room's id; "via" names a server to
  // join through.
  auto child = [&](const std::string& room) {
    return json::object{{"type", "m.space.child"}, {"state_key", room}, {"content", json::object{{"via", via}}}};
  };
  // The creation type m.space is what makes this room a space. Its children are there from the
  // start, and as it is private the user needs the invitation.
  space_ = must(create_room(server_, friend_,
                            json::object{{"name", "Neighbourhood"},
                                         {"preset", "private_chat"},
                                         {"creation_content", json::object{{"type", "m.space"}}},
                                         {"initial_state", json::array{child(lounge_), child(corner_)}},
                                         {"invite", json::array{json::value(me_.user_id)}}}),
                "the second user's space");
  const std::string entry = "button.room-button[title=\"Invitation to Neighbourhood\"]";
  page().wait_until("the space's invitation in the sidebar", "return !!document.querySelector(" + js_string(entry) + ");",
                    60s);
  page().click(page().find(entry));
  page().click(page().find_xpath("//dialog//button[normalize-space()='Join room']"));
  page().wait_until("the invitation gone from the sidebar", "return !document.querySelector(" + js_string(entry) + ");",
                    30s);
  // A space is no conversation of its own.
  wait_for_sidebar("the sidebar without the space", {"Demo lounge", "Demo secrets"});
}

TEST_F(BrowsesSpacesAndJoinsFromThem, ServerDialogExploresTheSpaceAndJoinsItsRoom) {
  open_server_dialog();
  // The count shows that both child events arrived before the space is explored.
  wait_for("the space with its two children",
           row("Neighbourhood") + "[.//small[normalize-space()='2 direct children']]");
  page().click(page().find_xpath(row_button("Neighbourhood", "Explore")));
  // The button depends on membership: the user is already in the lounge, but not in the corner
  // room.
  wait_for("the joined room of the space", row_button("Demo lounge", "Open"));
  wait_for("the room of the space not joined yet", row_button("Corner of the square", "Join room"));
  // Checked only after both rooms are listed, when the explored view is known to be there.
  EXPECT_FALSE(present(row("Neighbourhood"))) << "the explored space is not its own child";

  page().click(page().find_xpath(row_button("Corner of the square", "Join room")));
  // One script checks both that the room's message box is shown and that the dialog is gone.
  page().wait_until("the joined room open in the window",
                    "const c = document.querySelector('textarea[aria-label=\"Message\"]');"
                    "return !!c && c.placeholder === 'Message Corner of the square' && !document.querySelector('dialog');",
                    30s);
  // Asks the server as the second user, so the join is proved apart from what the window shows.
  // The ids hold characters such as ":" and are encoded for the path.
  auto member = client_call(server_, friend_, "GET",
                            "/_matrix/client/v3/rooms/" + encode_path_segment(corner_) + "/state/m.room.member/" +
                                encode_path_segment(me_.user_id));
  ASSERT_TRUE(member) << member.error();
  EXPECT_EQ(member->at("membership"), "join");
}

TEST_F(BrowsesSpacesAndJoinsFromThem, ShowChatsKeepsOnlyTheSpacesRoomsUntilAllConversations) {
  // The starting point, which also shows that the room joined in the test before has reached the
  // sidebar.
  wait_for_sidebar("every room before a space is chosen", {"Corner of the square", "Demo lounge", "Demo secrets"});
  open_server_dialog();
  page().click(page().find_xpath(row_button("Neighbourhood", "Show chats")));
  // "Demo secrets" is no child of the space, so it is the one that goes.
  wait_for_sidebar("only the space's rooms", {"Corner of the square", "Demo lounge"});
  EXPECT_FALSE(present("//dialog"));
  EXPECT_EQ(selected_space(), json::value(space_));

  // Choosing a space closed the dialog, so it has to be opened again.
  open_server_dialog();
  page().click(page().find_xpath("//dialog//button[normalize-space()='All conversations']"));
  wait_for_sidebar("every room again", {"Corner of the square", "Demo lounge", "Demo secrets"});
  // The choice is cleared to null in the core's snapshot, with the field still present.
  EXPECT_EQ(selected_space(), json::value(nullptr));
}

}  // namespace
}  // namespace tovan::test::e2e
