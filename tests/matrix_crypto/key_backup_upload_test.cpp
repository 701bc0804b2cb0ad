// Uploads to the key backup and the pending recovery set-up, on the machine
// alone: batches, marks per version that survive a restart, retries, the stop
// when the server refuses the version, trust by the master key's signature.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/base64.h"
#include "base/json.h"
#include "matrix/crypto/crypto_machine.h"
#include "matrix/crypto/olm_objects.h"
#include "matrix/crypto/signing.h"
#include "tests/matrix_crypto/key_server.h"

namespace tovan::matrix::crypto {
namespace {
namespace json = boost::json;
using test_support::Device;
using test_support::KeyServer;
using test_support::kPickleKey;

// Describes a backup version whose auth_data holds the public key and no signature. A machine
// takes it through use_backup_key, where the private key is the proof, but does not start uploads
// on it through backup_version_seen.
json::value version_info(const std::string& version, const std::string& public_key) {
  return json::object{{"algorithm", "m.megolm_backup.v1.curve25519-aes-sha2"},
                      {"version", version},
                      {"auth_data", json::object{{"public_key", public_key}}}};
}

// Fixture with one machine of Alice that has sent one message in each of its rooms, so it holds
// 130 room keys and no backup yet. The tests answer backup uploads by hand: KeyServer::handle has
// no room_keys endpoint and would report such a request as a failure.
class BackupUploads : public ::testing::Test {
 protected:
  void SetUp() override {
    alice = server.new_device("@alice:example.org", "ALICEDEV");
    // Rooms of Alice alone: each send makes one room key, held as an inbound session too.
    for (int i = 0; i < kRooms; ++i) {
      const std::string room = "!r" + std::to_string(i) + ":example.org";
      RoomCryptoInfo info;
      info.encryption = RoomEncryptionSettings{};
      info.joined = {"@alice:example.org"};
      ASSERT_TRUE(alice->machine->update_room(room, info).ok());
      server.flush(*alice);
      // One round of requests is enough because Alice's only device is the sender itself; rooms
      // with other devices go through the loop in send_room_message.
      auto requests = alice->machine->prepare_room_send(room);
      ASSERT_TRUE(requests.ok()) << requests.error();
      for (const auto& r : *requests) {
        ASSERT_TRUE(alice->machine->receive_response(r.id, server.handle(*alice, r)).ok());
      }
      auto sent = alice->machine->encrypt_room_event(room, "m.room.message", {{"body", "hello " + room}});
      ASSERT_TRUE(sent.ok()) << sent.error();
      events.emplace_back(room, json::parse(*sent).as_object());
    }
  }

  // The backup uploads among the machine's due requests.
  std::vector<OutgoingRequest> uploads() {
    // Asking has an effect: an upload returned here counts as in flight, so the next call gives
    // none until the request is answered or reported as failed.
    auto requests = alice->machine->outgoing_requests();
    EXPECT_TRUE(requests.ok());
    std::vector<OutgoingRequest> out;
    for (auto& r : *requests) {
      // The path comes in segments, so in _matrix, client, v3, room_keys, keys the endpoint family
      // is at index 3. The size is tested first to keep the index in range.
      if (r.path.size() > 4 && r.path[3] == "room_keys") out.push_back(std::move(r));
    }
    return out;
  }
  // Sums the sessions of all rooms in the body. Each room of this fixture has one session, so the
  // sum is also the number of rooms in the batch.
  static std::size_t sessions_in(const OutgoingRequest& upload) {
    std::size_t count = 0;
    const auto body = json::parse(upload.body);
    for (const auto& [room, data] : body.at("rooms").as_object())
      count += data.at("sessions").as_object().size();
    return count;
  }
  // Plays a restart. The old machine is destroyed before the new one opens on the same store, so
  // what the new one knows of keys and backups can only come from the stored records.
  void reopen() {
    alice->machine.reset();
    auto opened = CryptoMachine::open(alice->user_id, alice->device_id, alice->store, kPickleKey, clock);
    ASSERT_TRUE(opened.ok()) << opened.error();
    alice->machine = std::move(opened).value();
  }

