// An image collection made in the room settings' Collections tab, as it reaches the server: the pack
// state event with its picture, the account's global list, and a save refused after another device
// of the same user changed the pack meanwhile (whose change stays in the room and shows once the tab's
// button is pressed again).

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "tests/e2e/program_session.h"

namespace tovan::test::e2e {
namespace {
namespace json = boost::json;
using namespace std::chrono_literals;

// The tests are steps of one story and depend on their order: the first signs in and leaves the
// Collections tab open, the second creates the pack and records its state key, and the later ones
// work on that same pack and page. The page is driven through labels and button texts, while the
// outcome is read from the server, as the second user for room state and as the user for account
// data. Waiting on a status or a changed button text comes before a server read, because a click
// returns before the request behind it has finished.
class CollectionsTabCreatesAndGuardsAPack : public ProgramSession {
 protected:
  // Only the room ID is encoded here, and `rest` is appended as it stands, so a caller must encode
  // variable segments itself, as the PUT of the changed pack does with `key_`.
  static std::string room_path(const std::string& rest = "") {
    return "/_matrix/client/v3/rooms/" + encode_path_segment(lounge_) + rest;
  }
  // The image packs with images that the second user reads in the room's state.
  static std::vector<json::object> friend_reads_packs() {
    // Reading with the second user's account shows that a pack is really in the shared room state
    // and not just in the first user's page.
    auto answer = must(client_call(server_, friend_, "GET", room_path("/state")), "the room's state");
    std::vector<json::object> packs;
    for (const auto& event : answer.as_array()) {
      const json::object& object = event.as_object();
      if (object.at("type") != "m.room.image_pack") continue;
      const json::object& content = object.at("content").as_object();
      // A state event stays in the room's state once written, so a pack without images would still
      // be listed; such entries are left out of the count.
      if (content.contains("images") && !content.at("images").as_object().empty()) packs.push_back(object);
    }
    return packs;
  }
  // Sleeps 200 ms after each failed check, so it gives up after about 20 seconds plus the time of
  // the checks, with one last check after the final sleep. The check may store what it read: on
  // success the caller then holds the very value that passed.
  static bool eventually(const std::function<bool()>& check) {
    for (int i = 0; i < 100; ++i) {
      if (check()) return true;
      std::this_thread::sleep_for(200ms);
    }
    return check();
  }
  static void tab(const std::string& name) {
    // The quoted text from `js_string` serves as an XPath literal here. XPath 1.0 has no escapes
    // inside literals, so names passed to these helpers must be free of quotes and backslashes.
    page().click(page().find_xpath("//div[contains(@class, 'editor-tabs')]//button[normalize-space()=" + js_string(name) + "]"));
  }
  static void press(const std::string& label) {
    // A disabled button is not matched, so a press cannot land on a control that would ignore it.
    page().click(page().find_xpath("//div[contains(@class, 'room-editor')]//button[normalize-space()=" + js_string(label) +
                                   " and not(@disabled)]"));
  }
  static std::string field(const std::string& label) {
    // The label is matched by its beginning because its text content includes everything nested in
    // it, such as a hint after the name. The result is an element handle that `type`, `clear` and
    // `click` accept.
    return page().find_xpath("//div[contains(@class, 'collection-form')]//label[starts-with(normalize-space(), " +
                             js_string(label) + ")]//input");
  }
  static void wait_for_status(const std::string& text) {
    // The text is compared whole, so a different status, such as an error in place of "Collection
    // saved", lets the wait run out and does not pass as success.
    page().wait_until("the status " + text,
                      "const s = document.querySelector('.room-editor .settings-status');"
                      "return !!s && s.textContent === " + js_string(text) + ";",
                      30s);
  }

