// How the store lays values out: events in sealed batches, a room's first state
// in sealed chunks, and the move from the first layout of the store.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/secret.h"
#include "matrix/detail/encrypted_database.h"
#include "matrix/detail/sqlite.h"
#include "matrix/store.h"
#include "temp_folder.h"

namespace fs = std::filesystem;
using namespace tovan;
using namespace tovan::matrix;
using tovan::matrix::testing::TempFolder;

namespace {

base::SecretView pass(std::string_view text) { return base::SecretView(text); }

std::vector<std::string> sorted(std::vector<std::string> values) {
  std::sort(values.begin(), values.end());
  return values;
}

std::shared_ptr<StateStore> new_store(const TempFolder& folder) {
  auto store = StateStore::open_or_create(folder.path, pass("p"));
  EXPECT_TRUE(store) << (store ? "" : store.error());
  return store ? *store : nullptr;
}

// Runs `check` on the store's database in a transaction that is committed.
template <typename Check>
void in_transaction(StateStore& store, Check&& check) {
  ASSERT_TRUE(store.transaction([&](EncryptedDatabase& db) -> base::Status {
    check(db);
    return base::ok();
  }));
}

}  // namespace

TEST(StoreLayout, EventLogAcrossBatchesKeepsOrderAndRefusesRepeats) {
  TempFolder folder;
  auto store = new_store(folder);
  ASSERT_TRUE(store);
  // Values of 20 KB: a batch holds three, so forty span many batches.
  auto body = [](int i) { return std::to_string(i) + ":" + std::string(20'000, static_cast<char>('a' + i % 26)); };
  in_transaction(*store, [&](EncryptedDatabase& db) {
    std::vector<std::string> ids, bodies;
    for (int i = 0; i < 40; ++i) {
      ids.push_back("$" + std::to_string(i));
      bodies.push_back(body(i));
    }
    ids.push_back("$3");  // repeated within one call
    bodies.push_back("again");
    std::vector<EncryptedDatabase::NewEvent> events;
    for (size_t i = 0; i < ids.size(); ++i) events.push_back({ids[i], bodies[i]});
    auto added = db.append_events("!r:x", events);
    ASSERT_TRUE(added);
    EXPECT_EQ(std::count(added->begin(), added->end(), true), 40);
    EXPECT_FALSE(added->back());
  });
  in_transaction(*store, [&](EncryptedDatabase& db) {
    // Repeats of events in older batches, and one new event, in a later call.
    std::vector<EncryptedDatabase::NewEvent> events{{"$0", "x"}, {"$39", "y"}, {"$40", "forty"}, {"$17", "z"}};
    auto added = db.append_events("!r:x", events);
    ASSERT_TRUE(added);
    EXPECT_EQ(*added, (std::vector<bool>{false, false, true, false}));
    auto other_room = db.append_event("!other:x", "$0", "a different room");
    ASSERT_TRUE(other_room);
    EXPECT_TRUE(*other_room);
  });
  ASSERT_TRUE(store->read([&](EncryptedDatabase& db) -> base::Status {
    auto latest = db.latest_events("!r:x", 5);
    EXPECT_TRUE(latest);
    EXPECT_EQ(*latest, (std::vector<std::string>{body(36), body(37), body(38), body(39), "forty"}));
    auto all = db.latest_events("!r:x", 1000);
    EXPECT_TRUE(all && all->size() == 41);
    auto old = db.event("!r:x", "$1");
    EXPECT_TRUE(old && *old && **old == body(1));
    auto missing = db.event("!r:x", "$99");
    EXPECT_TRUE(missing && !*missing);
    auto elsewhere = db.event("!other:x", "$0");
    EXPECT_TRUE(elsewhere && *elsewhere && **elsewhere == "a different room");
    return base::ok();
  }));
  in_transaction(*store, [&](EncryptedDatabase& db) {
    EXPECT_TRUE(db.clear_events("!r:x"));
    auto latest = db.latest_events("!r:x", 10);
    EXPECT_TRUE(latest && latest->empty());
    auto readded = db.append_event("!r:x", "$1", "after the gap");
    EXPECT_TRUE(readded && *readded);
    auto kept = db.latest_events("!other:x", 10);
    EXPECT_TRUE(kept && kept->size() == 1);
  });
}

TEST(StoreLayout, ValuesWrittenTogetherReadLikeSingleOnes) {
  TempFolder folder;
  auto store = new_store(folder);
  ASSERT_TRUE(store);
  // 300 members of 200 bytes make several chunks; a name and a topic sit beside them.
  std::vector<std::string> keys, values;
  for (int i = 0; i < 300; ++i) {
    keys.push_back("@user" + std::to_string(i) + ":x");
    values.push_back("member " + std::to_string(i) + std::string(200, '.'));
  }
  in_transaction(*store, [&](EncryptedDatabase& db) {
    std::vector<EncryptedDatabase::SlotValue> slots;
    for (size_t i = 0; i < keys.size(); ++i) slots.push_back({"m.room.member", keys[i], values[i]});
    slots.push_back({"m.room.name", "", "oldest name"});
    slots.push_back({"m.room.topic", "", "topic"});
    slots.push_back({"m.room.name", "", "old name"});
    slots.push_back({"m.room.name", "", "name"});  // the last of a slot counts
    ASSERT_TRUE(db.put_all("!r:x", "state", slots));
  });

  auto get = [&](std::string_view group, std::string_view key) -> std::optional<std::string> {
    auto value = store->get({"!r:x", "state", group, key});
    EXPECT_TRUE(value) << (value ? "" : value.error());
    return value ? *value : std::nullopt;
  };
  EXPECT_EQ(get("m.room.name", ""), "name");
  EXPECT_EQ(get("m.room.topic", ""), "topic");
  EXPECT_EQ(get("m.room.member", "@user0:x"), values[0]);
  EXPECT_EQ(get("m.room.member", "@user299:x"), values[299]);
  EXPECT_EQ(get("m.room.member", "@nobody:x"), std::nullopt);
  EXPECT_EQ(get("m.room.name", "@user0:x"), std::nullopt);  // a key of another group
  auto members = store->list("!r:x", "state", "m.room.member");
  ASSERT_TRUE(members);
  EXPECT_EQ(sorted(*members), sorted(values));
  auto everything = store->list("!r:x", "state");
  ASSERT_TRUE(everything);
  EXPECT_EQ(everything->size(), 302u);

  // Later changes: one value replaced, one removed, one added; another room is untouched.
  ASSERT_TRUE(store->put({"!r:x", "state", "m.room.member", "@user5:x"}, "left"));
  ASSERT_TRUE(store->remove({"!r:x", "state", "m.room.member", "@user7:x"}));
  ASSERT_TRUE(store->put({"!r:x", "state", "m.room.member", "@new:x"}, "new"));
  ASSERT_TRUE(store->put({"!s:x", "state", "m.room.name", ""}, "other room"));
  EXPECT_EQ(get("m.room.member", "@user5:x"), "left");
  EXPECT_EQ(get("m.room.member", "@user7:x"), std::nullopt);
  EXPECT_EQ(get("m.room.member", "@user8:x"), values[8]);
  members = store->list("!r:x", "state", "m.room.member");
  ASSERT_TRUE(members);
  std::vector<std::string> expected = values;
  expected[5] = "left";
  expected.erase(expected.begin() + 7);
  expected.push_back("new");
  EXPECT_EQ(sorted(*members), sorted(expected));

  // A second put_all into a room that holds state goes value by value and still wins.
  in_transaction(*store, [&](EncryptedDatabase& db) {
    std::vector<EncryptedDatabase::SlotValue> again{{"m.room.name", "", "renamed"}, {"m.room.member", "@user9:x", "nine"}};
    ASSERT_TRUE(db.put_all("!r:x", "state", again));
  });
  EXPECT_EQ(get("m.room.name", ""), "renamed");
  EXPECT_EQ(get("m.room.member", "@user9:x"), "nine");

  ASSERT_TRUE(store->transaction([](EncryptedDatabase& db) { return db.remove_all("!r:x", "state"); }));
  EXPECT_EQ(get("m.room.member", "@user0:x"), std::nullopt);
  members = store->list("!r:x", "state", "m.room.member");
  ASSERT_TRUE(members);
  EXPECT_TRUE(members->empty());
  auto other = store->get({"!s:x", "state", "m.room.name", ""});
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, "other room");
}

TEST(StoreLayout, RolledBackChunksLeaveNothingBehind) {
  TempFolder folder;
  auto store = new_store(folder);
  ASSERT_TRUE(store);
  auto status = store->transaction([](EncryptedDatabase& db) -> base::Status {
    std::vector<EncryptedDatabase::SlotValue> slots{{"m.room.name", "", "never kept"}};
    if (auto s = db.put_all("!r:x", "state", slots); !s) return s;
    auto read = db.get({"!r:x", "state", "m.room.name", ""});  // seen inside the transaction
    EXPECT_TRUE(read && *read == "never kept");
    return base::fail("the response could not be recorded");
  });
  EXPECT_FALSE(status);
  auto after = store->get({"!r:x", "state", "m.room.name", ""});
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, std::nullopt);
  // A chunk written afterwards under the same number is read as itself.
  in_transaction(*store, [](EncryptedDatabase& db) {
    std::vector<EncryptedDatabase::SlotValue> slots{{"m.room.name", "", "kept"}, {"m.room.topic", "", "topic"}};
    ASSERT_TRUE(db.put_all("!r:x", "state", slots));
  });
  after = store->get({"!r:x", "state", "m.room.name", ""});
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, "kept");
  // A removal rolled back: the chunk as stored counts, not the one rewritten in between.
  status = store->transaction([](EncryptedDatabase& db) -> base::Status {
    if (auto s = db.remove({"!r:x", "state", "m.room.name", ""}); !s) return s;
    return base::fail("the response could not be recorded");
  });
  EXPECT_FALSE(status);
  after = store->get({"!r:x", "state", "m.room.name", ""});
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, "kept");
}

