// Searching the history kept on this device, indexing a room's older history from the discovery
// page, jumping to a found message, and the room media library with its thumbnail and viewer,
// through the real desktop host, core and bridge.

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

// The steps build on each other in one running program: the second user fills a room, a search
// comes up empty, indexing makes the oldest message findable, and the later steps reopen the
// search, use the media library and read the core's own report. What carries over is mostly the
// page itself and the indexed history, so a step may start on the page the one before it left
// open. The room gets this many messages, and the diagnostics step expects at least as many
// indexed.
constexpr int kMessages = 150;
constexpr char kRoomName[] = "Flower talk";

class SearchesIndexedHistoryAndOpensTheLibrary : public ProgramSession {
 protected:
  // Returns as soon as the form is submitted, so callers poll for the outcome. The field is looked
  // up and cleared on each call, so an earlier query never mixes with the new one.
  static void submit_search(const std::string& query) {
    const std::string field = page().find(".discovery input[aria-label=\"Search query\"]");
    page().clear(field);
    // The driver refuses to type nothing; a cleared field is the empty query.
    if (!query.empty()) page().type(field, query);
    page().click(page().find(".discovery .search-bar button[type=\"submit\"]"));
  }
  // The label must match the button's whole text after trimming. It must hold nothing js_string
  // would escape, because XPath literals have no escapes.
  static void click_button(const std::string& text) {
    page().click(page().find_xpath("//button[normalize-space(.)=" + js_string(text) + "]"));
  }
  // Builds a script for wait_until rather than reading the page itself; a missing status line
  // gives false, so polling simply goes on.
  static std::string status_is(const std::string& text) {
    return "const s = document.querySelector('.discovery p[role=\"status\"]');"
           "return !!s && s.textContent === " + js_string(text) + ";";
  }

  static inline std::string flowers_;
};

TEST_F(SearchesIndexedHistoryAndOpensTheLibrary, SignInWithAFilledRoom) {
  json::value options = {{"name", kRoomName}, {"preset", "private_chat"}};
  flowers_ = must(create_room(server_, friend_, options), "create the room");
  must(send_text(server_, friend_, flowers_, "An anemone opened in the garden"), "the first message");
  // Starts at 2 because the anemone message is the first: 1 + 149 numbered lines make 150, with
  // the searched word only in the oldest.
  for (int i = 2; i <= kMessages; ++i) must(send_text(server_, friend_, flowers_, "Line " + std::to_string(i)), "fill the room");
  // A private_chat room is invite-only, so the join below would be refused without this.
  must(client_call(server_, friend_, "POST", "/_matrix/client/v3/rooms/" + encode_path_segment(flowers_) + "/invite",
                   json::object{{"user_id", me_.user_id}}),
       "invite the user");
  auto joined = join_room(server_, me_, flowers_);
  ASSERT_TRUE(joined) << joined.error();
  sign_in();
  page().wait_until("the filled room", "return !!document.querySelector('.room-button[aria-label=" + js_string(kRoomName) + "]');",
                    60s);
}

TEST_F(SearchesIndexedHistoryAndOpensTheLibrary, SearchFindsNothingBeforeIndexing) {
  open_room(kRoomName);
  page().click(page().find("button[aria-label=\"Search messages\"]"));
  page().wait_until("the search page", "return !!document.querySelector('.content-page.discovery');");
  submit_search("anemone");
  // Waiting for the empty state first matters: a count of zero cards would also hold before the
  // search had answered.
  page().wait_until("no matches",
                    "const e = document.querySelector('.discovery .empty-state');"
                    "return !!e && e.textContent.includes('No matches yet.');");
  EXPECT_EQ(page().execute("return document.querySelectorAll('.discovery .result-card').length;"), 0);
}

