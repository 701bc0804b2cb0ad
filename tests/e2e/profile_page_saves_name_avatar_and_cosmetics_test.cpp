// Settings → Profile reaches the user's Matrix profile: a new name and picture that the second user
// reads back byte for byte and the account bar shows, shared cosmetics in the profile field, and a
// save refused once the field was changed elsewhere.

#include <chrono>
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

// The tests share one page and one profile. The second goes back to the chat, so the third opens
// the settings again; the fourth carries on in the form that the third has just saved, and its
// text builds on the biography typed there.
class ProfilePageSavesNameAvatarAndCosmetics : public ProgramSession {
 protected:
  static std::string profile_path() { return "/_matrix/client/v3/profile/" + encode_path_segment(me_.user_id); }

  // The user's profile as the second user reads it.
  static json::object friend_reads_profile() {
    const json::value profile = must(client_call(server_, friend_, "GET", profile_path()), "the user's profile");
    return profile.as_object();
  }

  // The text must match in full, so a status left from an earlier save does not satisfy a wait for
  // a different one.
  static void wait_for_status(const std::string& text) {
    page().wait_until("the status " + text,
                      "const s = document.querySelector('.settings-status'); return !!s && s.textContent === " +
                          js_string(text) + ";",
                      30s);
  }

  // Searches at the moment of the call, so call it right where the button is needed; the page may
  // have drawn other buttons since.
  static std::string button(const std::string& label) {
    return page().find_xpath("//button[normalize-space()=" + js_string(label) + "]");
  }

  // Matches the beginning of the label, which may go on with a hint or the field's content, and
  // accepts both one-line and multi-line fields.
  static std::string field(const std::string& label) {
    return page().find_xpath("//label[starts-with(normalize-space(), " + js_string(label) + ")]//*[self::input or self::textarea]");
  }

  // Puts a picture into a file chooser as a user's choice does.
  static void choose_file(const std::string& css, const std::string& name, const std::string& base64) {
    // A script cannot give a file input a path, but it may assign a file list taken from a
    // DataTransfer. The base64 text is turned back into bytes first, and the change event is sent
    // by hand because the assignment fires none.
    page().execute(
        "const bytes = Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0));"
        "const data = new DataTransfer();"
        "data.items.add(new File([bytes], arguments[1], {type: 'image/png'}));"
        "const input = document.querySelector(arguments[2]);"
        "input.files = data.files;"
        "input.dispatchEvent(new Event('change', {bubbles: true}));"
        "return true;",
        json::array{json::value(base64), json::value(name), json::value(css)});
  }
};

TEST_F(ProfilePageSavesNameAvatarAndCosmetics, SignInAndOpenTheProfile) {
  sign_in();
  page().click(page().find("nav[aria-label=\"Conversations\"] button[aria-label=\"Settings\"]"));
  page().click(page().find_xpath("//nav[@aria-label='Settings categories']/button[normalize-space()='Profile']"));
  // A field that exists but is disabled does not count, as the profile may still be loading.
  page().wait_until("the profile loaded",
                    "const i = [...document.querySelectorAll('label')].find((l) => l.textContent.trim().startsWith('Display name'));"
                    "const f = i && i.querySelector('input'); return !!f && !f.disabled;",
                    30s);
  // The run's server lets the user set the field, so the cosmetics can be edited.
  page().wait_until("the cosmetics editable",
                    "const s = document.querySelector('.profile-cosmetics select'); return !!s && !s.disabled;", 30s);
}