TEST(StoreLayout, BatchesCannotBeSwappedOrRelabelled) {
  TempFolder folder;
  {
    auto store = new_store(folder);
    ASSERT_TRUE(store);
    in_transaction(*store, [](EncryptedDatabase& db) {
      ASSERT_TRUE(db.append_event("!a:x", "$1", "one"));
      ASSERT_TRUE(db.append_event("!b:x", "$2", "two"));
    });
  }
  {
    auto db = sql::Database::open(folder.path / kStateDatabaseFile, sql::OpenMode::read_write);
    ASSERT_TRUE(db);
    // The two rooms' batches trade their contents.
    ASSERT_TRUE((*db)->execute(
        "UPDATE timeline SET value = (SELECT value FROM timeline t WHERE t.seq <> timeline.seq), "
        "ids = (SELECT ids FROM timeline t WHERE t.seq <> timeline.seq)"));
  }
  auto store = StateStore::open(folder.path, pass("p"));
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->read([](EncryptedDatabase& db) -> base::Status {
    auto latest = db.latest_events("!a:x", 10);
    EXPECT_FALSE(latest);
    if (!latest) {
      EXPECT_EQ(latest.error(), "the store database is damaged or not a store of this program");
    }
    return base::ok();
  }));
}

TEST(StoreLayout, FirstLayoutIsMovedOnOpen) {
  TempFolder folder;
  fs::copy_file(fs::path(TOVAN_MATRIX_TEST_DATA) / "state-v1.sqlite3", folder.path / kStateDatabaseFile);
  for (int round = 0; round < 2; ++round) {  // the second open finds the new layout in place
    auto store = StateStore::open(folder.path, pass("fixture passphrase"));
    ASSERT_TRUE(store) << store.error();
    ASSERT_TRUE((*store)->transaction([&](EncryptedDatabase& db) -> base::Status {
      EXPECT_EQ(db.schema_version(), kStoreSchemaVersion);
      auto position = db.get({"", "sync", "", "position"});
      EXPECT_TRUE(position && *position && **position == "s72_fixture");
      auto name = db.get({"!a:fixture.example", "state", "m.room.name", "m.room.name|"});
      EXPECT_TRUE(name && *name && (*name)->find("Alpha") != std::string::npos);
      auto members = db.list("!a:fixture.example", "state", "m.room.member");
      EXPECT_TRUE(members && members->size() == 2);
      auto alpha = db.latest_events("!a:fixture.example", 10);
      EXPECT_TRUE(alpha && alpha->size() == 3u + round);
      if (alpha && !alpha->empty()) {
        EXPECT_NE(alpha->front().find("alpha 1"), std::string::npos);
      }
      auto beta = db.latest_events("!b:fixture.example", 10);
      EXPECT_TRUE(beta);
      EXPECT_EQ(*beta, (std::vector<std::string>{"beta 1", "beta 2"}));
      auto second = db.event("!a:fixture.example", "$a2");
      EXPECT_TRUE(second && *second && (*second)->find("alpha 2") != std::string::npos);
      auto repeat = db.append_event("!a:fixture.example", "$a2", "again");
      EXPECT_TRUE(repeat && !*repeat);
      if (round == 0) {
        auto fresh = db.append_event("!a:fixture.example", "$a4", "alpha 4");
        EXPECT_TRUE(fresh && *fresh);
      }
      return base::ok();
    }));
  }
  // The old table is gone; the passphrase check at open still works without writing.
  EXPECT_TRUE(EncryptedDatabase::verify(folder.path / kStateDatabaseFile, pass("fixture passphrase")));
  EXPECT_FALSE(EncryptedDatabase::verify(folder.path / kStateDatabaseFile, pass("wrong")));
}

