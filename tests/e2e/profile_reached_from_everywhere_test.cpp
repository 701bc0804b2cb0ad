// The profile is reached from every place that shows a person: the account bar's own avatar opens the
// profile view, a member of the members panel and a reader's avatar open the profile card on that
// person; and the hover card of the newest messages stands beside the avatar it belongs to, so a click
// on that avatar still reaches it. Pictures of the card and of a wide message are left beside the log.

#include <chrono>
#include <string>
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

}  // namespace
}  // namespace tovan::test::e2e