TEST_F(SearchesIndexedHistoryAndOpensTheLibrary, IndexingFindsTheFirstMessageAndJumpsToIt) {
  click_button(std::string("Index older history in ") + kRoomName);
  // The match is the room's oldest message, so searching before the beginning is reached could
  // miss it.
  page().wait_until("the room indexed to its beginning",
                    "const s = document.querySelector('.discovery .index-status');"
                    "return !!s && s.textContent === 'Available room history indexed.';",
                    120s);
  submit_search("anemone");
  page().wait_until("the found message", status_is("1 results"), 30s);
  EXPECT_EQ(page().execute("return document.querySelector('.discovery .result-card h3').textContent;"),
            "An anemone opened in the garden");
  click_button("Jump to message ↗");
  wait_for_timeline("the first message in the timeline", "An anemone opened in the garden");
}

TEST_F(SearchesIndexedHistoryAndOpensTheLibrary, ControlFOpensTheSearchAgain) {
  // The key event is dispatched inside the page, so the page's own key handling is what gets
  // exercised.
  page().execute("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'f', ctrlKey: true, bubbles: true}));");
  page().wait_until("the search page again",
                    "return !!document.querySelector('.content-page.discovery') &&"
                    " document.querySelector('.conversation-header h1').textContent === 'Search';");
}

TEST_F(SearchesIndexedHistoryAndOpensTheLibrary, LibraryShowsAPastedPictureAndOpensIt) {
  const std::string name = "garden-dot.png";
  open_room("Demo lounge");
  paste_picture(name);
  press_send();
  bool arrived = false;
  // Up to 150 tries 200 ms apart, at least 30 seconds; checking the server first tells a failed
  // send from a library fault.
  for (int i = 0; i < 150 && !arrived; ++i) {
    arrived = !friend_sees(lounge_, name).empty();
    if (!arrived) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(arrived) << "the picture never reached the server";
  page().click(page().find("button[aria-label=\"Room media library\"]"));
  page().wait_until("the library", "return !!document.querySelector('.content-page.discovery .library-grid');");
  // The sent picture reaches the history with the next sync: the library is asked again until it is there.
  const std::string listed = "return [...document.querySelectorAll('.discovery .result-card h3')]"
                             ".some((h) => h.textContent === " + js_string(name) + ");";
  for (int i = 0; i < 120 && page().execute(listed) != true; ++i) {
    submit_search("");
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_EQ(page().execute(listed), true)
      << "the pasted picture is not in the library: "
      << json::serialize(page().execute("return document.querySelector('.content-page.discovery').innerText;"));
  // A broken image also counts as complete; only a natural width above zero shows that it was
  // decoded.
  page().wait_until("the thumbnail",
                    "const img = document.querySelector('.discovery .result-card .library-thumbnail img');"
                    "return !!img && img.complete && img.naturalWidth > 0;",
                    30s);
  click_button("Open media");
  // 6 by 4 is the size of the pasted test picture.
  page().wait_until("the picture in the viewer",
                    "const img = document.querySelector('.media-viewer img.viewer-picture');"
                    "return !!img && img.complete && img.naturalWidth === 6 && img.naturalHeight === 4;",
                    30s);
}

TEST_F(SearchesIndexedHistoryAndOpensTheLibrary, DiagnosticsReadinessAndEmojiUsage) {
  const json::value report = core_command_ok("diagnostics");
  EXPECT_EQ(report.at("platform"), "linux");
  EXPECT_GE(report.at("indexedMessages").to_number<std::int64_t>(), kMessages);
  const std::string text = json::serialize(report);
  // These characters begin Matrix user, room and event IDs, so the report must carry none of them.
  for (char c : {'@', '!', '$'}) EXPECT_EQ(text.find(c), std::string::npos) << text;

  EXPECT_EQ(core_command_ok("readiness", json::object{{"recoveryKeyStoredSafely", true}}), nullptr);
  EXPECT_EQ(core_command_ok("emojiUsage", json::object{{"emoji", "🌼"}}), nullptr);
  // Both commands answer null, so their effect is read back from the snapshot.
  const json::value features = core_command_ok("snapshot").at("features");
  EXPECT_EQ(features.at("recoveryKeyStoredSafely"), true);
  EXPECT_EQ(features.at("emojiUsage").at("🌼").at("count"), 1);
}

}  // namespace
}  // namespace tovan::test::e2e
