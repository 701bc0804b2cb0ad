/*
 * Checks that a record store laid over an on-disk database keeps encryption records apart by kind
 * and key, and that they outlive the database handle that wrote them. Each test opens a database
 * in its own test folder, wraps it in a record store and reads back through the same wrapper, a
 * later one, or a whole crypto machine. The tests that reopen put the first handle in an inner
 * scope, so that it is destroyed before the same folder is opened again with the same passphrase.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "base/clock.h"
#include "base/secret.h"
#include "matrix/crypto/crypto_machine.h"
#include "matrix/crypto/database_record_store.h"
#include "matrix/store.h"
#include "tests/support/test_folder.h"

namespace tovan::matrix::crypto {
namespace {

const base::Secret kPassphrase = base::Secret::from_text("store passphrase");
const base::Secret kPickleKey = base::Secret::from_text("0123456789abcdef0123456789abcdef");

TEST(DatabaseRecordStore, KeepsRecordsByKindAndKey) {
  tovan::testing::TestFolder folder;
  auto database = matrix::CryptoStore::open_or_create(folder.path(), kPassphrase);
  ASSERT_TRUE(database.ok()) << database.error();
  DatabaseRecordStore store(*database);
  ASSERT_TRUE(store.save("user", "@a:example.org", "first").ok());
  ASSERT_TRUE(store.save("user", "@a:example.org", "second").ok());  // replaces
  ASSERT_TRUE(store.save("user", "@b:example.org", "other").ok());
  ASSERT_TRUE(store.save("room", "@a:example.org", "same key, other kind").ok());
  EXPECT_EQ(store.load("user", "@a:example.org")->value_or(""), "second");
  EXPECT_EQ(store.load("room", "@a:example.org")->value_or(""), "same key, other kind");
  // A record that does not exist is a successful load holding nothing, not an error.
  EXPECT_FALSE(store.load("user", "@c:example.org")->has_value());
  auto users = store.load_all("user");
  ASSERT_TRUE(users.ok());
  std::map<std::string, std::string> by_key;
  // Collecting into a map makes the comparison independent of the order in which load_all returns
  // the records.
  for (const auto& record : *users) by_key[record.key] = record.value;
  EXPECT_EQ(by_key, (std::map<std::string, std::string>{{"@a:example.org", "second"}, {"@b:example.org", "other"}}));
  ASSERT_TRUE(store.remove("user", "@a:example.org").ok());
  ASSERT_TRUE(store.remove("user", "@a:example.org").ok());  // already gone
  // Of the two user records only the one under @b is left. The room record under @a does not
  // count, since load_all goes by kind.
  EXPECT_EQ(store.load_all("user")->size(), 1u);
}

TEST(DatabaseRecordStore, RecordsSurviveReopening) {
  tovan::testing::TestFolder folder;
  {
    auto database = matrix::CryptoStore::open_or_create(folder.path(), kPassphrase);
    ASSERT_TRUE(database.ok()) << database.error();
    DatabaseRecordStore store(*database);
    ASSERT_TRUE(store.save("olm_session", "curve:abc", "pickle-1").ok());
    ASSERT_TRUE(store.save("olm_session", "curve:def", "pickle:2").ok());
    ASSERT_TRUE(store.save("account", "device", "account pickle").ok());
    // Overwrites the first session, so the reopened database must give pickle-1b once and not
    // pickle-1 beside it.
    ASSERT_TRUE(store.save("olm_session", "curve:abc", "pickle-1b").ok());
    ASSERT_TRUE(store.remove("account", "absent").ok());
  }
  auto database = matrix::CryptoStore::open(folder.path(), kPassphrase);
  ASSERT_TRUE(database.ok()) << database.error();
  DatabaseRecordStore store(*database);
  auto sessions = store.load_all("olm_session");
  ASSERT_TRUE(sessions.ok());
  std::map<std::string, std::string> by_key;
  for (const auto& record : *sessions) by_key[record.key] = record.value;
  EXPECT_EQ(by_key, (std::map<std::string, std::string>{{"curve:abc", "pickle-1b"}, {"curve:def", "pickle:2"}}));
  EXPECT_EQ(store.load("account", "device")->value_or(""), "account pickle");
  ASSERT_TRUE(store.remove("account", "device").ok());
  auto gone = store.load("account", "device");
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->has_value());
  // The store's saved device is not an encryption record.
  auto device = (*database)->load_device();
  ASSERT_TRUE(device.ok());
  EXPECT_FALSE(device->has_value());
}

TEST(DatabaseRecordStore, MachineReopensFromTheAccountDatabase) {
  tovan::testing::TestFolder folder;
  base::TestClock clock{1700000000000};
  // Lives outside the scope below, so that the first machine's keys can be compared with the
  // reopened one's.
  IdentityKeys identity;
  {
    auto database = matrix::CryptoStore::open_or_create(folder.path(), kPassphrase);
    ASSERT_TRUE(database.ok());
    DatabaseRecordStore store(*database);
    auto machine = CryptoMachine::create("@alice:example.org", "ALICEDEV", store, kPickleKey, clock);
    ASSERT_TRUE(machine.ok()) << machine.error();
    identity = (*machine)->identity_keys();
    RoomCryptoInfo room;
    room.encryption = RoomEncryptionSettings{};
    room.joined = {"@alice:example.org", "@bob:example.org"};
    ASSERT_TRUE((*machine)->update_room("!secret-room:example.org", room).ok());
  }
  // Neither user IDs, room IDs nor keys are readable in the files.
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
    auto bytes = tovan::testing::read_bytes(entry.path());
    // The room is searched for by the part before the colon, which also finds a room ID stored
    // without its server name.
    for (const auto& text : {std::string("@bob:example.org"), std::string("!secret-room"), identity.curve25519}) {
      EXPECT_EQ(bytes.find(text), std::string::npos) << entry.path() << " holds " << text;
    }
  }
  auto database = matrix::CryptoStore::open(folder.path(), kPassphrase);
  ASSERT_TRUE(database.ok()) << database.error();
  DatabaseRecordStore store(*database);
  // Two secrets are needed to get here: the passphrase opens the database, the pickle key opens
  // the machine's records in it.
  auto machine = CryptoMachine::open("@alice:example.org", "ALICEDEV", store, kPickleKey, clock);
  ASSERT_TRUE(machine.ok()) << machine.error();
  EXPECT_EQ((*machine)->identity_keys().ed25519, identity.ed25519);
  // The room and its member were given to the first machine only, so both answers must come from
  // the database.
  EXPECT_TRUE((*machine)->is_room_encrypted("!secret-room:example.org"));
  EXPECT_TRUE((*machine)->is_user_tracked("@bob:example.org"));
}

}  // namespace
}  // namespace tovan::matrix::crypto