  // More than one batch of 100 and less than two, so a full backup takes two uploads, of 100 and
  // 30 keys.
  static constexpr int kRooms = 130;
  // Declared before the server, which keeps a reference to it. Members are destroyed in reverse
  // order, so the clock outlives the server and Alice's machine.
  base::TestClock clock{1700000000000};
  KeyServer server{clock};
  std::unique_ptr<Device> alice;
  std::vector<std::pair<std::string, json::object>> events;  // room, m.room.encrypted content
};

TEST_F(BackupUploads, EveryRoomKeyGoesUpInBatchesOnceForEachVersionAndReadsBack) {
  EXPECT_FALSE(alice->machine->backups_enabled());
  EXPECT_TRUE(uploads().empty());
  const std::string private_key = random_bytes(32);
  // The test keeps the private half too, so it can open the uploaded entries as a restoring client
  // would.
  auto reader = PkDecryption::from_private_key(private_key);
  ASSERT_TRUE(reader.ok());
  ASSERT_TRUE(alice->machine->use_backup_key(private_key, version_info("7", reader->public_key())).ok());
  EXPECT_TRUE(alice->machine->backups_enabled());
  EXPECT_EQ(alice->machine->room_keys_not_backed_up(), static_cast<std::size_t>(kRooms));

  auto first = uploads();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].method, "PUT");
  EXPECT_EQ(first[0].path, (std::vector<std::string>{"_matrix", "client", "v3", "room_keys", "keys"}));
  EXPECT_EQ(first[0].query, (std::vector<std::pair<std::string, std::string>>{{"version", "7"}}));
  EXPECT_EQ(sessions_in(first[0]), 100u);
  EXPECT_TRUE(uploads().empty());  // one batch in flight at a time

  // A failed batch is offered again, whole.
  alice->machine->request_failed(first[0].id, "M_UNKNOWN");
  EXPECT_TRUE(alice->machine->backups_enabled());
  auto again = uploads();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(sessions_in(again[0]), 100u);

  // Each entry opens with the backup's private key and decrypts the room's message.
  const auto body = json::parse(again[0].body).as_object();
  for (const auto& [room, content] : events) {
    const auto* room_data = body.at("rooms").as_object().if_contains(room);
    // The batch has 100 of the 130 rooms and the test does not assume which, so the events of the
    // other 30 are passed over.
    if (!room_data) continue;
    const auto& entry = room_data->at("sessions").at(content.at("session_id").as_string()).as_object();
    // Index 0 means that the uploaded key reads the session from its very first message.
    EXPECT_EQ(entry.at("first_message_index").as_int64(), 0);
    const auto& data = entry.at("session_data").as_object();
    auto opened = reader->decrypt(std::string(data.at("ephemeral").as_string()),
                                  std::string(data.at("mac").as_string()),
                                  std::string(data.at("ciphertext").as_string()));
    ASSERT_TRUE(opened.ok()) << opened.error();
    auto backed_up = json::parse(*opened).as_object();
    EXPECT_EQ(backed_up.at("algorithm").as_string(), "m.megolm.v1.aes-sha2");
    EXPECT_EQ(backed_up.at("sender_key").as_string(), alice->machine->identity_keys().curve25519);
    // The backup carries the exported form of the session key, which is why import reads it and
    // not create.
    auto session = InboundGroupSession::import(std::string(backed_up.at("session_key").as_string()));
    ASSERT_TRUE(session.ok());
    auto clear = session->decrypt(std::string(content.at("ciphertext").as_string()));
    ASSERT_TRUE(clear.ok());
    EXPECT_NE(clear->text.find("hello " + room), std::string::npos);
  }

  // The answer is what marks the keys of this request as backed up: 130 less 100 leaves 30. The
  // count in it is the running total on the server, so the second batch is answered with 130.
  ASSERT_TRUE(alice->machine->receive_response(again[0].id, json::object{{"count", 100}, {"etag", "1"}}).ok());
  EXPECT_EQ(alice->machine->room_keys_not_backed_up(), 30u);
  // What went up stays marked across a restart: only the rest follows.
  reopen();
  EXPECT_TRUE(alice->machine->backups_enabled());
  auto rest = uploads();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(sessions_in(rest[0]), 30u);
  ASSERT_TRUE(alice->machine->receive_response(rest[0].id, json::object{{"count", 130}, {"etag", "2"}}).ok());
  EXPECT_TRUE(uploads().empty());
  EXPECT_EQ(alice->machine->room_keys_not_backed_up(), 0u);

