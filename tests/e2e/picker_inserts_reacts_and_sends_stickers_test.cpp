// The emoji and sticker picker as a user meets it: its pictures come from the program's own assets,
// a searched emoji is inserted and sent, a pick in "React" reacts, a sticker of a collection written
// through the API reaches the second user in the plain room and, encrypted, in "Demo secrets", and a
// custom emoji of the second user's message shows its picture. The steps run in order and share one
// program.

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "tests/e2e/program_session.h"

namespace tovan::test::e2e {
namespace {
namespace json = boost::json;
using namespace std::chrono_literals;

// State key of the collection's event in the lounge. The account data that enables the collection
// names the same key, so the two writes must agree or the program has nothing to match.
constexpr char kPackKey[] = "lounge-faces";
// Serves three times: as the body written into the collection, as the end of the tile name that
// send_sticker waits for ("Lounge faces · A grin"), and as the body expected in the sent events.
constexpr char kStickerBody[] = "A grin";

// GoogleTest builds a new fixture object for each test, so what one step learns for a later one
// lives in static members. The steps rely on declaration order: the reaction needs the message
// sent before it, and the last two tests need the sticker uploaded before them, so none of these
// can be run alone by a filter.
class PickerInsertsReactsAndSendsStickers : public ProgramSession {
 protected:
  // Checks up to 100 times with 200 ms between, so it gives up after about 20 seconds plus the
  // time the checks take. The check runs on this thread and may fill variables of the caller; they
  // then hold the result of the last try.
  static bool eventually(const std::function<bool()>& check) {
    for (int i = 0; i < 100; ++i) {
      if (check()) return true;
      std::this_thread::sleep_for(200ms);
    }
    // One more look, because the loop ends with a sleep and something may have arrived during it.
    return check();
  }
  // Only the room id is encoded. The rest is appended as it is, so it must already be a valid path
  // and may carry a query string.
  static std::string room_path(const std::string& room, const std::string& rest) {
    return "/_matrix/client/v3/rooms/" + encode_path_segment(room) + rest;
  }
  // The events of `type` in `room` as the second user's server view holds them.
  static std::vector<json::object> friend_reads(const std::string& room, const std::string& type) {
    // Direction "b" reads backwards from the newest event, so the result is newest first and
    // covers just the latest 50 events of the room, of whatever type.
    auto answer = must(client_call(server_, friend_, "GET", room_path(room, "/messages?dir=b&limit=50")), "read the room");
    std::vector<json::object> found;
    for (const auto& event : answer.at("chunk").as_array()) {
      if (event.at("type") == type.c_str()) found.push_back(event.as_object());
    }
    return found;
  }

