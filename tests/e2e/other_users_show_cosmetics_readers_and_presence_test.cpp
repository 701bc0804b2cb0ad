// What the second user does to their profile shows in the program: with their picture set, a record with
// a bad colour draws the plain look and no error, then good cosmetics colour their name and frame their avatar, and
// their avatar opens the profile card with banner and bio; their read receipt shows their picture as a
// reader; and in a direct chat they start, their presence marks the room away and back.

#include <chrono>
#include <string>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "matrix/media.h"
#include "run_async.h"
#include "tests/e2e/program_session.h"

namespace tovan::test::e2e {
namespace {
namespace json = boost::json;
using namespace std::chrono_literals;

class OtherUsersShowCosmeticsReadersAndPresence : public ProgramSession {
 protected:
  static std::string friend_profile_path() { return "/_matrix/client/v3/profile/" + encode_path_segment(friend_.user_id); }

  static void friend_sets_cosmetics(const json::object& record) {
    must(client_call(server_, friend_, "PUT", friend_profile_path() + "/" + kCosmeticsField, json::object{{kCosmeticsField, record}}),
         "the second user's cosmetics");
  }

  // Uploaded from the second user's own device, declared as the PNG it is.
  static std::string friend_uploads_picture() {
    const auto bytes = must(base::decode_base64(kTestPictureBase64), "the picture");
    matrix::MediaUpload upload;
    upload.content_type = "image/png";
    upload.bytes = std::string(bytes.begin(), bytes.end());
    auto uri = matrix::testing::run_async(matrix::upload_media(friend_device_->client->api(), upload));
    if (!uri) throw std::runtime_error("the second user's upload: " + uri.error());
    return uri->text();
  }

  // The look of the newest message group whose text holds `text`: its name colour and avatar classes.
  static json::value look_of(const std::string& text) {
    return page().execute(
        "const groups = [...document.querySelectorAll('.timeline article.message')].filter((a) => a.innerText.includes(arguments[0]));"
        "const a = groups[groups.length - 1]; if (!a) return null;"
        "const name = a.querySelector('button.sender-name'); const avatar = a.querySelector('.message-avatar .avatar');"
        "return {colour: name ? getComputedStyle(name).color : '', avatar: avatar ? avatar.className : '',"
        " picture: !!a.querySelector('.message-avatar .avatar img[src]')};",
        json::array{json::value(text)});
  }

  static void wait_for_look(const std::string& what, const std::string& text, const std::string& condition) {
    page().wait_until(what,
                      "const groups = [...document.querySelectorAll('.timeline article.message')].filter((a) => a.innerText.includes(" +
                          js_string(text) +
                          "));"
                          "const a = groups[groups.length - 1]; if (!a) return false;"
                          "const name = a.querySelector('button.sender-name'); const avatar = a.querySelector('.message-avatar .avatar');"
                          "return !!name && !!avatar && (" + condition + ");",
                      60s);
  }