TEST(StoreLayout, LargeCommitsAreCopiedIntoTheDatabaseFile) {
  TempFolder folder;
  auto store = new_store(folder);
  ASSERT_TRUE(store);
  const fs::path file = folder.path / kStateDatabaseFile;
  // Some 24 MB in one commit: well past the size at which the log is copied back.
  const std::string body(60'000, 'x');
  std::vector<std::string> ids;
  for (int i = 0; i < 400; ++i) ids.push_back("$" + std::to_string(i));
  in_transaction(*store, [&](EncryptedDatabase& db) {
    std::vector<EncryptedDatabase::NewEvent> events;
    for (const auto& id : ids) events.push_back({id, body});
    ASSERT_TRUE(db.append_events("!r:x", events));
  });
  // The copy happens beside the writer, which stays open and idle here.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (fs::file_size(file) < 20'000'000 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GE(fs::file_size(file), 20'000'000u);
  auto latest = store->get({"", "sync", "", "position"});
  EXPECT_TRUE(latest);
}

// Events sealed ahead on another thread are stored as they are only where they hold just what
// the log adds, for that scope, under numbers no stored batch has; anywhere else the log seals
// its own, and what is read back is the same either way.
TEST(StoreLayout, EventsSealedAheadAreStoredOnlyWhereTheyHoldWhatIsAdded) {
  constexpr std::int64_t kAhead = 1000;  // the first number they were sealed under
  struct Case {
    const char* name;
    std::string scope;            // sealed for
    std::int64_t first_seq;
    bool drop_one;                // sealed without one of the events
    bool scope_holds_one;         // the scope holds an event before
    bool stored_as_sealed;
  };
  const Case cases[] = {
      {"as the log would add them", "!b:x", kAhead, false, false, true},
      {"without one of the events", "!b:x", kAhead, true, false, false},
      {"for another scope", "!c:x", kAhead, false, false, false},
      {"under a number another scope's batch has", "!b:x", 1, false, false, false},
      {"into a scope that holds an event", "!b:x", kAhead, false, true, false},
  };
  auto body = [](int i) { return std::to_string(i) + ":" + std::string(20'000, static_cast<char>('a' + i % 26)); };
  std::vector<std::string> ids, bodies;
  for (int i = 0; i < 40; ++i) {
    ids.push_back("$" + std::to_string(i));
    bodies.push_back(body(i));
  }
  ids.push_back("$3");  // a repeat, not added
  bodies.push_back("again");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    auto store = new_store(folder);
    ASSERT_TRUE(store);
    in_transaction(*store, [&](EncryptedDatabase& db) {
      ASSERT_TRUE(db.append_event("!a:x", "$a", "another room's"));
      if (c.scope_holds_one) {
        ASSERT_TRUE(db.append_event("!b:x", "$before", "before"));
      }
      std::vector<EncryptedDatabase::NewEvent> events;
      for (size_t i = 0; i < ids.size(); ++i) events.push_back({ids[i], bodies[i]});
      std::vector<EncryptedDatabase::NewEvent> sealed_events = events;
      if (c.drop_one) sealed_events.erase(sealed_events.begin() + 7);
      auto sealer = db.ahead_sealer();
      ASSERT_TRUE(sealer);
      std::optional<base::Result<EncryptedDatabase::SealedBatches>> sealed;
      std::thread([&] { sealed.emplace(sealer->seal_events(c.scope, sealed_events, c.first_seq)); }).join();
      ASSERT_TRUE(*sealed);
      ASSERT_GT((**sealed).batches.size(), 1u);
      auto added = db.append_events("!b:x", events, &**sealed);
      ASSERT_TRUE(added);
      EXPECT_EQ(std::count(added->begin(), added->end(), true), 40);
      EXPECT_FALSE(added->back());
    });
    in_transaction(*store, [&](EncryptedDatabase& db) { ASSERT_TRUE(db.append_event("!b:x", "$after", "after")); });
    ASSERT_TRUE(store->read([&](EncryptedDatabase& db) -> base::Status {
      std::vector<std::string> expected;
      if (c.scope_holds_one) expected.push_back("before");
      expected.insert(expected.end(), bodies.begin(), bodies.end() - 1);
      expected.push_back("after");
      auto all = db.latest_events("!b:x", 1000);
      EXPECT_TRUE(all);
      if (all) {
        EXPECT_EQ(*all, expected);
      }
      auto one = db.event("!b:x", "$7");
      EXPECT_TRUE(one && *one && **one == body(7));
      auto other = db.latest_events("!a:x", 10);
      EXPECT_TRUE(other && *other == std::vector<std::string>{"another room's"});
      return base::ok();
    }));
    store.reset();
    auto raw = sql::Database::open(folder.path / kStateDatabaseFile, sql::OpenMode::read_only);
    ASSERT_TRUE(raw);
    auto numbers = (*raw)->prepare("SELECT count(*) FROM timeline WHERE seq >= ?");
    ASSERT_TRUE(numbers);
    numbers->bind(1, kAhead);
    ASSERT_TRUE(numbers->step());
    // Stored as sealed: its batches and the one after them; else all came from the low numbers up.
    EXPECT_EQ(numbers->column_int(0) > 0, c.stored_as_sealed);
  }
}
