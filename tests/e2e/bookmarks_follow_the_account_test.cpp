// Saved items follow the account: "Bookmark" from a message's menu writes an encrypted record into the
// personal metadata room, which the sidebar never shows; a second device of the same user (our own
// library's) decrypts that record and writes a removal of its own, and the window's next "Bookmark"
// takes the removal in before it saves, so the snapshot holds only the new item.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "encrypted_device.h"
#include "matrix/identifiers.h"
#include "matrix/timeline_requests.h"
#include "run_async.h"
#include "tests/e2e/program_session.h"

namespace tovan::test::e2e {
namespace {
namespace json = boost::json;
using namespace std::chrono_literals;

class BookmarksFollowTheAccount : public ProgramSession {
 protected:
  // Saves the message with this description through its menu and the "Bookmark" dialog.
  static void bookmark_from_menu(const std::string& event_id, const std::string& description) {
    ASSERT_EQ(page().execute("const m = document.getElementById('event-' + arguments[0]);"
                             "const body = m && m.querySelector('.message-body'); if (!body) return false;"
                             "const r = body.getBoundingClientRect();"
                             "body.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, button: 2,"
                             "  clientX: r.left + 10, clientY: r.top + 10}));"
                             "return true;",
                             json::array{json::value(event_id)}),
              true)
        << "the message in the window";
    page().click(page().find_xpath("//div[contains(@class, 'context-menu')]//button[normalize-space()='Bookmark']"));
    page().type(page().find("textarea[placeholder=\"What would help you find this later?\"]"), description);
    page().click(page().find_xpath("//form//footer//button[@type='submit' and normalize-space()='OK']"));
  }

  // The saved items of the page's snapshot, read over its own host channel.
  static json::array saved_items() {
    const json::value snapshot = core_command_ok("snapshot");
    const json::value* saved = snapshot.at("features").as_object().if_contains("saved");
    return saved != nullptr && saved->is_array() ? saved->as_array() : json::array();
  }

  static bool saved_only(const std::string& event_id, const std::string& description) {
    const json::array saved = saved_items();
    return saved.size() == 1 && saved[0].at("eventId") == json::value(event_id) &&
           saved[0].at("description") == json::value(description) && saved[0].at("roomId") == json::value(lounge_);
  }

  // The records of the metadata room that the second device can read, newest first.
  static std::vector<json::object> second_device_records(const matrix::RoomId& room) {
    std::vector<json::object> records;
    matrix::MessagesRequest request;
    request.limit = 100;
    auto page = matrix::testing::run_async(matrix::fetch_messages(second_device_->client->api(), room, request));
    if (!page) throw std::runtime_error("the second device could not read the room: " + page.error());
    for (const auto& raw : page->chunk) {
      matrix::DecryptedEvent opened = second_device_->encryption->decrypt_room_event(room.text(), raw);
      if (opened.undecryptable) continue;
      const json::value event = json::parse(opened.json);
      const json::object* content = event.at("content").if_object();
      const json::value* record = content != nullptr ? content->if_contains("io.tovanchat.metadata") : nullptr;
      if (record != nullptr && record->is_object()) records.push_back(record->as_object());
    }
    return records;
  }

  static inline std::unique_ptr<matrix::testing::Device> second_device_;
};

TEST_F(BookmarksFollowTheAccount, ABookmarkReachesTheSecondDeviceAndItsRemovalComesBack) {
  // The user's second device exists before the program signs in and writes anything.
  second_device_ = std::make_unique<matrix::testing::Device>(matrix::testing::new_device(server_, me_));
  ASSERT_TRUE(second_device_->encryption) << "the second device's encryption";
  // Its first sync sets its position, so its later syncs tell it of the program's new device.
  auto first_sync = matrix::testing::run_async(second_device_->client->sync(matrix::SyncSettings{}));
  ASSERT_TRUE(first_sync) << first_sync.error();
  sign_in();
  open_room("Demo lounge");
  const std::string first = must(send_text(server_, friend_, lounge_, "Anemones open at dawn"), "a message to keep");
  wait_for_timeline("the message to keep", "Anemones open at dawn");

  bookmark_from_menu(first, "Garden notes");
  for (int i = 0; i < 150 && !saved_only(first, "Garden notes"); ++i) std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(saved_only(first, "Garden notes")) << json::serialize(saved_items());
  EXPECT_EQ(saved_items()[0].at("roomName"), "Demo lounge");

  // The room that holds the record is never shown as a chat.
  EXPECT_EQ(page().execute("return document.body.innerText.includes('.tovanchat');"), false);
  const json::value rooms = core_command_ok("rooms");
  for (const auto& room : rooms.as_array())
    EXPECT_NE(room.at("name"), ".tovanchat") << json::serialize(room);

  // The second device finds the room through the account's pointer and decrypts the record.
  const json::value pointer = must(client_call(server_, me_, "GET",
                                               "/_matrix/client/v3/user/" + encode_path_segment(me_.user_id) +
                                                   "/account_data/io.tovanchat.metadata_room"),
                                   "the metadata room's pointer");
  const matrix::RoomId room = must(matrix::parse_room_id(pointer.at("roomId").as_string()), "the pointed room");
  std::optional<json::object> record;
  for (int i = 0; i < 30 && !record; ++i) {
    auto synced = matrix::testing::run_async(second_device_->client->sync(matrix::SyncSettings{}));
    ASSERT_TRUE(synced) << synced.error();
    for (const auto& found : second_device_records(room))
      if (found.at("kind") == "saved" && found.at("item").at("eventId") == json::value(first)) record = found;
    if (!record) std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(record) << "the second device decrypts the record";
  EXPECT_EQ(record->at("item").at("description"), "Garden notes");
  EXPECT_EQ(record->at("removed"), false);
  EXPECT_EQ(record->at("version"), 1);

  // It removes the item there, as that device's own client would.
  json::object removal = *record;
  removal["removed"] = true;
  auto sent = matrix::testing::run_async(second_device_->encryption->send_room_event(
      room, "m.room.message",
      json::object{{"msgtype", "m.text"}, {"body", "Tovan Chat personal metadata"}, {"io.tovanchat.metadata", removal}},
      unique_transaction_id()));
  ASSERT_TRUE(sent) << sent.error();

  // The next "Bookmark" in the window synchronises first: only the new item stays. Until the removal's
  // key has reached the program, the save is refused and the item stays as it was, so it is tried again.
  const std::string second = must(send_text(server_, friend_, lounge_, "Tulips close at dusk"), "a second message");
  wait_for_timeline("the second message", "Tulips close at dusk");
  bookmark_from_menu(second, "Evening notes");
  bool only_new = false;
  for (int attempt = 0; attempt < 6 && !only_new; ++attempt) {
    for (int i = 0; i < 75 && !only_new; ++i) {
      only_new = saved_only(second, "Evening notes");
      if (!only_new) std::this_thread::sleep_for(200ms);
    }
    // A refused save leaves the dialog open with its text in the status line: its OK again.
    if (!only_new && page().execute("return !!document.querySelector("
                                    "'textarea[placeholder=\"What would help you find this later?\"]');") == true)
      page().click(page().find_xpath("//form//footer//button[@type='submit' and normalize-space()='OK']"));
  }
  EXPECT_TRUE(only_new) << json::serialize(saved_items());
}

}  // namespace
}  // namespace tovan::test::e2e
