// The profile is reached from every place that shows a person: the account bar's own avatar opens the
// profile view, a member of the members panel and a reader's avatar open the profile card on that
// person; and the hover card of the newest messages stands beside the avatar it belongs to, so a click
// on that avatar still reaches it. The same room then shows that wide messages, names with direction
// controls and names without break opportunities keep their place. Pictures of the card, a wide
// message, the outside names and a long name are left beside the log.

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "tests/e2e/program_session.h"

namespace tovan::test::e2e {
namespace {
namespace json = boost::json;
using namespace std::chrono_literals;

class ProfileReachedFromEverywhere : public ProgramSession {
 protected:
  // Waits for the profile dialog on `user_id`, then closes it.
  static void expect_profile_dialog(const std::string& what, const std::string& user_id) {
    page().wait_until(what,
                      "const c = document.querySelector('dialog[open] .profile-card');"
                      "return !!c && c.innerText.includes(" + js_string(user_id) + ");",
                      30s);
    page().execute("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); return true;");
    page().wait_until("the profile dialog closed", "return !document.querySelector('dialog[open]');", 30s);
  }
  // A script giving `g`, the newest group whose text holds `text`.
  static std::string newest_group(const std::string& text) {
    return "const groups = [...document.querySelectorAll('.timeline article.message')].filter((a) => a.innerText.includes(" +
           js_string(text) + "));const g = groups[groups.length - 1];";
  }
  // The homeserver answers the new name before it has written it into the rooms' member events (a task
  // of its own), so a message sent at once may come before the rename; this waits for the lounge's.
  static void friend_is_called(const std::string& name) {
    must(client_call(server_, friend_, "PUT", "/_matrix/client/v3/profile/" + encode_path_segment(friend_.user_id) + "/displayname",
                     json::object{{"displayname", name}}),
         "the second user's name");
    const std::string member =
        "/_matrix/client/v3/rooms/" + encode_path_segment(lounge_) + "/state/m.room.member/" + encode_path_segment(friend_.user_id);
    for (int i = 0; i < 300; ++i) {
      const auto state = client_call(server_, friend_, "GET", member);
      const json::value* shown = state && state->is_object() ? state->get_object().if_contains("displayname") : nullptr;
      if (shown != nullptr && shown->is_string() && shown->get_string() == name) return;
      std::this_thread::sleep_for(100ms);
    }
    throw std::runtime_error("the second user's new name never reached the lounge");
  }
  // A script giving the avatar button of the newest group whose text holds `text`.
  static std::string newest_avatar(const std::string& text) {
    return newest_group(text) + "const avatar = g && g.querySelector('button.avatar-button');";
  }
};

TEST_F(ProfileReachedFromEverywhere, SignInAndOpenTheLounge) {
  must(send_text(server_, friend_, lounge_, "Hello from the second user"), "the second user's message");
  sign_in();
  open_room("Demo lounge");
  wait_for_timeline("the second user's message", "Hello from the second user");
}

TEST_F(ProfileReachedFromEverywhere, TheAccountBarOpensTheProfileView) {
  page().click(page().find(".account-bar button[aria-label=\"Edit your profile\"]"));
  page().wait_until("the profile view",
                    "return [...document.querySelectorAll('h1, h2, h3')].some((h) => h.textContent === 'Your profile');", 30s);
  // The settings page reads the profile as it opens and refuses to leave until it has.
  page().wait_until("the profile read",
                    "const b = [...document.querySelectorAll('button')].find((x) => x.textContent.trim() === 'Save profile');"
                    "return !!b && !b.disabled;",
                    30s);
  page().click(page().find_xpath("//button[normalize-space()='← Back to chat']"));
  page().wait_until("the chat", "return !document.querySelector('nav[aria-label=\"Settings categories\"]');", 30s);
  open_room("Demo lounge");
}

TEST_F(ProfileReachedFromEverywhere, AMemberEntryOpensTheirProfile) {
  page().click(page().find("button[aria-label=\"Members\"]"));
  const std::string entry = "//aside//button[contains(@class, 'member')][contains(., " + js_string(friend_.user_id) + ")]";
  page().wait_until("the second user in the members panel",
                    "return document.evaluate(" + js_string(entry) + ", document, null, XPathResult.BOOLEAN_TYPE, null).booleanValue;",
                    30s);
  page().click(page().find_xpath(entry));
  expect_profile_dialog("the second user's profile from the members panel", friend_.user_id);
  page().click(page().find("button[aria-label=\"Members\"]"));
}

TEST_F(ProfileReachedFromEverywhere, AReaderAvatarOpensTheirProfile) {
  const std::string own = must(send_text(server_, me_, lounge_, "Please read me"), "the user's message");
  wait_for_timeline("the user's message", "Please read me");
  must(client_call(server_, friend_, "POST",
                   "/_matrix/client/v3/rooms/" + encode_path_segment(lounge_) + "/receipt/m.read/" + encode_path_segment(own),
                   json::object{}),
       "the second user's receipt");
  // The reader of the message read, in its own group: a reader shown under another message is not this receipt.
  const std::string reader = newest_group("Please read me") + "const reader = g && g.querySelector('.read-receipts button.reader-avatar');";
  page().wait_until("the second user as the reader of the user's message", reader + "return !!reader;", 60s);
  page().execute(reader + "reader.setAttribute('data-reader-target', ''); return true;");
  page().click(page().find("[data-reader-target]"));
  expect_profile_dialog("the second user's profile from their receipt", friend_.user_id);
}

TEST_F(ProfileReachedFromEverywhere, TheHoverCardOfTheNewestMessageNeverCoversItsAvatar) {
  // The second user answers: the two newest groups are theirs and the user's, at the foot of the window.
  must(send_text(server_, friend_, lounge_, "Read it, thanks"), "the second user's answer");
  wait_for_timeline("the second user's answer", "Read it, thanks");
  for (const auto& [text, user_id] : {std::pair{std::string("Read it, thanks"), friend_.user_id},
                                       std::pair{std::string("Please read me"), me_.user_id}}) {
    SCOPED_TRACE(text);
    // Away from every avatar first, until the last card is gone, so the pointer enters this one.
    page().hover(page().find(".conversation-title"));
    page().wait_until("no hover card", "return !document.querySelector('.hover-profile');", 10s);
    page().execute(newest_avatar(text) +
                   "document.querySelectorAll('[data-hover-target]').forEach((e) => e.removeAttribute('data-hover-target'));"
                   "avatar.setAttribute('data-hover-target', ''); return true;");
    page().hover(page().find("[data-hover-target]"));
    page().wait_until("the hover card of " + user_id,
                      "const c = document.querySelector('.hover-profile');"
                      "return !!c && getComputedStyle(c).visibility === 'visible' && c.innerText.includes(" + js_string(user_id) + ");",
                      10s);
    const json::value placed = page().execute(newest_avatar(text) +
                                              "const a = avatar.getBoundingClientRect();"
                                              "const c = document.querySelector('.hover-profile').getBoundingClientRect();"
                                              "const over = c.left < a.right && a.left < c.right && c.top < a.bottom && a.top < c.bottom;"
                                              "const inside = c.left >= 0 && c.top >= 0 && c.right <= innerWidth && c.bottom <= innerHeight;"
                                              "const hit = document.elementFromPoint((a.left + a.right) / 2, (a.top + a.bottom) / 2);"
                                              "return {over, inside, reaches: avatar.contains(hit)};");
    EXPECT_EQ(placed.at("over"), json::value(false)) << json::serialize(placed);
    EXPECT_EQ(placed.at("inside"), json::value(true)) << json::serialize(placed);
    EXPECT_EQ(placed.at("reaches"), json::value(true)) << json::serialize(placed);
    if (user_id == friend_.user_id) save_screenshot("profile-card.png");
  }
  page().hover(page().find(".conversation-title"));
}

// Not a profile matter, but the same room serves: a very wide message (a table of 400 cells, one
// unbroken word) keeps the timeline from scrolling sideways.
TEST_F(ProfileReachedFromEverywhere, AWideMessageKeepsToItsColumn) {
  std::string cells;
  for (int i = 0; i < 400; ++i) cells += "<td>cell " + std::to_string(i) + "</td>";
  const std::string html = "<p>The whole sheet:</p><table><tr>" + cells + "</tr></table><p>" + std::string(600, 'w') + "</p>";
  must(client_call(server_, friend_, "PUT",
                   "/_matrix/client/v3/rooms/" + encode_path_segment(lounge_) + "/send/m.room.message/wide-1",
                   json::object{{"msgtype", "m.text"}, {"body", "The whole sheet"}, {"format", "org.matrix.custom.html"},
                                {"formatted_body", html}}),
       "the second user's wide message");
  page().wait_until("the wide table", "return !!document.querySelector('.timeline .formatted-message table');", 60s);
  const json::value widths = page().execute(
      "const t = document.querySelector('.timeline');"
      "const m = [...t.querySelectorAll('.formatted-message')].pop();"
      "return {scroll: t.scrollWidth, client: t.clientWidth, inside: m.getBoundingClientRect().right <= t.getBoundingClientRect().right + 0.5,"
      " tableScrolls: m.querySelector('table').scrollWidth > m.querySelector('table').clientWidth};");
  EXPECT_LE(widths.at("scroll").to_number<double>(), widths.at("client").to_number<double>()) << json::serialize(widths);
  EXPECT_EQ(widths.at("inside"), json::value(true)) << json::serialize(widths);
  EXPECT_EQ(widths.at("tableScrolls"), json::value(true)) << json::serialize(widths);
  save_screenshot("wide-message.png");
}

// Names from outside in the program's own sentences: a right-to-left override in a name or a room's name
// reorders nothing around it, and a name with no break opportunity keeps the timeline from scrolling
// sideways. The same room and second user serve.
constexpr char kRightToLeft[] = "\xE2\x80\xAE";

// Defines `box(el, text)`: the left and right edges on screen of the first occurrence of `text` in the
// element's text, whatever elements hold it, and `isolated(el)`: the texts of its isolated parts.
constexpr char kTextBoxes[] = R"js(
  const box = (el, wanted) => {
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    const nodes = []; let whole = '';
    for (let n = walker.nextNode(); n; n = walker.nextNode()) { nodes.push({n, start: whole.length}); whole += n.data; }
    const at = whole.indexOf(wanted); if (at < 0) return null;
    const place = (o) => { const h = nodes.findLast((x) => x.start <= o && o <= x.start + x.n.data.length); return [h.n, o - h.start]; };
    const range = document.createRange(); range.setStart(...place(at)); range.setEnd(...place(at + wanted.length));
    const rects = [...range.getClientRects()].filter((r) => r.width > 0);
    return {left: Math.min(...rects.map((r) => r.left)), right: Math.max(...rects.map((r) => r.right))};
  };
  const isolated = (el) => [...el.querySelectorAll('*')].filter((e) => getComputedStyle(e).unicodeBidi === 'isolate').map((e) => e.textContent);
)js";

TEST_F(ProfileReachedFromEverywhere, OutsideNamesKeepTheirSentencesInOrder) {
  const std::string evil = std::string("Eve") + kRightToLeft + "zyx";
  friend_is_called(evil);
  const std::string room = must(create_room(server_, me_, json::object{{"name", "Names room"}, {"preset", "public_chat"}}), "the names room");
  const base::Status joined_room = join_room(server_, friend_, room);
  ASSERT_TRUE(joined_room) << "the second user's join: " << joined_room.error();
  page().wait_until("the names room in the sidebar", "return !!document.querySelector('.room-button[aria-label=\"Names room\"]');", 60s);
  open_room("Names room");
  // The newest timeline line reading `line`: its isolated parts, and where `own` stands against `name`.
  const auto layout = [](const std::string& line, const std::string& name, const std::string& own) {
    const std::string find = "const m = [...document.querySelectorAll('.timeline .formatted-message')].filter((e) => e.textContent === " +
                             js_string(line) + ").pop();";
    page().wait_until("the line " + line, find + "return !!m;", 60s);
    return page().execute(std::string(kTextBoxes) + find +
                              "const [n, o] = [box(m, arguments[1]), box(m, arguments[2])];"
                              "return {isolated: isolated(m), ownAfter: o.left >= n.right - 1, ownBefore: o.right <= n.left + 1};",
                          json::array{json::value(line), json::value(name), json::value(own)});
  };
  const json::value joined = layout(evil + " joined the room", evil, " joined the room");
  EXPECT_EQ(joined.at("isolated"), json::value(json::array{json::value(evil)})) << json::serialize(joined);
  EXPECT_EQ(joined.at("ownAfter"), json::value(true)) << json::serialize(joined);

  const std::string name = std::string("Names ") + kRightToLeft + "moor";
  must(client_call(server_, me_, "PUT", "/_matrix/client/v3/rooms/" + encode_path_segment(room) + "/state/m.room.name",
                   json::object{{"name", name}}),
       "the room's new name");
  const json::value renamed = layout("Room renamed to " + name, name, "Room renamed to ");
  EXPECT_EQ(renamed.at("isolated"), json::value(json::array{json::value(name)})) << json::serialize(renamed);
  EXPECT_EQ(renamed.at("ownBefore"), json::value(true)) << json::serialize(renamed);

  // The invitation's sentence keeps its full stop after the room's name.
  const std::string invitation = std::string("Inv") + kRightToLeft + "etator";
  must(create_room(server_, friend_, json::object{{"name", invitation}, {"preset", "private_chat"}, {"invite", json::array{json::value(me_.user_id)}}}),
       "the invitation");
  const std::string button =
      "const b = [...document.querySelectorAll('.room-button')].find((e) => e.title === " + js_string("Invitation to " + invitation) + ");";
  page().wait_until("the invitation in the sidebar", button + "return !!b;", 60s);
  page().execute(button + "b.click(); return true;");
  const std::string sentence = "const p = document.querySelector('dialog[open] p');";
  page().wait_until("the invitation dialog",
                    sentence + "return !!p && p.textContent === " + js_string("You have been invited to " + invitation + ".") + ";", 30s);
  const json::value invited = page().execute(std::string(kTextBoxes) + sentence +
                                                 "const [n, o] = [box(p, arguments[0]), box(p, '.')];"
                                                 "return {isolated: isolated(p), stopAfter: o.left >= n.right - 1};",
                                             json::array{json::value(invitation)});
  EXPECT_EQ(invited.at("isolated"), json::value(json::array{json::value(invitation)})) << json::serialize(invited);
  EXPECT_EQ(invited.at("stopAfter"), json::value(true)) << json::serialize(invited);
  save_screenshot("outside-names.png");
  page().execute("[...document.querySelectorAll('dialog[open] button')].find((b) => b.textContent.trim() === 'Cancel').click(); return true;");
  page().wait_until("the invitation dialog closed", "return !document.querySelector('dialog[open]');", 30s);
}

TEST_F(ProfileReachedFromEverywhere, ANameWithoutBreaksKeepsToItsColumn) {
  // 150 wide letters, then 30 very wide ones, and not one break opportunity.
  std::string name;
  for (int i = 0; i < 150; ++i) name += "\xEF\xBC\xB7";
  for (int i = 0; i < 30; ++i) name += "\xEF\xB7\xBD";
  friend_is_called(name);
  must(send_text(server_, friend_, lounge_, "Said under a long name"), "the second user's message");
  open_room("Demo lounge");
  wait_for_timeline("the message under the long name", "Said under a long name");
  // The byline that shows the name: the message may continue the group of their renaming line.
  const std::string byline = "const n = [...document.querySelectorAll('.timeline .sender-name')].filter((e) => e.textContent === " +
                             js_string(name) + ").pop(); const b = n && n.closest('.message-byline');";
  page().wait_until("the long name in a byline", byline + "return !!b;", 60s);
  const json::value fit = page().execute(
      byline +
      "const t = document.querySelector('.timeline'); const right = t.getBoundingClientRect().right;"
      "return {scroll: t.scrollWidth, client: t.clientWidth, name: n.getBoundingClientRect().right <= right + 0.5,"
      " time: b.querySelector('time').getBoundingClientRect().right <= right + 0.5};");
  EXPECT_LE(fit.at("scroll").to_number<double>(), fit.at("client").to_number<double>()) << json::serialize(fit);
  EXPECT_EQ(fit.at("name"), json::value(true)) << json::serialize(fit);
  EXPECT_EQ(fit.at("time"), json::value(true)) << json::serialize(fit);
  save_screenshot("long-name.png");
}

}  // namespace
}  // namespace tovan::test::e2e
