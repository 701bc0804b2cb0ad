// The settings page keeps what the user chooses: start at login writes and removes the autostart entry
// that names the program with "--startup", the launch preference reaches window-launch.json, the version
// line shows the program's own version, quiet hours and the typing switch reach the account's other
// device through the personal metadata room (and with typing off the second user sees no typing notice),
// and trusted playback hosts are saved in preferences.json once each, trimmed and in lower case.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "encrypted_device.h"
#include "matrix/identifiers.h"
#include "matrix/timeline_requests.h"
#include "run_async.h"
#include "tests/e2e/program_session.h"

namespace tovan::test::e2e {
namespace {
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

class SettingsKeepStartupQuietHoursAndHosts : public ProgramSession {
 protected:
  static fs::path autostart_file() { return config_home() / "autostart" / "io.tovanchat.desktop.desktop"; }
  static fs::path config_file(const std::string& name) { return config_home() / "korvane" / "config" / name; }

  static std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<missing>";
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  // Waits until the file holds what `holds` accepts; answers its last text.
  template <typename Check>
  static std::string wait_for_file(const fs::path& path, Check holds) {
    std::string text = read_text(path);
    for (int i = 0; i < 100 && !holds(text); ++i) {
      std::this_thread::sleep_for(100ms);
      text = read_text(path);
    }
    return text;
  }

  static void choose_section(const std::string& label) {
    page().click(page().find_xpath("//nav[@aria-label='Settings categories']/button[normalize-space()=" + js_string(label) + "]"));
  }

  static std::string toggle(const std::string& label) {
    return page().find_xpath("//label[normalize-space()=" + js_string(label) + "]/input");
  }

  static void wait_for_toggle(const std::string& label, bool checked) {
    page().wait_until(label + (checked ? " on" : " off"),
                      "const l = [...document.querySelectorAll('label')].find((x) => x.textContent.trim() === " +
                          js_string(label) + "); const i = l && l.querySelector('input');"
                          "return !!i && !i.disabled && i.checked === " + (checked ? "true" : "false") + ";");
  }

  static void wait_for_status(const std::string& text) {
    page().wait_until("the status " + text,
                      "const s = document.querySelector('.settings-status'); return !!s && s.textContent === " +
                          js_string(text) + ";");
  }

  static void open_settings() {
    page().click(page().find("nav[aria-label=\"Conversations\"] button[aria-label=\"Settings\"]"));
    page().wait_until("the settings page", "return !!document.querySelector('nav[aria-label=\"Settings categories\"]');");
  }

  // Notifications & privacy: sets both switches, saves, and goes back to the chat.
  static void save_quiet_hours_and_typing(bool quiet, bool typing) {
    choose_section("Notifications & privacy");
    wait_for_toggle("Enable quiet hours", !quiet);
    wait_for_toggle("Send typing indicators", !typing);
    page().click(toggle("Enable quiet hours"));
    wait_for_toggle("Enable quiet hours", quiet);
    page().click(toggle("Send typing indicators"));
    wait_for_toggle("Send typing indicators", typing);
    page().click(page().find_xpath("//button[normalize-space()='Save personal settings']"));
    wait_for_status("Personal settings saved");
    page().click(page().find_xpath("//button[normalize-space()='← Back to chat']"));
    page().wait_until("the chat", "return !document.querySelector('nav[aria-label=\"Settings categories\"]');");
  }

  // The second user's sync position now.
  static std::string friend_sync_position() {
    const json::value synced = must(client_call(server_, friend_, "GET", "/_matrix/client/v3/sync?timeout=0"),
                                    "the second user's first sync");
    return std::string(synced.at("next_batch").as_string());
  }

