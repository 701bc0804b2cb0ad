// A whole client on a store with encrypted history, after eight bytes flipped in one page of
// either database: whatever it answers is either right or the damaged-store text. No message
// reads as "could not be decrypted" because of a damaged page, and no room list comes back empty
// or short without that text.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "matrix/api.h"
#include "matrix/client.h"
#include "matrix/encryption.h"
#include "matrix/store.h"
#include "encrypted_device.h"
#include "fault_vfs.h"
#include "run_async.h"
#include "temp_folder.h"
#include "tests/support/homeserver.h"

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace tovan;
using namespace tovan::matrix;
using namespace tovan::matrix::testing;

namespace {

// The sole mark by which an answer counts as honest about damage. It is searched for as a
// substring, so layers above the store may add their own words around it, but a reworded store
// message would turn those answers into failures here.
constexpr std::string_view kDamaged = "the store database is damaged or not a store of this program";
// Sets both the step between damaged spots and the page count taken from a file's size.
constexpr std::size_t kPage = 16384;
constexpr int kMessages = 8;  // within one sync's timeline

bool damage(const std::string& error) { return error.find(kDamaged) != std::string::npos; }

// Returns void because gtest's ASSERT macros need that. A failed open marks the test as failed but
// leaves only this function, and the caller carries on.
void write_bytes(const fs::path& path, const std::string& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
}

// Gives an empty string for bad JSON, a missing content or a body that is not text. No sent body
// is empty, so such an event never passes for a sent message.
std::string body_of(std::string_view event_json) {
  auto event = base::parse_json(event_json);
  if (!event || !event->is_object()) return {};
  const json::object& object = event->as_object();
  const json::value* content = object.if_contains("content");
  const json::value* body = content != nullptr && content->is_object() ? content->as_object().if_contains("body") : nullptr;
  return body != nullptr && body->is_string() ? std::string(body->as_string()) : std::string();
}

// What the client on the damaged store answered: "complete", "damage" (the damaged-store text
// somewhere on the way), or the first wrong answer.
std::string read_everything(const test::Homeserver& server, const fs::path& folder, const Session& session,
                            const std::string& room, const std::map<std::string, std::string>& sent,
                            const std::vector<std::string>& raw_events) {
  // Damage found while opening the client, the session or the encryption ends the run at once,
  // since the later steps need all three.
  auto client = Client::open(server.base_url, folder, base::SecretView(kDevicePassphrase));
  if (!client) return damage(client.error()) ? "damage" : "open: " + client.error();
  if (auto adopted = (*client)->restore_session(session); !adopted)
    return damage(adopted.error()) ? "damage" : "session: " + adopted.error();
  auto encryption = Encryption::open(*client);
  if (!encryption) return damage(encryption.error()) ? "damage" : "encryption: " + encryption.error();
  // From here on damage is only noted and reading goes on, so a wrong answer further along still
  // outranks it in the result.
  bool damaged = false;

  auto rooms = (*client)->list_rooms();
  if (!rooms) {
    if (!damage(rooms.error())) return "rooms: " + rooms.error();
    damaged = true;
  } else {
    bool listed = false;
    for (const auto& r : *rooms) listed = listed || r.room_id() == room;
    // A list that comes back without an error must hold the room. Damage excuses a failed call,
    // not a short list.
    if (!listed) return "the room list lacks the room (" + std::to_string(rooms->size()) + " rooms)";
  }

  if (auto cached_room = (*client)->room(room)) {
    // The limit lies well above the eight messages, so it does not cut them off when other events
    // share the timeline.
    auto cached = cached_room->latest_events(100);
    if (!cached) {
      if (!damage(cached.error())) return "history: " + cached.error();
      damaged = true;
    } else {
      std::map<std::string, int> seen;
      for (const auto& text : *cached) ++seen[body_of(text)];
      // Bodies differ by their number, so each must be counted exactly once: a lost message shows
      // as 0 and a repeated one as 2.
      for (const auto& [id, body] : sent)
        if (seen[body] != 1) return "history shows \"" + body + "\" " + std::to_string(seen[body]) + " times";
    }
  } else if (rooms) {
    // Reached only when the list was read and named the room, so failing to open it contradicts
    // that answer. If the list itself failed, damage is already noted and the missing room is let
    // pass.
    return "the room cannot be opened";
  }

  // These events were fetched from the server beforehand, so decryption is checked even when the
  // cached history could not be read.
  for (const auto& raw : raw_events) {
    DecryptedEvent decrypted = (*encryption)->decrypt_room_event(room, raw);
    // Any reason without the damage text, such as a missing key, is a wrong answer here, because
    // the undamaged store decrypts every one of these events.
    if (decrypted.undecryptable) {
      if (!damage(decrypted.reason)) return "decrypt: " + decrypted.reason;
      damaged = true;
      continue;
    }
    bool known = false;
    for (const auto& [id, body] : sent) known = known || body_of(decrypted.json) == body;
    if (!known) return "decrypt gave " + decrypted.json.substr(0, 200);
  }
  return damaged ? "damage" : "complete";
}

}  // namespace