  // Returns only when at least one emoji tile is there, so a caller can search or change the mode
  // straight away.
  static void open_picker() {
    page().click(page().find("button[aria-label=\"Emoji and stickers\"]"));
    wait_for_tiles("All emoji");
  }
  // The section name ends up in a CSS selector inside a single-quoted script string; the quotes
  // that js_string puts round it become the quotes of the attribute value.
  static void wait_for_tiles(const std::string& section) {
    page().wait_until("the picker's " + section,
                      "return !!document.querySelector('.emoji-picker [aria-label=" + js_string(section) +
                          "] .picker-grid > button');",
                      30s);
  }
  // Does not wait for the filtered tiles. Callers go on to pick, which holds back its click until
  // the wanted tile is the first one.
  static void search(const std::string& text) {
    page().type(page().find(".emoji-picker input[type=search]"), text);
  }
  // Setting a select's value from a script fires no event, so the change event is sent by hand for
  // the page to notice; it bubbles so that a listener on a parent element hears it too.
  static void choose_mode(const std::string& mode) {
    page().execute("const s = document.querySelector('.emoji-picker select[aria-label=\"Emoji or stickers\"]');"
                   "s.value = arguments[0]; s.dispatchEvent(new Event('change', {bubbles: true})); return true;",
                   json::array{json::value(mode)});
  }
  // Clicks the first tile of `section` once its name reads `label`, and waits for the dialog to close.
  static void pick(const std::string& section, const std::string& label) {
    // An expression, not a found element: the wait evaluates it anew on each try, so it keeps
    // working when the grid replaces its tiles. Only the first tile counts, so a search must bring
    // the wanted emoji to the front.
    const std::string tile = "document.querySelector('.emoji-picker [aria-label=" + js_string(section) + "] .picker-grid > button')";
    page().wait_until("the tile " + label, "const t = " + tile + "; return !!t && t.getAttribute('aria-label') === " +
                                               js_string(label) + ";",
                      30s);
    // Clicking before the name matched could pick the first tile of the unfiltered list.
    page().click(page().find(".emoji-picker [aria-label=" + js_string(section) + "] .picker-grid > button"));
    // The next step works on the window behind the dialog, so the dialog has to be gone first.
    page().wait_until("the picker closed after picking " + label, "return !document.querySelector('.emoji-picker');", 30s);
  }
  // Opens the picker in sticker mode until the collection's sticker is listed (the program learns of
  // collections written elsewhere through its sync), then picks it.
  static void send_sticker() {
    // Each of the 30 tries waits 1.5 seconds for the list, so the collection has at least 45
    // seconds to come through before the test fails.
    for (int i = 0; i < 30; ++i) {
      open_picker();
      // The picker opens on emoji, as open_picker's own wait shows, so the mode has to be chosen
      // again on every try.
      choose_mode("stickers");
      // The driver waits for the returned promise, so this is a single look 1.5 seconds after the
      // mode change. A wait_until would not fit here, because a missing sticker is an ordinary
      // outcome of the early tries.
      const bool listed = page().execute(
                              "return new Promise((done) => setTimeout(() => done(!!document.querySelector("
                              "'.emoji-picker [aria-label=\"Stickers\"] .picker-grid > button')), 1500));") == true;
      if (listed) {
        pick("Stickers", std::string("Lounge faces · ") + kStickerBody);
        return;
      }
      // Closes this picker so that the next try opens a new one, which can list a collection
      // learned in the meantime.
      page().execute("document.querySelector('.dialog button.close-dialog').click(); return true;");
    }
    // FAIL marks the test failed but returns from this helper only; the calling test still goes on
    // to its own wait for the sticker.
    FAIL() << "the sticker never showed in the picker";
  }
  // The window shows the event's picture once it has loaded.
  static void wait_for_picture(const std::string& what, const std::string& event_id) {
    // An image that failed to load also reports complete, so the width above zero is what proves
    // that the picture was decoded.
    page().wait_until(what,
                      "const a = document.getElementById(" + js_string("event-" + event_id) + ");"
                      "const img = a && a.querySelector('.media-tile img');"
                      "return !!img && img.complete && img.naturalWidth > 0;",
                      60s);
  }