  // The user types into the lounge's composer for a few seconds, as a person does, then empties it; all
  // the while the second user syncs. Answers whether any of its syncs showed the user as typing there.
  static bool friend_sees_typing_while_the_user_types(const std::string& text) {
    std::string since = friend_sync_position();
    const std::string composer = page().find("textarea[aria-label=\"Message\"]");
    bool seen = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      page().type(composer, text.substr(i, 1));
      if (i % 4 != 3) continue;
      const json::value synced = must(client_call(server_, friend_, "GET", "/_matrix/client/v3/sync?timeout=500&since=" + since),
                                      "the second user's sync");
      since = std::string(synced.at("next_batch").as_string());
      const json::value* rooms = synced.as_object().if_contains("rooms");
      const json::value* joined = rooms != nullptr ? rooms->as_object().if_contains("join") : nullptr;
      const json::value* room = joined != nullptr ? joined->as_object().if_contains(lounge_) : nullptr;
      const json::value* ephemeral = room != nullptr ? room->as_object().if_contains("ephemeral") : nullptr;
      if (ephemeral == nullptr) continue;
      for (const auto& event : ephemeral->at("events").as_array()) {
        if (event.at("type") != "m.typing") continue;
        for (const auto& user : event.at("content").at("user_ids").as_array())
          if (user == json::value(me_.user_id)) seen = true;
      }
    }
    page().clear(composer);
    return seen;
  }

  // The newest "settings" record of the metadata room that the second device decrypts, once it
  // equals `expected`; waits for it, syncing the device, and answers the last one found.
  static std::optional<json::object> second_device_settings(const json::object& expected) {
    const json::value pointer = must(client_call(server_, me_, "GET",
                                                 "/_matrix/client/v3/user/" + encode_path_segment(me_.user_id) +
                                                     "/account_data/io.tovanchat.metadata_room"),
                                     "the metadata room's pointer");
    const matrix::RoomId room = must(matrix::parse_room_id(pointer.at("roomId").as_string()), "the pointed room");
    std::optional<json::object> newest;
    for (int i = 0; i < 30 && !(newest && newest->at("settings") == expected); ++i) {
      if (i > 0) std::this_thread::sleep_for(500ms);
      auto synced = matrix::testing::run_async(second_device_->client->sync(matrix::SyncSettings{}));
      if (!synced) throw std::runtime_error("the second device could not sync: " + synced.error());
      matrix::MessagesRequest request;
      request.limit = 100;
      auto page = matrix::testing::run_async(matrix::fetch_messages(second_device_->client->api(), room, request));
      if (!page) throw std::runtime_error("the second device could not read the room: " + page.error());
      // Newest first: the first settings record it can open is the one in force.
      for (const auto& raw : page->chunk) {
        matrix::DecryptedEvent opened = second_device_->encryption->decrypt_room_event(room.text(), raw);
        if (opened.undecryptable) continue;
        const json::value event = json::parse(opened.json);
        const json::object* content = event.at("content").if_object();
        const json::value* record = content != nullptr ? content->if_contains("io.tovanchat.metadata") : nullptr;
        if (record == nullptr || !record->is_object() || record->as_object().if_contains("kind") == nullptr ||
            record->at("kind") != "settings")
          continue;
        newest = record->as_object();
        break;
      }
    }
    return newest;
  }

  static json::object personal_settings(bool quiet, bool typing) {
    return json::object{{"quietEnabled", quiet}, {"quietStartMinutes", 1320}, {"quietEndMinutes", 420},
                        {"sendTyping", typing}, {"publicReceipts", false}};
  }