  // A new version takes every key again.
  ASSERT_TRUE(alice->machine->use_backup_key(private_key, version_info("8", reader->public_key())).ok());
  // The marks belong to a version. Version 7 holds all 130 keys, yet for version 8 none of them
  // counts as uploaded.
  EXPECT_EQ(alice->machine->room_keys_not_backed_up(), static_cast<std::size_t>(kRooms));
  auto for_eight = uploads();
  ASSERT_EQ(for_eight.size(), 1u);
  EXPECT_EQ(for_eight[0].query, (std::vector<std::pair<std::string, std::string>>{{"version", "8"}}));
}

TEST_F(BackupUploads, ARefusedVersionStopsUploadsUntilANewKeyComes) {
  const std::string private_key = random_bytes(32);
  const auto public_key = PkDecryption::from_private_key(private_key)->public_key();
  ASSERT_TRUE(alice->machine->use_backup_key(private_key, version_info("3", public_key)).ok());

  struct Case {
    const char* errcode;
    bool stops;
  };
  // The order matters. The two failures that must not stop uploads come first, each giving the
  // batch back for the next turn; after the stop no batch would come and the size check would
  // fail.
  for (const Case& c : {Case{"M_LIMIT_EXCEEDED", false}, Case{"", false}, Case{"M_WRONG_ROOM_KEYS_VERSION", true}}) {
    auto batch = uploads();
    ASSERT_EQ(batch.size(), 1u) << c.errcode;
    alice->machine->request_failed(batch[0].id, c.errcode);
    EXPECT_EQ(alice->machine->backups_enabled(), !c.stops) << c.errcode;
  }
  EXPECT_TRUE(uploads().empty());
  reopen();
  // The stop is stored as well, so a restart does not take up the refused version again.
  EXPECT_FALSE(alice->machine->backups_enabled());
  EXPECT_TRUE(uploads().empty());
  // The key of the backup is still held for reading.
  EXPECT_TRUE(alice->machine->backup().has_value());

  // The server's newer version, not signed by anything trusted here, does not restart them.
  const auto other = PkDecryption::from_private_key(random_bytes(32))->public_key();
  auto newer = version_info("4", other);
  ASSERT_TRUE(alice->machine->backup_version_seen(&newer).ok());
  EXPECT_FALSE(alice->machine->backups_enabled());
  // Its key, as a recovery brings it, does.
  const std::string new_private = random_bytes(32);
  const auto new_public = PkDecryption::from_private_key(new_private)->public_key();
  // No signature is needed on this path, because the private key given with the version matches
  // its public key.
  ASSERT_TRUE(alice->machine->use_backup_key(new_private, version_info("5", new_public)).ok());
  EXPECT_TRUE(alice->machine->backups_enabled());
  ASSERT_EQ(uploads().size(), 1u);
}

TEST_F(BackupUploads, AVersionInUseThatTheServerNoLongerHoldsStopsUploads) {
  const std::string private_key = random_bytes(32);
  const auto public_key = PkDecryption::from_private_key(private_key)->public_key();
  ASSERT_TRUE(alice->machine->use_backup_key(private_key, version_info("3", public_key)).ok());
  auto same = version_info("3", public_key);
  // Hearing again of the version in use changes nothing, though it carries no signature.
  ASSERT_TRUE(alice->machine->backup_version_seen(&same).ok());
  EXPECT_TRUE(alice->machine->backups_enabled());
  // A null pointer says that the server holds no backup at all.
  ASSERT_TRUE(alice->machine->backup_version_seen(nullptr).ok());
  EXPECT_FALSE(alice->machine->backups_enabled());
}