  // Event id of the thumbs-up message, set once the second user has received it and used as the
  // target of the reaction.
  static inline std::string thumbs_event_;
  // The mxc address the upload returned. Both sticker tests compare the received events with it,
  // and the last test uses it as the custom emoji's source.
  static inline std::string sticker_uri_;
};

TEST_F(PickerInsertsReactsAndSendsStickers, SignInAndOpenThePicker) {
  sign_in();
  open_room("Demo lounge");
  open_picker();
  // The first tile's picture is the 72-pixel file the program carries, from the page's own origin.
  page().wait_until("the first picture loaded",
                    "const img = document.querySelector('.emoji-picker [aria-label=\"All emoji\"] .picker-grid img');"
                    "return !!img && img.complete && img.naturalWidth > 0;",
                    30s);
  // Gathers everything in one script so that all values describe the same moment. The remote list
  // keeps only loads over http, https, ws or wss; loads by the page's own scheme do not match the
  // pattern.
  const json::value picture = page().execute(
      "const img = document.querySelector('.emoji-picker [aria-label=\"All emoji\"] .picker-grid img');"
      "const url = new URL(img.currentSrc);"
      "return {width: img.naturalWidth, height: img.naturalHeight, origin: url.origin === location.origin,"
      "        path: url.pathname, protocol: location.protocol,"
      "        remote: performance.getEntriesByType('resource').filter((e) => /^(https?|wss?):/.test(e.name)).map((e) => e.name)};");
  EXPECT_EQ(picture.at("width"), 72) << json::serialize(picture);
  EXPECT_EQ(picture.at("height"), 72);
  EXPECT_EQ(picture.at("origin"), true);
  EXPECT_TRUE(std::string(picture.at("path").as_string()).starts_with("/emoji/")) << json::serialize(picture);
  // The page itself is not served over http, so the equal origin checked above cannot be that of a
  // web server.
  EXPECT_FALSE(std::string(picture.at("protocol").as_string()).starts_with("http")) << json::serialize(picture);
  EXPECT_EQ(picture.at("remote"), json::array()) << "the page fetched from the network";
  // Leaves the window without a dialog, since the next test presses the picker's button again.
  page().execute("document.querySelector('.dialog button.close-dialog').click(); return true;");
}

TEST_F(PickerInsertsReactsAndSendsStickers, ASearchedEmojiIsInsertedAndSent) {
  open_picker();
  // Searches by the shortcode with its colons, while the tile found carries the plain name "thumbs
  // up".
  search(":thumbsup:");
  pick("All emoji", "thumbs up");
  const json::value text = page().execute("return document.querySelector('textarea[aria-label=\"Message\"]').value;");
  // The inserted text is two code points: the thumb U+1F44D and the variation selector U+FE0F,
  // which asks for the colourful form. The search on the second user's side uses the same pair, so
  // a dropped selector would already show here.
  ASSERT_EQ(text, "\U0001F44D\uFE0F");
  page().click(page().find("button[aria-label=\"Send message\"]"));
  std::vector<json::object> seen;
  // The assignment sits inside the check, so when the wait succeeds the variable holds the very
  // answer that ended it.
  ASSERT_TRUE(eventually([&] { return !(seen = friend_sees(lounge_, "\U0001F44D\uFE0F")).empty(); })) << "the second user never got it";
  EXPECT_EQ(seen.size(), 1u);
  thumbs_event_ = std::string(seen[0].at("event_id").as_string());
}

TEST_F(PickerInsertsReactsAndSendsStickers, APickInReactSendsOneReaction) {
  // Without the id from the previous test there is no message to react to, so the test stops here
  // and does not run into the 30-second wait.
  ASSERT_FALSE(thumbs_event_.empty());
  page().wait_until("the sent message in the window", "return !!document.getElementById(" + js_string("event-" + thumbs_event_) + ");", 30s);
  // Looks for the button inside this one message's element, so the reaction cannot land on another
  // message.
  page().execute("document.getElementById(arguments[0]).querySelector('button[aria-label=\"React\"]').click(); return true;",
                 json::array{json::value("event-" + thumbs_event_)});
  wait_for_tiles("All emoji");
  // A reaction is an emoji, so the picker opened from a message offers no switch to stickers.
  EXPECT_EQ(page().execute("return !!document.querySelector('.emoji-picker select[aria-label=\"Emoji or stickers\"]');"), false);
  search("party popper");
  pick("All emoji", "party popper");
  std::vector<json::object> reactions;
  ASSERT_TRUE(eventually([&] { return !(reactions = friend_reads(lounge_, "m.reaction")).empty(); })) << "no reaction arrived";
  // The wait above ends at the first reaction. A second's pause and a fresh read give a duplicate
  // time to arrive, so the count of one means something.
  std::this_thread::sleep_for(1s);
  reactions = friend_reads(lounge_, "m.reaction");
  ASSERT_EQ(reactions.size(), 1u);
  const json::value& relation = reactions[0].at("content").at("m.relates_to");
  // An annotation ties the reaction to its target by event id and carries the emoji as its key;
  // together with the sender these are the parts that make it this user's reaction to this
  // message.
  EXPECT_EQ(relation.at("rel_type"), "m.annotation");
  EXPECT_EQ(relation.at("event_id"), thumbs_event_.c_str());
  EXPECT_EQ(relation.at("key"), "\U0001F389");
  EXPECT_EQ(reactions[0].at("sender"), me_.user_id.c_str());
}

TEST_F(PickerInsertsReactsAndSendsStickers, AStickerOfALoungeCollectionReachesTheSecondUser) {
  // The signed-in user writes the collection and enables it everywhere through the API, as another
  // of their clients would.
  const auto png = must(base::decode_base64(kTestPictureBase64), "the picture");
  auto uploaded = must(client_request(server_, me_, "POST", "/_matrix/media/v3/upload?filename=grin.png",
                                      std::string_view(reinterpret_cast<const char*>(png.data()), png.size())),
                       "upload the sticker");
  // The status is checked before the answer is parsed, so a refused upload shows the server's
  // text.
  ASSERT_EQ(uploaded.status, 200) << uploaded.body;
  sticker_uri_ = std::string(uploaded.json().at("content_uri").as_string());
  // The size is that of the decoded bytes, not of the base64 text. The usage names both kinds, so
  // the picture may serve as a sticker and as an inline emoji.
  const json::object grin{{"url", sticker_uri_},
                          {"body", kStickerBody},
                          {"info", json::object{{"w", 6}, {"h", 4}, {"mimetype", "image/png"}, {"size", png.size()}}},
                          {"usage", json::array{"sticker", "emoticon"}}};
  must(client_call(server_, me_, "PUT", room_path(lounge_, std::string("/state/m.room.image_pack/") + kPackKey),
                   json::object{{"pack", json::object{{"display_name", "Lounge faces"}}}, {"images", json::object{{"grin", grin}}}}),
       "write the collection");
  // The account data maps the room to the collection's state key, with an empty object as the
  // value. This makes the collection usable outside the lounge, which the test in "Demo secrets"
  // depends on.
  must(client_call(server_, me_, "PUT",
                   "/_matrix/client/v3/user/" + encode_path_segment(me_.user_id) + "/account_data/m.image_pack.rooms",
                   json::object{{"rooms", json::object{{lounge_, json::object{{kPackKey, json::object()}}}}}}),
       "enable the collection everywhere");

  send_sticker();
  std::vector<json::object> stickers;
  // Asked of the server as the second user, so it proves delivery and not just what the sending
  // window displays.
  ASSERT_TRUE(eventually([&] { return !(stickers = friend_reads(lounge_, "m.sticker")).empty(); })) << "no sticker arrived";
  ASSERT_EQ(stickers.size(), 1u);
  EXPECT_EQ(stickers[0].at("content").at("url"), sticker_uri_.c_str());
  EXPECT_EQ(stickers[0].at("content").at("body"), kStickerBody);
  EXPECT_EQ(stickers[0].at("content").at("info").at("w"), 6);
  wait_for_picture("the sticker in the window", std::string(stickers[0].at("event_id").as_string()));
}

TEST_F(PickerInsertsReactsAndSendsStickers, TheSameStickerInDemoSecretsArrivesEncrypted) {
  open_room("Demo secrets");
  send_sticker();
  json::value clear;
  std::string event_id;
  // Ends as soon as a sticker has been opened, or after 100 rounds with 200 ms between them.
  for (int i = 0; i < 100 && clear.is_null(); ++i) {
    // Syncs before reading, because the device can open the sticker only once it has received the
    // room key.
    friend_device_sync();
    auto answer = must(client_call(server_, friend_, "GET", room_path(secrets_, "/messages?dir=b&limit=50")), "read the secrets");
    for (const auto& event : answer.at("chunk").as_array()) {
      // Checked for every event of every round: in an encrypted room the outer type must never
      // reveal a sticker. It records a failure and lets the loop go on.
      EXPECT_NE(event.at("type"), "m.sticker") << "a sticker left in the clear";
      if (event.at("type") != "m.room.encrypted" || event.at("sender") != me_.user_id.c_str()) continue;
      const matrix::DecryptedEvent opened = friend_device_->encryption->decrypt_room_event(secrets_, event);
      // Not an error yet: the key may come with a later sync, and the next round tries the same
      // event again.
      if (opened.undecryptable) continue;
      json::value candidate = json::parse(opened.json);
      if (candidate.at("type") == "m.sticker") {
        clear = std::move(candidate);
        // The id is taken from the outer event, the one the server knows, because wait_for_picture
        // builds the element's id from it.
        event_id = std::string(event.at("event_id").as_string());
      }
    }
    if (clear.is_null()) std::this_thread::sleep_for(200ms);
  }
  ASSERT_FALSE(clear.is_null()) << "the second user's device never opened a sticker";
  EXPECT_EQ(clear.at("content").at("url"), sticker_uri_.c_str());
  EXPECT_EQ(clear.at("content").at("body"), kStickerBody);
  wait_for_picture("the encrypted sticker in the window", event_id);
}

TEST_F(PickerInsertsReactsAndSendsStickers, TheSecondUsersCustomEmojiShowsItsPicture) {
  open_room("Demo lounge");
  // The alt text is what the wait below finds the picture by, so the two must stay the same.
  const std::string html = "Look <img data-mx-emoticon src=\"" + sticker_uri_ + "\" alt=\":grin:\" title=\":grin:\" height=\"32\">";
  // The server treats a repeated transaction id as the same message sent again, so every send
  // needs its own.
  must(client_call(server_, friend_, "PUT", room_path(lounge_, "/send/m.room.message/" + unique_transaction_id()),
                   json::object{{"msgtype", "m.text"}, {"body", "Look :grin:"}, {"format", "org.matrix.custom.html"}, {"formatted_body", html}}),
       "the second user's message");
  // A browser cannot load an mxc address, so the page must have replaced the source with one it
  // can show; the check demands that as well as a decoded picture.
  page().wait_until("the custom emoji's picture",
                    "const img = [...document.querySelectorAll('.timeline img.inline-emoji')].find((i) => i.alt === ':grin:');"
                    "return !!img && img.complete && img.naturalWidth > 0 && !img.src.startsWith('mxc:');",
                    60s);
}

}  // namespace
}  // namespace tovan::test::e2e