  static inline std::unique_ptr<matrix::testing::Device> second_device_;
};

TEST_F(SettingsKeepStartupQuietHoursAndHosts, StartAtLoginAndTheLaunchPreference) {
  // The user's second device exists before the program signs in, so the program shares its keys with it.
  second_device_ = std::make_unique<matrix::testing::Device>(matrix::testing::new_device(server_, me_));
  ASSERT_TRUE(second_device_->encryption) << "the second device's encryption";
  sign_in();
  open_room("Demo lounge");
  open_settings();
  page().wait_until("the version line",
                    "const v = document.querySelector('[aria-label=\"Application version\"]');"
                    "return !!v && v.textContent === " + js_string("Tovan Chat · 2.1.1") + ";");
  wait_for_toggle("Start Tovan Chat when I sign in", false);
  wait_for_toggle("Show the window when started automatically", true);

  page().click(toggle("Start Tovan Chat when I sign in"));
  wait_for_toggle("Start Tovan Chat when I sign in", true);
  // The entry names the running program as the system resolves it, with the start-up argument.
  const std::string program = fs::canonical(required_variable("TOVAN_E2E_CHAT")).string();
  const std::string exec = "Exec=\"" + program + "\" --startup\n";
  const std::string entry = wait_for_file(autostart_file(), [&](const std::string& t) { return t.find(exec) != std::string::npos; });
  EXPECT_EQ(entry, "[Desktop Entry]\nType=Application\nName=Tovan Chat\n" + exec);

  page().click(toggle("Show the window when started automatically"));
  wait_for_toggle("Show the window when started automatically", false);
  const std::string launch = wait_for_file(config_file("window-launch.json"),
                                           [](const std::string& t) { return t.find("false") != std::string::npos; });
  EXPECT_EQ(json::parse(launch), json::parse(R"({"showWhenStartedWithWindows": false})")) << launch;

  // The build's own program is no per-user copy: it is updated the way it was installed, so its
  // Updates section offers no check.
  choose_section("Updates & what’s new");
  page().wait_until("the copy that does not update itself",
                    "const c = document.querySelector('.updates-card');"
                    "return !!c && c.innerText.includes('This copy does not update itself; update it the way it was installed')"
                    " && ![...c.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Check now');");
  choose_section("General");
}

TEST_F(SettingsKeepStartupQuietHoursAndHosts, QuietHoursOnAndTypingOffReachTheOtherDevice) {
  save_quiet_hours_and_typing(true, false);
  open_room("Demo lounge");
  EXPECT_FALSE(friend_sees_typing_while_the_user_types("Nobody should see me typing this"))
      << "a typing notice was sent with \"Send typing indicators\" off";
  const std::optional<json::object> record = second_device_settings(personal_settings(true, false));
  ASSERT_TRUE(record) << "the second device decrypts a settings record";
  EXPECT_EQ(record->at("settings"), personal_settings(true, false)) << json::serialize(*record);
  open_settings();
}

TEST_F(SettingsKeepStartupQuietHoursAndHosts, TrustedHostsAreSavedOnceInLowerCase) {
  choose_section("Playback");
  const std::string hosts = page().find_xpath("//label[starts-with(normalize-space(), 'Trusted hosts, one per line')]//textarea");
  page().clear(hosts);
  // Lines are ended with the WebDriver Enter key, as a user's typing does.
  const std::string enter = "\xEE\x80\x87";
  page().type(hosts, "  Example.COM" + enter + enter + "example.com");
  page().click(page().find_xpath("//button[normalize-space()='Save playback preferences']"));
  wait_for_status("Playback preferences saved");
  const std::string saved = read_text(config_file("preferences.json"));
  EXPECT_EQ(json::parse(saved).at("embeddedPlaybackHosts"), json::parse(R"(["example.com"])")) << saved;
}

TEST_F(SettingsKeepStartupQuietHoursAndHosts, StartAtLoginOffRemovesTheEntry) {
  choose_section("General");
  page().click(toggle("Start Tovan Chat when I sign in"));
  wait_for_toggle("Start Tovan Chat when I sign in", false);
  EXPECT_EQ(wait_for_file(autostart_file(), [](const std::string& t) { return t == "<missing>"; }), "<missing>");
  page().click(toggle("Show the window when started automatically"));
  wait_for_toggle("Show the window when started automatically", true);
  const std::string launch = read_text(config_file("window-launch.json"));
  EXPECT_EQ(json::parse(launch), json::parse(R"({"showWhenStartedWithWindows": true})")) << launch;
}

// Both switches back: the second user sees the typing notice again, and the other device learns it.
TEST_F(SettingsKeepStartupQuietHoursAndHosts, BothSwitchedBackSendTypingAgain) {
  save_quiet_hours_and_typing(false, true);
  open_room("Demo lounge");
  EXPECT_TRUE(friend_sees_typing_while_the_user_types("Everyone may see me typing this"))
      << "no typing notice with \"Send typing indicators\" on";
  const std::optional<json::object> record = second_device_settings(personal_settings(false, true));
  ASSERT_TRUE(record) << "the second device decrypts a settings record";
  EXPECT_EQ(record->at("settings"), personal_settings(false, true)) << json::serialize(*record);
}

}  // namespace
}  // namespace tovan::test::e2e