TEST_F(BackupUploads, AVersionSignedByTheTrustedMasterKeyIsFilledWithoutItsPrivateKey) {
  // Cross-signing comes first: the auth data made further down carries the master key's signature,
  // and that key is what lets the machine trust a version it only hears of.
  auto upload = alice->machine->bootstrap_cross_signing();
  ASSERT_TRUE(upload.ok()) << upload.error();
  ASSERT_TRUE(alice->machine->receive_response(upload->id, server.handle(*alice, *upload)).ok());
  // Has to run before a backup is enabled, since flush would otherwise pass a backup upload to the
  // key server, which does not know that endpoint.
  server.flush(*alice);
  ASSERT_TRUE(alice->machine->cross_signing_status().has_master);

  const auto public_key = PkDecryption::from_private_key(random_bytes(32))->public_key();
  // Unsigned, or signed by the device alone: a server could have made it.
  auto unsigned_version = version_info("9", public_key);
  ASSERT_TRUE(alice->machine->backup_version_seen(&unsigned_version).ok());
  EXPECT_FALSE(alice->machine->backups_enabled());

  auto auth_data = alice->machine->backup_auth_data(public_key);
  ASSERT_TRUE(auth_data.ok()) << auth_data.error();
  json::value signed_version = json::object{{"algorithm", "m.megolm_backup.v1.curve25519-aes-sha2"},
                                            {"version", "10"},
                                            {"auth_data", json::parse(*auth_data)}};
  // The signature covers the public key: another key under it is not trusted.
  json::value tampered = signed_version;
  // Swaps the key but keeps the signature made over the old one, so the signature no longer fits.
  tampered.at("auth_data").as_object()["public_key"] = PkDecryption::from_private_key(random_bytes(32))->public_key();
  ASSERT_TRUE(alice->machine->backup_version_seen(&tampered).ok());
  EXPECT_FALSE(alice->machine->backups_enabled());

  // Uploading needs the public key alone, because each session is sealed to it. The private key is
  // needed only to read the backup.
  ASSERT_TRUE(alice->machine->backup_version_seen(&signed_version).ok());
  EXPECT_TRUE(alice->machine->backups_enabled());
  EXPECT_FALSE(alice->machine->backup().has_value());  // nothing to read it with
  auto batch = uploads();
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].query, (std::vector<std::pair<std::string, std::string>>{{"version", "10"}}));
  reopen();
  EXPECT_TRUE(alice->machine->backups_enabled());
}

TEST_F(BackupUploads, ThePendingRecoverySetUpIsTheSameUntilDroppedAlsoAfterARestart) {
  // The first call makes the keys and stores them; later calls return the same set until it is
  // dropped. The version stays empty until recovery_set_up_version fills it in.
  auto first = alice->machine->recovery_set_up();
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->storage_key.reveal_bytes().size(), 32u);
  EXPECT_FALSE(first->key_id.empty());
  EXPECT_TRUE(first->version.empty());
  ASSERT_TRUE(alice->machine->recovery_set_up_version("12").ok());
  reopen();
  auto resumed = alice->machine->recovery_set_up();
  ASSERT_TRUE(resumed.ok()) << resumed.error();
  EXPECT_EQ(resumed->key_id, first->key_id);
  EXPECT_EQ(resumed->storage_key.reveal_text(), first->storage_key.reveal_text());
  EXPECT_EQ(resumed->backup_public, first->backup_public);
  EXPECT_EQ(resumed->version, "12");
  // Nothing of the keys is in the store in the clear.
  auto stored = alice->store.load("recovery_set_up", "");
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->find(base::encode_base64_unpadded(first->storage_key.reveal_bytes())), std::string::npos);

  ASSERT_TRUE(alice->machine->drop_recovery_set_up().ok());
  auto fresh = alice->machine->recovery_set_up();
  ASSERT_TRUE(fresh.ok());
  // Dropping discards the keys, so this call had to make new ones; two random 32-byte keys do not
  // coincide in practice.
  EXPECT_NE(fresh->storage_key.reveal_text(), first->storage_key.reveal_text());
  EXPECT_NE(fresh->backup_public, first->backup_public);
}

}  // namespace
}  // namespace tovan::matrix::crypto
