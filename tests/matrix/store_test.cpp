/*
 * Runs the state and crypto stores on real files and judges them twice: by what their own calls
 * return and by the files they leave on disk. A test makes its TempFolder first, so the folder is
 * removed only after the stores opened in it are gone. Where a test reads the bytes of a store it
 * has written, or edits its file, an inner scope closes that store beforehand. The last two tests
 * work inside the callbacks of transaction and read, where the returned status tells the store how
 * the work ended.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/secret.h"
#include "matrix/detail/encrypted_database.h"
#include "matrix/detail/sqlite.h"
#include "matrix/store.h"

namespace fs = std::filesystem;
using namespace tovan;
using namespace tovan::matrix;

namespace {

struct TempFolder {
  TempFolder() {
    // The process id keeps test programs running side by side apart, and the counter separates
    // folders within one process: process 4242 gets tovan-store-4242-0, then tovan-store-4242-1.
    path = fs::temp_directory_path() / ("tovan-store-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // A process that was killed never ran the destructor, and its id can come round again, so
    // leftovers are cleared before use.
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempFolder() { fs::remove_all(path); }
  fs::path path;
  static inline int counter = 0;
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every file of the folder with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(folder)) files[entry.path().filename()] = read_all(entry.path());
  return files;
}

base::SecretView pass(std::string_view text) { return base::SecretView(text); }

}  // namespace

TEST(Store, ValuesAndKeysAreNotStoredInClear) {
  TempFolder folder;
  {
    auto store = StateStore::open_or_create(folder.path, pass("correct horse"));
    ASSERT_TRUE(store) << store.error();
    ASSERT_TRUE((*store)->put({"!room:example.org", "state", "m.room.name", "m.room.name|"}, R"({"name":"Secret plans"})"));
    auto value = (*store)->get({"!room:example.org", "state", "m.room.name", "m.room.name|"});
    // The result has two layers: the first test is that the read worked, the second that there was
    // a value under the key.
    ASSERT_TRUE(value && *value);
    EXPECT_EQ(**value, R"({"name":"Secret plans"})");
    auto listed = (*store)->list("!room:example.org", "state", "m.room.name");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 1u);
  }
  std::string bytes;
  // The files are joined, so a clear copy in any of them is caught, not just one in the main
  // database.
  for (const auto& [name, content] : snapshot(folder.path)) bytes += content;
  EXPECT_EQ(bytes.find("Secret plans"), std::string::npos);
  EXPECT_EQ(bytes.find("!room:example.org"), std::string::npos);
  EXPECT_EQ(bytes.find("m.room.name"), std::string::npos);
  // The mask keeps only the group's bits, so a single one fails the test: mode 0640 would leave
  // 0040, which is not none.
  EXPECT_EQ(fs::status(folder.path / kStateDatabaseFile).permissions() & fs::perms::group_all, fs::perms::none);
}

TEST(Store, WrongPassphraseIsRefusedWithFilesUnchanged) {
  TempFolder folder;
  {
    auto crypto = CryptoStore::open_or_create(folder.path, pass("right"));
    ASSERT_TRUE(crypto) << crypto.error();
    ASSERT_TRUE((*crypto)->save_device({"@alice:example.org", "DEVICEA"}));
    auto state = StateStore::open_or_create(folder.path, pass("right"));
    ASSERT_TRUE(state) << state.error();
  }
  // Taken with both stores closed, so nothing is still being written when the bytes are compared
  // later.
  const auto before = snapshot(folder.path);
  ASSERT_EQ(before.size(), 2u);  // WAL files are gone after a clean close

  auto crypto = CryptoStore::open(folder.path, pass("wrong"));
  ASSERT_FALSE(crypto);
  EXPECT_EQ(crypto.error(), "the store passphrase does not open this store");
  // open_or_create may make a store where there is none, but must not answer a wrong passphrase by
  // starting a new one over the old.
  auto state = StateStore::open_or_create(folder.path, pass("wrong"));
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error(), "the store passphrase does not open this store");
  // Names and bytes are both compared, so a file added or removed by the refused opens fails here
  // too.
  EXPECT_EQ(snapshot(folder.path), before);

  // The right passphrase must still work after the refusals, with the saved device intact.
  auto reopened = CryptoStore::open(folder.path, pass("right"));
  ASSERT_TRUE(reopened) << reopened.error();
  auto device = (*reopened)->load_device();
  ASSERT_TRUE(device && *device);
  EXPECT_EQ((*device)->user_id, "@alice:example.org");
  EXPECT_EQ((*device)->device_id, "DEVICEA");
}

TEST(Store, OpeningTheCryptoDatabaseNeverCreatesOne) {
  TempFolder folder;
  auto crypto = CryptoStore::open(folder.path, pass("any"));
  ASSERT_FALSE(crypto);
  EXPECT_EQ(crypto.error(), "the store database does not exist");
  EXPECT_TRUE(fs::is_empty(folder.path));

  auto created = CryptoStore::open_or_create(folder.path, pass("any"));
  ASSERT_TRUE(created);
  auto device = (*created)->load_device();
  ASSERT_TRUE(device);
  // A new store has no device: loading succeeds and yields an empty optional, which callers must
  // tell apart from an error.
  EXPECT_FALSE(device->has_value());
}

TEST(Store, NewerSchemaAndForeignFilesAreRefused) {
  TempFolder folder;
  {
    auto state = StateStore::open_or_create(folder.path, pass("p"));
    ASSERT_TRUE(state);
  }
  {
    // Opened as a plain database, without the passphrase, to change the version behind the store's
    // back.
    auto db = sql::Database::open(folder.path / kStateDatabaseFile, sql::OpenMode::read_write);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->execute("UPDATE meta SET value = CAST('99' AS BLOB) WHERE name = 'schema_version'"));
  }
  // The passphrase is the one the store was made with, so the version alone is the reason for
  // refusal.
  auto state = StateStore::open_or_create(folder.path, pass("p"));
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error(), "the store was written by a newer version of the program");

  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the store looks at it.
  std::ofstream(folder.path / kCryptoDatabaseFile) << "not a database at all";
  auto crypto = CryptoStore::open(folder.path, pass("p"));
  ASSERT_FALSE(crypto);
  EXPECT_EQ(read_all(folder.path / kCryptoDatabaseFile), "not a database at all");
}

TEST(Store, FailedTransactionLeavesNothingBehind) {
  TempFolder folder;
  auto state = StateStore::open_or_create(folder.path, pass("p"));
  ASSERT_TRUE(state);
  auto status = (*state)->transaction([](EncryptedDatabase& db) -> base::Status {
    if (auto s = db.put({"", "sync", "", "position"}, "s1"); !s) return s;
    if (auto s = db.append_event("!r:x", "$e1", "{}"); !s) return s.failure();
    // Both writes have succeeded by now; the failure comes from the callback itself, and it must
    // undo them all the same.
    return base::fail("the response could not be recorded");
  });
  EXPECT_FALSE(status);
  auto position = (*state)->get({"", "sync", "", "position"});
  ASSERT_TRUE(position);
  EXPECT_FALSE(position->has_value());
  ASSERT_TRUE((*state)->read([](EncryptedDatabase& db) -> base::Status {
    // The checks in these callbacks are EXPECT, because ASSERT returns without a value and the
    // callback must return a Status.
    auto events = db.latest_events("!r:x", 10);
    EXPECT_TRUE(events && events->empty());
    return base::ok();
  }));
}

TEST(Store, EventLogKeepsOrderAndIgnoresRepeats) {
  TempFolder folder;
  auto state = StateStore::open_or_create(folder.path, pass("p"));
  ASSERT_TRUE(state);
  ASSERT_TRUE((*state)->transaction([](EncryptedDatabase& db) -> base::Status {
    for (auto [id, body] : std::initializer_list<std::pair<const char*, const char*>>{
             {"$1", "one"}, {"$2", "two"}, {"$1", "again"}, {"$3", "three"}}) {
      auto added = db.append_event("!r:x", id, body);
      if (!added) return added.failure();
      // append_event yields true for a new event and false for a known id, so the third entry,
      // "$1" with "again", is the one expected to be false.
      EXPECT_EQ(*added, std::string(body) != "again") << id;
    }
    auto latest = db.latest_events("!r:x", 2);
    EXPECT_TRUE(latest);
    // Of the three events kept, a limit of 2 drops the oldest, and the rest come oldest first.
    EXPECT_EQ(*latest, (std::vector<std::string>{"two", "three"}));
    auto one = db.event("!r:x", "$1");
    // The repeat did not replace the body: "$1" still holds "one".
    EXPECT_TRUE(one && *one && **one == "one");
    return base::ok();
  }));
}