  static json::object record(const std::string& name_colour, const std::string& frame) {
    return json::object{{"version", 1},           {"nameColour", name_colour}, {"bannerStart", "#112233"},
                        {"bannerEnd", "#445566"}, {"frame", frame},            {"bio", "Second user here"},
                        {"bannerMxcUri", nullptr}};
  }
};

TEST_F(OtherUsersShowCosmeticsReadersAndPresence, ABadRecordDrawsThePlainLookWithoutAnError) {
  // Their picture comes first: the page keeps a reader's profile as it first fetched it.
  const std::string avatar = friend_uploads_picture();
  must(client_call(server_, friend_, "PUT", friend_profile_path() + "/avatar_url", json::object{{"avatar_url", avatar}}),
       "the second user's avatar");
  friend_sets_cosmetics(record("red;x", "ring"));
  must(send_text(server_, friend_, lounge_, "Plain look first"), "the second user's message");
  sign_in();
  open_room("Demo lounge");
  wait_for_timeline("the second user's message", "Plain look first");
  // Give the lookup its time: nothing it brings may colour or frame anything.
  std::this_thread::sleep_for(3s);
  const json::value look = look_of("Plain look first");
  ASSERT_TRUE(look.is_object());
  EXPECT_EQ(look.at("avatar").as_string().find("avatar-ring"), json::string::npos) << json::serialize(look);
  EXPECT_NE(look.at("colour"), "rgb(255, 0, 0)");
  EXPECT_EQ(page().execute("return document.querySelector('.status-banner')?.innerText ?? '';"), "");
}

TEST_F(OtherUsersShowCosmeticsReadersAndPresence, CosmeticsColourTheNextMessageAndFillTheCard) {
  json::object good = record("#00ff00", "double");
  good["bannerMxcUri"] = friend_uploads_picture();
  friend_sets_cosmetics(good);
  // A message of the user's between the two, so the second user's next one heads a group of its own.
  must(send_text(server_, me_, lounge_, "Nice to see you"), "the user's message");
  must(send_text(server_, friend_, lounge_, "Dressed up now"), "the second user's message");
  wait_for_timeline("the second message", "Dressed up now");
  wait_for_look("the name colour and frame", "Dressed up now",
                "getComputedStyle(name).color === 'rgb(0, 255, 0)' && avatar.className.includes('avatar-double')");
  // Their avatar opens the card with the banner picture and the bio.
  page().execute(
      "const groups = [...document.querySelectorAll('.timeline article.message')].filter((a) => a.innerText.includes('Dressed up now'));"
      "groups[groups.length - 1].querySelector('button.avatar-button').click(); return true;");
  page().wait_until("the profile card",
                    "const c = document.querySelector('dialog[open] .profile-card');"
                    "return !!c && c.innerText.includes('Second user here') && c.innerText.includes(" + js_string(friend_.user_id) + ");",
                    30s);
  page().wait_until("the banner picture",
                    "const i = document.querySelector('dialog[open] .profile-card-banner img[alt=\"Profile banner\"]');"
                    "return !!i && i.complete && i.naturalWidth > 0;",
                    30s);
  const json::value banner = page().execute("return document.querySelector('dialog[open] .profile-card-banner').getAttribute('style');");
  EXPECT_NE(banner.as_string().find("rgb(17, 34, 51)"), json::string::npos) << json::serialize(banner);
  page().execute("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); return true;");
  page().wait_until("the card closed", "return !document.querySelector('dialog[open]');", 30s);
}

TEST_F(OtherUsersShowCosmeticsReadersAndPresence, TheirReceiptShowsTheirPicture) {
  const std::string own = must(send_text(server_, me_, lounge_, "Read this please"), "the user's message");
  wait_for_timeline("the user's message", "Read this please");
  must(client_call(server_, friend_, "POST",
                   "/_matrix/client/v3/rooms/" + encode_path_segment(lounge_) + "/receipt/m.read/" + encode_path_segment(own),
                   json::object{}),
       "the second user's receipt");
  page().wait_until("their picture as a reader",
                    "const groups = [...document.querySelectorAll('.timeline article.message')].filter((a) => a.innerText.includes('Read this please'));"
                    "const g = groups[groups.length - 1];"
                    "return !!g && [...g.querySelectorAll('.reader-avatar')].some((r) => !!r.querySelector('img[src]'));",
                    60s);
}

TEST_F(OtherUsersShowCosmeticsReadersAndPresence, PresenceMarksTheirDirectChat) {
  must(create_room(server_, friend_,
                   json::object{{"preset", "trusted_private_chat"},
                                {"is_direct", true},
                                {"invite", json::array{json::value(me_.user_id)}}}),
       "the second user's direct chat");
  const std::string entry = "button.room-button[title^=\"Invitation to\"]";
  page().wait_until("the invitation", "return !!document.querySelector(" + js_string(entry) + ");", 60s);
  page().click(page().find(entry));
  page().click(page().find_xpath("//button[normalize-space()='Join room']"));
  const std::string presence_path = "/_matrix/client/v3/presence/" + encode_path_segment(friend_.user_id) + "/status";
  const std::string away =
      "return [...document.querySelectorAll('.room-row')].some((r) => !r.querySelector('.room-button')?.title?.startsWith('Invitation') &&"
      " r.querySelector('.avatar-frame-box.away'));";
  must(client_call(server_, friend_, "PUT", presence_path, json::object{{"presence", "unavailable"}}), "away");
  page().wait_until("the direct chat marked away", away, 60s);
  must(client_call(server_, friend_, "PUT", presence_path, json::object{{"presence", "offline"}}), "offline");
  page().wait_until("the mark cleared",
                    "return ![...document.querySelectorAll('.room-row .avatar-frame-box')].some((b) => b.classList.contains('away') || b.classList.contains('online'));",
                    60s);
}

}  // namespace
}  // namespace tovan::test::e2e
