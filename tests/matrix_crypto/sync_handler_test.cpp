/*
 * Drives CryptoSyncHandler, which takes and gives JSON as text, while Alice on the other side uses
 * her CryptoMachine directly. Requests come from outgoing_requests, are answered by the in-memory
 * key server and are settled through mark_request_sent. Bob has to publish his keys before Alice
 * sends, and has to take her to-device events through receive_sync_changes before
 * decrypt_room_event can open the message.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/json.h"
#include "matrix/crypto/sync_handler.h"
#include "tests/matrix_crypto/key_server.h"

namespace tovan::matrix::crypto {
namespace {
namespace json = boost::json;
using test_support::Device;
using test_support::KeyServer;

// Runs the handler's requests against the key server the way the client does.
void send_all(KeyServer& server, const Device& device, CryptoSyncHandler& handler, long status = 200) {
  // A status of 0 means that no answer came; the body is then a plain error text instead of JSON.
  for (const auto& request : handler.outgoing_requests()) {
    OutgoingRequest machine_request{request.id, request.method, request.path, request.body, request.query};
    auto answer = server.handle(device, machine_request);
    ASSERT_TRUE(handler.mark_request_sent(request.id, status, status ? base::write_compact(answer) : "timed out").ok());
  }
}

TEST(CryptoSyncHandler, CarriesTheSyncEnginesTextsToTheMachine) {
  base::TestClock clock{1700000000000};
  KeyServer server{clock};
  auto alice = server.new_device("@alice:example.org", "ALICEDEV");
  Device bob_device{"@bob:example.org", "BOBDEV"};
  auto created = CryptoMachine::create(bob_device.user_id, bob_device.device_id, bob_device.store,
                                       test_support::kPickleKey, clock);
  ASSERT_TRUE(created.ok());
  CryptoSyncHandler bob(std::move(created).value());

  // A lost answer leaves the upload to be offered again.
  auto first = bob.outgoing_requests();
  ASSERT_FALSE(first.empty());
  // The server never sees these requests. The handler must therefore offer the upload again in
  // send_all, or the count of 50 below would not be reached.
  for (const auto& request : first) ASSERT_TRUE(bob.mark_request_sent(request.id, 0, "timed out").ok());
  send_all(server, bob_device, bob);
  EXPECT_EQ(server.one_time_keys_on_server(bob_device), 50u);

  RoomCryptoInfo room;
  room.encryption = RoomEncryptionSettings{};
  room.joined = {"@alice:example.org", "@bob:example.org"};
  ASSERT_TRUE(alice->machine->update_room("!r:example.org", room).ok());
  ASSERT_TRUE(bob.machine().update_room("!r:example.org", room).ok());
  server.flush(*alice);
  send_all(server, bob_device, bob);
  auto event = server.send_room_message(*alice, "!r:example.org", "through the handler");

  EncryptionSyncChanges changes;
  for (const auto& item : server.inbox(bob_device)) changes.to_device_events.push_back(base::write_compact(item));
  // One unreadable event must neither fail the whole batch nor keep the events beside it from
  // being processed.
  changes.to_device_events.push_back("not json");
  server.inbox(bob_device).clear();
  // One of the 50 keys is gone since Alice opened a session with Bob. The handler is told the new
  // count here, and it makes 50 - 49 = 1 new key at the end of the test.
  changes.one_time_key_counts = {{"signed_curve25519", 49}};
  ASSERT_TRUE(bob.receive_sync_changes(changes).ok());

  auto decrypted = bob.decrypt_room_event("!r:example.org", base::write_compact(event));
  ASSERT_TRUE(decrypted.has_value());
  auto clear = json::parse(*decrypted);
  EXPECT_EQ(clear.at("type").as_string(), "m.room.message");
  EXPECT_EQ(clear.at("content").at("body").as_string(), "through the handler");
  EXPECT_EQ(clear.at("event_id"), event.at("event_id"));
  // Undecryptable: none, so the engine keeps the event as received.
  EXPECT_FALSE(bob.decrypt_room_event("!other:example.org", base::write_compact(event)).has_value());
  EXPECT_FALSE(bob.decrypt_room_event("!r:example.org", "{").has_value());

  // The count of 49 is topped up with the next requests.
  send_all(server, bob_device, bob);
  EXPECT_EQ(server.one_time_keys_on_server(bob_device), 50u);
}

}  // namespace
}  // namespace tovan::matrix::crypto