  // Static because GoogleTest builds a new fixture object for each test, and an ordinary member
  // would be lost between the test that reads the key and those that use it.
  static inline std::string key_;
};

TEST_F(CollectionsTabCreatesAndGuardsAPack, SignInAndOpenTheCollections) {
  sign_in();
  open_room("Demo lounge");
  page().click(page().find("button[aria-label=\"Room settings\"]"));
  page().wait_until("the settings tabs", "return !!document.querySelector('.room-editor .editor-tabs');", 30s);
  tab("Collections");
  page().wait_until("the create button",
                    "return [...document.querySelectorAll('.manage-collections button')].some((b) => b.textContent === 'Create collection');",
                    30s);
}

TEST_F(CollectionsTabCreatesAndGuardsAPack, ACollectionWithAStickerReachesTheRoom) {
  press("Create collection");
  page().type(field("Collection name"), "Lounge faces");
  page().type(field("Image shortcode"), "grin");
  page().type(field("Description"), "A grin");
  page().click(field("Use as a sticker"));
  // The file is built inside the page. `atob` gives one character per byte, which `charCodeAt`
  // turns back into bytes, and the `DataTransfer` supplies the `FileList` that `input.files`
  // requires. Assigning files from a script fires no event, so the `change` event is dispatched by
  // hand; without it the form would not learn of the picture.
  page().execute(
      "const bytes = Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0));"
      "const data = new DataTransfer();"
      "data.items.add(new File([bytes], 'grin.png', {type: 'image/png'}));"
      "const input = document.querySelector('.collection-form input[type=file]');"
      "input.files = data.files;"
      "input.dispatchEvent(new Event('change', {bubbles: true}));"
      "return true;",
      json::array{json::value(kTestPictureBase64)});
  press("Save collection");
  wait_for_status("Collection saved");

  std::vector<json::object> packs;
  // The assignment inside the check keeps the last list read, so the lines below look at the same
  // answer that had exactly one pack.
  ASSERT_TRUE(eventually([&] { return (packs = friend_reads_packs()).size() == 1; })) << "one pack in the room";
  key_ = std::string(packs[0].at("state_key").as_string());
  // `regex_match` must cover the whole key: exactly 32 lowercase hexadecimal digits, with nothing
  // before or after.
  EXPECT_TRUE(std::regex_match(key_, std::regex("[0-9a-f]{32}"))) << key_;
  const json::object& content = packs[0].at("content").as_object();
  EXPECT_EQ(content.at("pack").at("display_name"), "Lounge faces");
  const json::object& grin = content.at("images").at("grin").as_object();
  EXPECT_EQ(grin.at("body"), "A grin");
  EXPECT_EQ(grin.at("usage"), (json::array{json::value("sticker")}));
  const std::string uri(grin.at("url").as_string());
  ASSERT_TRUE(uri.starts_with("mxc://")) << uri;
  const std::string rest = uri.substr(6);
  const auto slash = rest.find('/');
  auto media = must(client_request(server_, friend_, "GET",
                                   "/_matrix/client/v1/media/download/" + encode_path_segment(rest.substr(0, slash)) + "/" +
                                       encode_path_segment(rest.substr(slash + 1))),
                    "the picture's download");
  ASSERT_EQ(media.status, 200);
  const auto sent = must(base::decode_base64(kTestPictureBase64), "the picture");
  // Compared inside `EXPECT_TRUE` so that a failure prints the message and not two runs of binary
  // data.
  EXPECT_TRUE(media.body == std::string(sent.begin(), sent.end())) << "the downloaded bytes are the picture's";
}

TEST_F(CollectionsTabCreatesAndGuardsAPack, EnablingGloballyReachesTheAccountData) {
  press("Enable globally");
  page().wait_until("the switch turned",
                    "return [...document.querySelectorAll('.manage-collections button')].some((b) => b.textContent === 'Disable globally');",
                    30s);
  auto list = must(client_call(server_, me_, "GET",
                               "/_matrix/client/v3/user/" + encode_path_segment(me_.user_id) + "/account_data/m.image_pack.rooms"),
                   "the global list");
  // The list nests room ID, then the pack's state key, then an empty object. A missing level makes
  // `at` throw, which fails the test as well.
  EXPECT_EQ(list.at("rooms").at(lounge_).at(key_), json::object()) << json::serialize(list);
}

TEST_F(CollectionsTabCreatesAndGuardsAPack, AChangeFromAnotherDeviceRefusesTheNextSave) {
  // The same user's other session rewrites the pack while the tab still shows the old one.
  const json::object elsewhere{{"pack", json::object{{"display_name", "Changed elsewhere"}}},
                               {"images", friend_reads_packs().at(0).at("content").at("images")}};
  // A state PUT replaces the content whole, so the images are carried over. Without them
  // `friend_reads_packs` would skip the pack and the count below would be 0.
  must(client_call(server_, me_, "PUT", room_path("/state/m.room.image_pack/" + encode_path_segment(key_)), elsewhere),
       "the other device's change");
  press("Edit collection");
  // Typing adds to what the field already holds, so the old name is cleared first.
  page().clear(field("Collection name"));
  page().type(field("Collection name"), "Mine");
  press("Save collection");
  wait_for_status("This image collection changed elsewhere. Reload before saving.");
  const std::vector<json::object> packs = friend_reads_packs();
  ASSERT_EQ(packs.size(), 1u);
  // Comparing the entire content, not just the name, shows that no part of the refused edit was
  // merged in.
  EXPECT_EQ(packs[0].at("content"), elsewhere);
}

TEST_F(CollectionsTabCreatesAndGuardsAPack, PressingCollectionsAgainShowsTheChangeFromElsewhere) {
  // The open tab's own button is the way to reload after the refusal.
  tab("Collections");
  // "Changed elsewhere" was never typed into this page, so the card can only have it from the
  // server.
  page().wait_until("the list read again",
                    "return [...document.querySelectorAll('.manage-collections .result-card strong')]"
                    ".some((name) => name.textContent === 'Changed elsewhere');",
                    30s);
}

}  // namespace
}  // namespace tovan::test::e2e