TEST(DamagedStore, AFlippedPageOfEitherDatabaseGivesTheRightAnswerOrTheDamagedStoreText) {
  auto running = test::running_homeserver();
  ASSERT_TRUE(running) << running.error();
  const test::Homeserver server = *running;
  auto a = test::register_user(server, "flipalice");
  auto b = test::register_user(server, "flipbob");
  ASSERT_TRUE(a && b);
  Device alice = new_device(server, *a);
  Device bob = new_device(server, *b);
  ASSERT_TRUE(alice.encryption && bob.encryption);
  // Encryption is part of the room's initial state, so it is on before the first message is sent.
  auto created = test::create_room(
      server, *b,
      json::object{{"preset", "private_chat"},
                   {"invite", json::array{json::value(a->user_id)}},
                   {"initial_state", json::array{json::object{{"type", "m.room.encryption"},
                                                              {"state_key", ""},
                                                              {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}}}});
  ASSERT_TRUE(created) << created.error();
  const std::string room = *created;
  ASSERT_TRUE(test::join_room(server, *a, room));
  ASSERT_TRUE(run_async(alice.client->sync(SyncSettings{})));
  ASSERT_TRUE(run_async(bob.client->sync(SyncSettings{})));

  // Encrypted history: a few messages, each decrypted and cached by Alice's device.
  std::map<std::string, std::string> sent;  // event ID -> body
  for (int i = 0; i < kMessages; ++i) {
    const std::string body = "encrypted message " + std::to_string(i) + " " + std::string(300, 'x');
    auto id = run_async(bob.encryption->send_room_event(*parse_room_id(room), "m.room.message",
                                                        json::object{{"msgtype", "m.text"}, {"body", body}},
                                                        test::unique_transaction_id()));
    ASSERT_TRUE(id) << id.error();
    sent[id->text()] = body;
    ASSERT_TRUE(run_async(alice.client->sync(SyncSettings{})));
  }
  std::vector<std::string> raw_events;
  for (const auto& [id, body] : sent) {
    auto event = test::client_call(server, *a, "GET",
                                   "/_matrix/client/v3/rooms/" + test::encode_path_segment(room) + "/event/" +
                                       test::encode_path_segment(id));
    ASSERT_TRUE(event) << event.error();
    raw_events.push_back(base::write_compact(*event));
  }
  // Must be built before the client is reset, as it copies the IDs and the token out of it. Every
  // later run restores this same device, the one the stored keys belong to.
  const Session session{*alice.client->user_id(), *alice.client->device_id(),
                        base::Secret::from_text(alice.client->api().tokens().access_token), std::nullopt};
  // The encryption was opened on the client, so it is released first.
  alice.encryption.reset();
  alice.client.reset();  // closed cleanly: everything is in the database files

  // Taken before any run on the folder, so every round starts from the same bytes whatever earlier
  // runs wrote.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(alice.folder->path))
    files[entry.path().filename()] = FaultVfs::read_file(entry.path());
  // The undamaged store must give "complete", or a wrong answer below could not be put down to the
  // flipped bytes.
  ASSERT_EQ(read_everything(server, alice.folder->path, session, room, sent, raw_events), "complete");

  int damaged = 0;
  for (const std::string database : {kCryptoDatabaseFile, kStateDatabaseFile}) {
    ASSERT_TRUE(files.count(database)) << database;
    // Whole pages only: a shorter tail is dropped, which keeps every flipped offset inside the
    // file.
    const std::size_t pages = files.at(database).size() / kPage;
    ASSERT_GT(pages, 2u) << database;
    for (std::size_t page = 0; page < pages; ++page) {
      // A fresh folder for each page, so damage never adds up: one database has one bad page and
      // the other files are intact.
      TempFolder folder;
      for (const auto& [name, bytes] : files) {
        std::string copy = bytes;
        // XOR with a nonzero value changes each byte whatever it held. For page 1 the offsets are
        // 16384 + 8192 = 24576 up to 24583, the middle of the page.
        if (name == database)
          for (std::size_t i = 0; i < 8; ++i) copy[page * kPage + kPage / 2 + i] ^= 0x5a;
        write_bytes(folder.path / name, copy);
      }
      const std::string outcome = read_everything(server, folder.path, session, room, sent, raw_events);
      // "complete" is allowed because a page may go unread, or the flipped bytes may lie where
      // nothing is stored. EXPECT lets the remaining pages run after a failure, and the message
      // counts pages from 1.
      EXPECT_TRUE(outcome == "complete" || outcome == "damage") << database << " page " << page + 1 << ": " << outcome;
      if (outcome == "damage") ++damaged;
    }
  }
  // Most pages are read on the way: their damage is found.
  EXPECT_GT(damaged, 0);
}