TEST_F(ProfilePageSavesNameAvatarAndCosmetics, NameAndPictureReachTheServer) {
  const std::string name = field("Display name");
  // Typing adds to what a field holds, so the old name has to go first.
  page().clear(name);
  page().type(name, "Profile Tester");
  choose_file(".profile-identity input[type=file]", "me.png", kTestPictureBase64);
  // The preview shows that the page has taken in the file; saving sooner might leave the picture
  // out.
  page().wait_until("the new picture's preview", "return !!document.querySelector('img[alt=\"New avatar preview\"]');");
  page().click(button("Save profile"));
  wait_for_status("Profile saved");

  const json::object profile = friend_reads_profile();
  EXPECT_EQ(profile.at("displayname"), "Profile Tester");
  const std::string uri(profile.at("avatar_url").as_string());
  ASSERT_TRUE(uri.starts_with("mxc://")) << uri;
  const std::string rest = uri.substr(6);
  const auto slash = rest.find('/');
  // Downloaded as the second user, which shows that others can fetch the avatar too.
  auto media = must(client_request(server_, friend_, "GET",
                                   "/_matrix/client/v1/media/download/" + encode_path_segment(rest.substr(0, slash)) + "/" +
                                       encode_path_segment(rest.substr(slash + 1))),
                    "the avatar's download");
  ASSERT_EQ(media.status, 200);
  const auto sent = must(base::decode_base64(kTestPictureBase64), "the picture");
  // Compares every byte, so a picture that was scaled or encoded again on the way would fail.
  EXPECT_TRUE(media.body == std::string(sent.begin(), sent.end())) << "the avatar holds the chosen picture's bytes";

  // The account bar shows the new name and the picture.
  page().click(button("← Back to chat"));
  // Both conditions are tested together, because the name and the picture may arrive at different
  // times.
  page().wait_until("the account bar",
                    "const b = document.querySelector('.account-bar');"
                    "return !!b && b.querySelector('.account-name')?.textContent === 'Profile Tester' &&"
                    " !!b.querySelector('.avatar img[src]');",
                    30s);
}

TEST_F(ProfilePageSavesNameAvatarAndCosmetics, CosmeticsReachTheProfileField) {
  page().click(page().find("nav[aria-label=\"Conversations\"] button[aria-label=\"Settings\"]"));
  page().click(page().find_xpath("//nav[@aria-label='Settings categories']/button[normalize-space()='Profile']"));
  page().wait_until("the cosmetics editable",
                    "const s = document.querySelector('.profile-cosmetics select'); return !!s && !s.disabled;", 30s);
  // The select is set by script, so the change event has to be sent as well for the page to take
  // the value over.
  page().execute(
      "const s = document.querySelector('.profile-cosmetics select'); s.value = 'ring';"
      "s.dispatchEvent(new Event('change', {bubbles: true})); return true;");
  // Only switches the custom colour on. No colour is chosen, so the "#b4a5ff" expected below is
  // the one the page offers by default.
  page().click(field("Use a custom name colour"));
  page().type(field("About you"), "Hello from the profile page");
  page().click(button("Save cosmetics"));
  wait_for_status("Profile cosmetics saved");

  const json::object profile = friend_reads_profile();
  // Checked before the field is read, so a missing field fails with the whole profile in the
  // message.
  ASSERT_TRUE(profile.contains(kCosmeticsField)) << json::serialize(profile);
  const json::object& cosmetics = profile.at(kCosmeticsField).as_object();
  EXPECT_EQ(cosmetics.at("frame"), "ring");
  EXPECT_EQ(cosmetics.at("nameColour"), "#b4a5ff");
  EXPECT_EQ(cosmetics.at("bio"), "Hello from the profile page");
  EXPECT_EQ(cosmetics.at("version"), 1);
}

TEST_F(ProfilePageSavesNameAvatarAndCosmetics, AChangeMadeElsewhereIsRefused) {
  // Starts from the saved field and changes only the biography, so the two versions differ in
  // nothing else.
  json::object elsewhere = friend_reads_profile().at(kCosmeticsField).as_object();
  elsewhere["bio"] = "Written on another device";
  // Written with the user's own account but past the page, whose form still rests on the older
  // version.
  must(client_call(server_, me_, "PUT", profile_path() + "/" + kCosmeticsField, json::object{{kCosmeticsField, elsewhere}}),
       "the field written elsewhere");
  // Added after the text already in the field, which gives the joined sentence checked at the end.
  page().type(field("About you"), " and more");
  page().click(button("Save cosmetics"));
  wait_for_status("Your profile cosmetics changed elsewhere. Reload before saving.");
  // The refused save must leave the other device's text on the server untouched.
  EXPECT_EQ(friend_reads_profile().at(kCosmeticsField).at("bio"), "Written on another device");
  // The edits stay on screen.
  EXPECT_EQ(page().execute("return document.querySelector('.profile-cosmetics textarea').value;"),
            "Hello from the profile page and more");
}

}  // namespace
}  // namespace tovan::test::e2e
