// The main road as a user meets it: the real program, signed in through its own page against the
// entry's Synapse, with a second user on the Matrix API answering in the same rooms. The steps run in
// order and share one program; a failed step leaves a screenshot beside the test log and the steps
// after it are skipped.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "tests/e2e/program_session.h"
#include "tests/support/web_sandbox_facts.h"

namespace tovan::test::e2e {
namespace {
namespace json = boost::json;
using namespace std::chrono_literals;

class MainRoad : public ProgramSession {
 protected:
  static std::string base_json(const std::string& text) { return js_string(text); }
  static inline std::string sent_event_;
};

constexpr char kSent[] = "Hello from the desktop, first try";
constexpr char kEdited[] = "Hello from the desktop, now edited";
constexpr char kDraft[] = "A draft kept across restarts";
constexpr char kQueued[] = "Written while the server was away";

TEST_F(MainRoad, SignInShowsBothRooms) {
  page().wait_until("the sign-in page", "return !!document.querySelector('main.sign-in form');", 60s);
  // The page's style sheet must have been taken, not just fetched.
  EXPECT_GT(page().execute("return [...document.styleSheets].reduce((n, sheet) => n + sheet.cssRules.length, 0);")
                .as_int64(),
            0);
  sign_in();
  EXPECT_EQ(page().execute("return document.querySelectorAll('.room-button').length;").as_int64(), 2);
}

// The signed-in program's page runs in WebKit's sandbox: its web process is below bubblewrap, in a
// mount namespace of its own, and a file the program can read is not there in its view.
TEST_F(MainRoad, WebProcessRunsInTheSandbox) {
  const auto planted = config_home() / "korvane" / "planted-secret.txt";
  std::ofstream(planted) << "not for the page";
  ASSERT_TRUE(std::filesystem::exists(planted));
  const auto facts = inspect_web_processes(page().program_pid(), planted);
  ASSERT_FALSE(facts.empty()) << describe(facts);
  for (const auto& process : facts) EXPECT_TRUE(process.confined()) << describe(facts);
}

TEST_F(MainRoad, PlainRoomMessageAppearsOnce) {
  open_room("Demo lounge");
  wait_for_timeline("the welcome message", "Welcome to the demo lounge!");
  const std::string composer = page().find("textarea[aria-label=\"Message\"]");
  page().type(composer, kSent);
  page().click(page().find("button[aria-label=\"Send message\"]"));
  wait_for_timeline("the sent message in the window", kSent);

  std::vector<json::object> seen;
  for (int i = 0; i < 100 && seen.empty(); ++i) {
    seen = friend_sees(lounge_, kSent);
    if (seen.empty()) std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(seen.size(), 1u) << "the second user sees the message once";
  EXPECT_EQ(seen[0].at("sender"), me_.user_id.c_str());
  sent_event_ = std::string(seen[0].at("event_id").as_string());
  // The local echo and the server's copy must have become one line, not two.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(timeline_count(kSent), 1);
  EXPECT_EQ(friend_sees(lounge_, kSent).size(), 1u);
}

TEST_F(MainRoad, RepliesEditsAndReactionsShowLive) {
  ASSERT_FALSE(sent_event_.empty());
  const std::string reply_text = "Welcome aboard, glad you made it";
  json::value reply = {{"msgtype", "m.text"},
                       {"body", "> <" + me_.user_id + "> " + kSent + "\n\n" + reply_text},
                       {"m.relates_to", {{"m.in_reply_to", {{"event_id", sent_event_}}}}}};
  must(send_event(server_, friend_, lounge_, "m.room.message", reply), "reply");
  wait_for_timeline("the reply", reply_text);
  // The quoted fallback in the reply's body is not shown; the reply context above it quotes instead.
  EXPECT_EQ(timeline_count("> <" + me_.user_id + ">"), 0);
  page().wait_until("the reply's quote of the original",
                    "return [...document.querySelectorAll('.reply-context')].some((q) => q.innerText.includes(" +
                        base_json(kSent) + "));");

  const std::string original = must(send_text(server_, friend_, lounge_, "See you at nine"), "message to edit");
  wait_for_timeline("the message before its edit", "See you at nine");
  json::value edit = {{"msgtype", "m.text"},
                      {"body", "* See you at ten"},
                      {"m.new_content", {{"msgtype", "m.text"}, {"body", "See you at ten"}}},
                      {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", original}}}};
  must(send_event(server_, friend_, lounge_, "m.room.message", edit), "edit");
  wait_for_timeline("the edited text", "See you at ten");
  EXPECT_EQ(timeline_count("See you at nine"), 0);
  EXPECT_GE(timeline_count("(edited)"), 1);

  json::value reaction = {
      {"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", sent_event_}, {"key", "👍"}}}};
  must(send_event(server_, friend_, lounge_, "m.reaction", reaction), "reaction");
  page().wait_until("the reaction on the sent message",
                    "return [...document.querySelectorAll('.reactions .reaction')].some((r) => "
                    "r.innerText.replace(/\\s+/g, ' ').trim() === '👍 1');");
  // The picture of the window with the demo rooms that the project's front page shows.
  save_screenshot("demo-rooms.png");
}

// The user edits the message sent earlier: its message menu offers the edit, the composer takes the
// new text, the window marks the message edited and the second user receives the replacement.
TEST_F(MainRoad, OwnMessageEditShowsForBothUsers) {
  ASSERT_FALSE(sent_event_.empty());
  // A right click on the message opens its menu.
  ASSERT_EQ(page().execute("const m = document.getElementById('event-' + arguments[0]);"
                           "const body = m && m.querySelector('.message-body'); if (!body) return false;"
                           "const r = body.getBoundingClientRect();"
                           "body.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, button: 2,"
                           "  clientX: r.left + 10, clientY: r.top + 10}));"
                           "return true;",
                           json::array{json::value(sent_event_)}),
            true)
      << "the sent message in the window";
  page().click(page().find_xpath("//div[contains(@class, 'context-menu')]//button[normalize-space()='Edit message']"));
  const std::string editor = page().find("textarea[aria-label=\"Edit message text or caption\"]");
  EXPECT_EQ(page().execute("return document.querySelector('textarea[aria-label=\"Edit message text or caption\"]').value;"),
            kSent);
  page().clear(editor);
  page().type(editor, kEdited);
  page().click(page().find("button[aria-label=\"Save edit\"]"));

  const std::string shown_text =
      "const m = document.getElementById('event-' + " + base_json(sent_event_) + ");"
      "return m ? m.querySelector('.message-body').innerText : '';";
  page().wait_until("the edited text marked as edited",
                    "const m = document.getElementById('event-' + " + base_json(sent_event_) + ");"
                    "const t = m ? m.querySelector('.message-body').innerText : '';"
                    "return t.includes(" + base_json(kEdited) + ") && t.includes('(edited)');");
  const std::string shown(page().execute(shown_text).as_string());
  EXPECT_EQ(shown.find(kSent), std::string::npos) << "the former text is gone: " << shown;
  page().wait_until("the composer back to new messages",
                    "return !!document.querySelector('textarea[aria-label=\"Message\"]');", 10s);

  // The second user's view: one replacement of the message, with the new text as its new content.
  std::vector<json::object> replacements;
  for (int i = 0; i < 100 && replacements.empty(); ++i) {
    auto answer = must(client_call(server_, friend_, "GET",
                                   "/_matrix/client/v3/rooms/" + encode_path_segment(lounge_) +
                                       "/messages?dir=b&limit=50"),
                       "read the room as the second user");
    for (const auto& event : answer.at("chunk").as_array()) {
      const auto& object = event.as_object();
      const auto* content = object.at("content").if_object();
      const auto* relation = content != nullptr ? content->if_contains("m.relates_to") : nullptr;
      const auto* link = relation != nullptr ? relation->if_object() : nullptr;
      if (object.at("type") == "m.room.message" && link != nullptr &&
          link->contains("rel_type") && link->at("rel_type") == "m.replace" && link->contains("event_id") &&
          link->at("event_id") == sent_event_.c_str()) {
        replacements.push_back(object);
      }
    }
    if (replacements.empty()) std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(replacements.size(), 1u) << "the second user sees one edit of the message";
  EXPECT_EQ(replacements[0].at("sender"), me_.user_id.c_str());
  EXPECT_EQ(replacements[0].at("content").at("m.new_content").at("body"), kEdited);
  EXPECT_EQ(replacements[0].at("content").at("body"), (std::string("* ") + kEdited).c_str());
}

// Both ways: what the program sends there leaves encrypted, shows once and is read by the second
// user's device; what that device sends (a message, a reply, an edit, a reaction) shows live.
TEST_F(MainRoad, EncryptedRoomWorksBothWays) {
  const std::string text = "A secret for the encrypted room";
  open_room("Demo secrets");
  page().type(page().find("textarea[aria-label=\"Message\"]"), text);
  page().click(page().find("button[aria-label=\"Send message\"]"));
  wait_for_timeline("the encrypted room's message in the window", text);
  std::vector<json::object> encrypted;
  for (int i = 0; i < 100 && encrypted.empty(); ++i) {
    auto answer = must(client_call(server_, friend_, "GET",
                                   "/_matrix/client/v3/rooms/" + encode_path_segment(secrets_) +
                                       "/messages?dir=b&limit=50"),
                       "read the encrypted room as the second user");
    for (const auto& event : answer.at("chunk").as_array()) {
      const auto& object = event.as_object();
      if (object.at("type") == "m.room.encrypted" && object.at("sender") == me_.user_id.c_str()) {
        encrypted.push_back(object);
      }
      EXPECT_FALSE(json::serialize(event).find(text) != std::string::npos) << "the text left in the clear";
    }
    if (encrypted.empty()) std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(encrypted.size(), 1u) << "one encrypted event from the program";
  EXPECT_EQ(encrypted[0].at("content").at("algorithm"), "m.megolm.v1.aes-sha2");
  const std::string sent_id(encrypted[0].at("event_id").as_string());

  // The room key reaches the second user's device with its sync; then the event opens there.
  matrix::DecryptedEvent opened;
  for (int i = 0; i < 100; ++i) {
    friend_device_sync();
    opened = friend_device_->encryption->decrypt_room_event(secrets_, json::value(encrypted[0]));
    if (!opened.undecryptable) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_FALSE(opened.undecryptable) << "the second user's device cannot read it: " << opened.reason;
  const json::value clear = json::parse(opened.json);
  EXPECT_EQ(clear.at("type"), "m.room.message");
  EXPECT_EQ(clear.at("content").at("body"), text.c_str());
  EXPECT_EQ(clear.at("sender"), me_.user_id.c_str());
  // The local echo and the server's copy must have become one line, not two.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(timeline_count(text), 1);

  // The other way. Each event is checked on the server too: none of its text in the clear.
  auto stored_encrypted = [](const std::string& event_id, const std::string& secret) {
    auto stored = must(client_call(server_, me_, "GET",
                                   "/_matrix/client/v3/rooms/" + encode_path_segment(secrets_) + "/event/" +
                                       encode_path_segment(event_id)),
                       "read an event of the encrypted room");
    EXPECT_EQ(stored.at("type"), "m.room.encrypted") << secret;
    EXPECT_EQ(json::serialize(stored).find(secret), std::string::npos) << "left in the clear: " << secret;
  };
  const std::string answer_text = "A secret answer from the second user";
  stored_encrypted(friend_device_sends("m.room.message", {{"msgtype", "m.text"}, {"body", answer_text}}),
                   answer_text);
  wait_for_timeline("the second user's encrypted message", answer_text);

  const std::string reply_text = "Your secret is safe with me";
  json::object reply = {{"msgtype", "m.text"},
                        {"body", "> <" + me_.user_id + "> " + text + "\n\n" + reply_text},
                        {"m.relates_to", {{"m.in_reply_to", {{"event_id", sent_id}}}}}};
  stored_encrypted(friend_device_sends("m.room.message", std::move(reply)), reply_text);
  wait_for_timeline("the encrypted reply", reply_text);
  page().wait_until("the encrypted reply's quote of the program's message",
                    "return [...document.querySelectorAll('.reply-context')].some((q) => q.innerText.includes(" +
                        base_json(text) + "));");

  const std::string original =
      friend_device_sends("m.room.message", {{"msgtype", "m.text"}, {"body", "Meet at the north gate"}});
  wait_for_timeline("the encrypted message before its edit", "Meet at the north gate");
  json::object edit = {{"msgtype", "m.text"},
                       {"body", "* Meet at the south gate"},
                       {"m.new_content", {{"msgtype", "m.text"}, {"body", "Meet at the south gate"}}},
                       {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", original}}}};
  stored_encrypted(friend_device_sends("m.room.message", std::move(edit)), "south gate");
  wait_for_timeline("the encrypted edit", "Meet at the south gate");
  EXPECT_EQ(timeline_count("Meet at the north gate"), 0);

  // A relation stays readable to the server by design (a reaction's key with it), only its type is hidden.
  stored_encrypted(friend_device_sends("m.reaction", {{"m.relates_to", {{"rel_type", "m.annotation"},
                                                                        {"event_id", sent_id},
                                                                        {"key", "🔒"}}}}),
                   "m.reaction");
  page().wait_until("the encrypted reaction on the program's message",
                    "return [...document.querySelectorAll('.reactions .reaction')].some((r) => "
                    "r.innerText.replace(/\\s+/g, ' ').trim() === '🔒 1');");
  EXPECT_EQ(timeline_count(answer_text), 1);
  open_room("Demo lounge");
}

// A picture pasted into the composer leaves as an image message carrying its bytes, shows in the
// timeline and opens in the media viewer.
TEST_F(MainRoad, PastedImageArrivesAndOpens) {
  const std::string png = base::to_string(must(base::decode_base64(kTestPictureBase64), "the test picture"));
  const std::string name = "pixel-dot.png";
  // Whether the picture at `selector` has loaded and shows the test picture's pixels: red 40 × x,
  // green 60 × y, blue 200.
  const std::string loaded_picture =
      "const img = document.querySelector(arguments[0]);"
      "if (!img || !img.complete || img.naturalWidth !== 6 || img.naturalHeight !== 4) return false;"
      "const canvas = document.createElement('canvas'); canvas.width = 6; canvas.height = 4;"
      "const g = canvas.getContext('2d'); g.drawImage(img, 0, 0);"
      "const px = g.getImageData(0, 0, 6, 4).data;"
      "for (let y = 0; y < 4; ++y) for (let x = 0; x < 6; ++x) {"
      "  const at = (y * 6 + x) * 4;"
      "  if (px[at] !== x * 40 || px[at + 1] !== y * 60 || px[at + 2] !== 200 || px[at + 3] !== 255) return false;"
      "}"
      "return true;";
  const auto picture_shows = [&](const std::string& selector) {
    for (int i = 0; i < 150; ++i) {
      if (page().execute(loaded_picture, json::array{json::value(selector)}) == true) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  };
  open_room("Demo lounge");
  paste_picture(name);
  // Before it is sent, the staged picture opens in the viewer from the program's own staged copy.
  page().wait_until("the staged picture's thumbnail",
                    "return !!document.querySelector('.composer-attachments button.open-preview img');");
  page().click(page().find(".composer-attachments button.open-preview"));
  ASSERT_TRUE(picture_shows(".media-viewer img.viewer-picture")) << "the staged picture in the media viewer";
  page().click(page().find(".media-viewer button.viewer-close"));
  page().wait_until("the viewer to close", "return !document.querySelector('.media-viewer');");
  page().click(page().find("button[aria-label=\"Send message\"]"));

  std::vector<json::object> seen;
  for (int i = 0; i < 150 && seen.empty(); ++i) {
    seen = friend_sees(lounge_, name);
    if (seen.empty()) std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(seen.size(), 1u) << "the second user receives the picture once";
  const auto& content = seen[0].at("content").as_object();
  EXPECT_EQ(content.at("msgtype"), "m.image");
  EXPECT_EQ(content.at("info").at("mimetype"), "image/png");
  EXPECT_EQ(content.at("info").at("size"), json::value(png.size()));
  const std::string mxc(content.at("url").as_string());
  ASSERT_EQ(mxc.rfind("mxc://", 0), 0u) << mxc;
  const std::string media = mxc.substr(6);
  const auto slash = media.find('/');
  ASSERT_NE(slash, std::string::npos) << mxc;
  auto download = must(client_request(server_, friend_, "GET",
                                      "/_matrix/client/v1/media/download/" +
                                          encode_path_segment(media.substr(0, slash)) + "/" +
                                          encode_path_segment(media.substr(slash + 1))),
                       "download the picture as the second user");
  EXPECT_EQ(download.status, 200);
  EXPECT_TRUE(download.body == png) << "the uploaded bytes differ from the pasted ones";

  // The timeline shows it from the program's own copy of the same bytes.
  ASSERT_TRUE(picture_shows(".timeline .media-image img")) << "the picture in the timeline";
  EXPECT_EQ(page().execute("return document.querySelectorAll('.timeline .media-image').length;").as_int64(), 1);

  page().click(page().find(".timeline .media-image"));
  ASSERT_TRUE(picture_shows(".media-viewer img.viewer-picture")) << "the picture in the media viewer";
  page().click(page().find(".media-viewer button.viewer-close"));
  page().wait_until("the viewer to close", "return !document.querySelector('.media-viewer');");
  // The program keeps its downloaded copy; the timeline's refresh naming it must not blank the tile.
  EXPECT_TRUE(picture_shows(".timeline .media-image img")) << "the picture stays in the timeline";
  EXPECT_EQ(page().execute("return document.querySelector('textarea[aria-label=\"Message\"]').value;"), "");
}

TEST_F(MainRoad, RestartRestoresAccountDraftAndHistory) {
  const std::string composer = page().find("textarea[aria-label=\"Message\"]");
  page().type(composer, kDraft);
  quit_program();

  restart_program();
  wait_for_restored_room_list();
  open_room("Demo lounge");
  wait_for_timeline("the history after restart", kEdited);
  wait_for_timeline("the reply after restart", "Welcome aboard, glad you made it");
  wait_for_draft(kDraft);
}

TEST_F(MainRoad, ReconnectsAfterServerRestartAndDeliversQueuedOnce) {
  page().wait_until("a healthy connection", "return document.querySelector('.connection-status')?.innerText === 'Connected';");
  homeserver("stop");
  page().wait_until("the connection trouble shown",
                    "const t = document.querySelector('.connection-status')?.innerText; return t === 'Reconnecting' || t === 'Disconnected';",
                    60s);
  const std::string composer = page().find("textarea[aria-label=\"Message\"]");
  page().clear(composer);
  page().type(composer, kQueued);
  page().click(page().find("button[aria-label=\"Send message\"]"));
  std::this_thread::sleep_for(2s);

  homeserver("start", true);
  page().wait_until("the connection back", "return document.querySelector('.connection-status')?.innerText === 'Connected';",
                    90s);
  // Delivery is tried once; what failed waits in the outbox until the user retries it there.
  page().click(page().find("button[aria-label=\"Delivery and outbox\"]"));
  const std::string card = "//div[contains(@class, 'result-card')][h3[text()=" + base_json(kQueued) + "]]";
  page().wait_until("the queued message in the outbox",
                    "return document.evaluate(" + base_json(card) +
                        ", document, null, XPathResult.BOOLEAN_TYPE, null).booleanValue;");
  page().click(page().find_xpath(card + "//button[text()='Retry']"));
  std::vector<json::object> seen;
  for (int i = 0; i < 300 && seen.empty(); ++i) {
    seen = friend_sees(lounge_, kQueued);
    if (seen.empty()) std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(seen.size(), 1u) << "the queued message is delivered";
  open_room("Demo lounge");
  wait_for_timeline("the queued message in the window", kQueued);
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(friend_sees(lounge_, kQueued).size(), 1u) << "delivered exactly once";
  EXPECT_EQ(timeline_count(kQueued), 1);
}

TEST_F(MainRoad, SignOutKeepsTheAccountAndResumesOnTheSameDevice) {
  auto devices = [] {
    return must(client_call(server_, me_, "GET", "/_matrix/client/v3/devices"), "list devices")
        .at("devices")
        .as_array()
        .size();
  };
  const std::size_t before = devices();
  const pid_t pid = page().program_pid();
  ASSERT_NE(pid, 0);

  // Signing out is the settings page's Disconnect, in the running program.
  page().click(page().find(".account-bar button[aria-label=\"Settings\"]"));
  page().wait_until("the settings page",
                    "return [...document.querySelectorAll('.settings-content h1')].some((h) => "
                    "h.innerText.trim() === 'Make yourself at home');",
                    10s);
  page().click(page().find_xpath("//button[normalize-space()='Disconnect account']"));
  page().wait_until("the sign-in page offering the saved account",
                    "if (document.querySelector('.settings-status')) return 'failed: ' + "
                    "document.querySelector('.settings-status').innerText;"
                    "return [...document.querySelectorAll('main.sign-in button')].some((b) => "
                    "b.innerText.trim() === 'Retry saved account');",
                    60s);
  EXPECT_FALSE(page().execute("return !!document.querySelector('main.sign-in input[type=password]');").as_bool())
      << "the saved account is offered instead of the sign-in form";
  EXPECT_TRUE(page()
                  .execute("return document.querySelector('main.sign-in').innerText.includes("
                           "'Your saved account is kept on this device.');")
                  .as_bool());
  ASSERT_EQ(page().program_pid(), pid) << "signing out keeps the program running";

  page().click(page().find_xpath("//main[contains(@class, 'sign-in')]//button[normalize-space()='Retry saved account']"));
  page().wait_until("the room list of the resumed account",
                    "return [...document.querySelectorAll('.room-button')].some((b) => b.getAttribute('aria-label') === 'Demo lounge');",
                    60s);
  open_room("Demo lounge");
  wait_for_timeline("the history of the resumed account", kEdited);
  EXPECT_EQ(devices(), before) << "resuming made no new device";
  EXPECT_EQ(page().program_pid(), pid);
}

}  // namespace
}  // namespace tovan::test::e2e
