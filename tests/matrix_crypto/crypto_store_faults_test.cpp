// The encryption layer on the account's crypto database under faults of the
// disk: a kill or a power cut at any write of the log while a sync's room keys
// are being saved.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/secret.h"
#include "matrix/crypto/crypto_machine.h"
#include "matrix/crypto/database_record_store.h"
#include "matrix/store.h"
#include "tests/matrix/fault_vfs.h"
#include "tests/matrix_crypto/key_server.h"
#include "tests/support/test_folder.h"

namespace tovan::matrix::crypto {
namespace {
namespace fs = std::filesystem;
namespace json = boost::json;
using matrix::testing::FaultVfs;
using test_support::Device;
using test_support::KeyServer;

const base::Secret kPassphrase = base::Secret::from_text("store passphrase");
constexpr std::string_view kBob = "@bob:example.org";
constexpr std::string_view kBobDevice = "BOBDEV";

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Each sender's room key and the message it encrypts.
struct Sent {
  std::string room_id;
  json::value message;
};

// A kill keeps every byte written; a power cut keeps what was synced.
enum class Fault { kill, power_cut };

// Bob's device on a store in `folder` (its sync position noted as s0), and the
// to-device messages of his next sync: two senders' new room keys, each over a
// new Olm session, and a withheld notice; with the messages those keys encrypt.
void prepare_bob(KeyServer& server, base::TestClock& clock, const fs::path& folder, std::vector<Sent>& sent,
                 json::array& batch) {
  auto database = matrix::CryptoStore::open_or_create(folder, kPassphrase);
  ASSERT_TRUE(database.ok()) << database.error();
  DatabaseRecordStore records(*database);
  Device bob{std::string(kBob), std::string(kBobDevice)};  // its machine goes before the records it uses
  auto machine = CryptoMachine::create(kBob, kBobDevice, records, test_support::kPickleKey, clock);
  ASSERT_TRUE(machine.ok()) << machine.error();
  bob.machine = std::move(*machine);
  server.flush(bob);
  for (const char* sender : {"@alice:example.org", "@carol:example.org"}) {
    auto device = server.new_device(sender, std::string("DEV") + sender[1]);
    const std::string room = std::string("!room-of-") + (sender + 1);
    RoomCryptoInfo info;
    info.encryption = RoomEncryptionSettings{};
    info.joined = {sender, std::string(kBob)};
    ASSERT_TRUE(device->machine->update_room(room, info).ok());
    server.flush(*device);
    sent.push_back({room, server.send_room_message(*device, room, std::string("from ") + sender)});
    ASSERT_FALSE(sent.back().message.is_null());
  }
  for (const auto& event : server.inbox(bob)) batch.push_back(event);
  server.inbox(bob).clear();
  ASSERT_EQ(batch.size(), 2u);
  batch.push_back(json::object{{"type", "m.room_key.withheld"},
                               {"sender", "@carol:example.org"},
                               {"content", json::object{{"algorithm", "m.megolm.v1.aes-sha2"},
                                                        {"room_id", "!elsewhere:example.org"},
                                                        {"session_id", "withheld-session"},
                                                        {"code", "m.unverified"},
                                                        {"reason", "Device not verified"}}}});
  ASSERT_TRUE((*database)->record_sync_position("s0").ok());
}

// A kill or a power cut at each commit and each sync of the crypto database's
// log while one sync delivers two senders' new room keys (each over a new Olm
// session) and a withheld notice: after reopening, and the server's resend of
// the to-device messages when the sync position did not move, every message
// those keys encrypt decrypts.
TEST(CryptoStoreFaults, ARoomKeySurvivesAKillAtEveryWriteOfTheLog) {
  tovan::testing::TestFolder folder;
  const fs::path store_folder = folder.path() / "store";
  fs::create_directories(store_folder);
  base::TestClock clock{1700000000000};
  KeyServer server{clock};

  std::vector<Sent> sent;
  json::array batch;
  prepare_bob(server, clock, store_folder, sent, batch);
  if (::testing::Test::HasFatalFailure()) return;
  SyncChanges changes;
  changes.to_device_events = &batch;

  // The sync, with the folder's state taken at each moment a fault can matter.
  std::vector<std::pair<std::string, FaultVfs::Image>> images;
  {
    FaultVfs vfs(store_folder);
    auto database = matrix::CryptoStore::open(store_folder, kPassphrase);
    ASSERT_TRUE(database.ok()) << database.error();
    DatabaseRecordStore records(*database);
    auto machine = CryptoMachine::open(kBob, kBobDevice, records, test_support::kPickleKey, clock);
    ASSERT_TRUE(machine.ok()) << machine.error();
    images.emplace_back("before", vfs.image());
    vfs.on_commit_point = [&](const std::string& why) { images.emplace_back(why, vfs.image()); };
    auto outcome = (*machine)->receive_sync_changes(changes);
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(outcome->new_room_keys.size(), 2u);
    ASSERT_TRUE((*database)->record_sync_position("s1").ok());
    vfs.on_commit_point = nullptr;
    machine->reset();
    images.emplace_back("closed", vfs.image());
  }
  ASSERT_GE(images.size(), 3u);

  struct Case {
    std::string label;
    fs::path folder;
  };
  std::vector<Case> cases;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < images.size(); ++i) {
    for (Fault fault : {Fault::kill, Fault::power_cut}) {
      const auto& image = images[i].second;
      std::string all;
      for (const auto& [name, current] : image.current) {
        if (name.find("-shm") != std::string::npos) continue;  // rebuilt from the log at the next open
        const auto& kept = fault == Fault::kill ? std::optional<std::string>(current) : image.durable.at(name);
        if (kept) all += name + '\0' + *kept + '\0';
      }
      if (!seen.insert(all).second) continue;
      const fs::path into = folder.path() / ("case-" + std::to_string(cases.size()));
      fs::create_directories(into);
      for (const auto& [name, current] : image.current) {
        if (name.find("-shm") != std::string::npos) continue;
        const auto& kept = fault == Fault::kill ? std::optional<std::string>(current) : image.durable.at(name);
        if (kept) write_file(into / name, *kept);
      }
      cases.push_back({images[i].first + (fault == Fault::kill ? ", killed" : ", power cut") + " (point " +
                           std::to_string(i) + ")",
                       into});
    }
  }

  std::mutex failures_mutex;
  std::vector<std::string> failures;
  auto check = [&](const Case& c) {
    auto fail = [&](const std::string& what) {
      std::lock_guard lock(failures_mutex);
      failures.push_back(c.label + ": " + what);
    };
    auto database = matrix::CryptoStore::open(c.folder, kPassphrase);
    if (!database.ok()) return fail("does not open: " + database.error());
    DatabaseRecordStore records(*database);
    auto machine = CryptoMachine::open(kBob, kBobDevice, records, test_support::kPickleKey, clock);
    if (!machine.ok()) return fail("the machine does not open: " + machine.error());
    // The state database moves to s1 only once the crypto database has noted it;
    // until then the server sends the same to-device messages again.
    auto resume = (*database)->resume_position(std::string("s1"));
    if (!resume.ok() || !*resume) return fail("no resume position");
    if (**resume != "s1") {
      auto again = (*machine)->receive_sync_changes(changes);
      if (!again.ok()) return fail("the resent messages fail: " + again.error());
    }
    for (const auto& s : sent) {
      auto decrypted = (*machine)->decrypt_room_event(s.room_id, s.message);
      if (!decrypted.decrypted) fail(s.room_id + " does not decrypt: " + decrypted.reason);
    }
  };
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([&] {
      for (std::size_t i; (i = next++) < cases.size();) check(cases[i]);
    });
  for (auto& w : workers) w.join();
  for (const auto& f : failures) ADD_FAILURE() << f;
}

void flip_bytes(const fs::path& file, std::size_t at, std::size_t count) {
  std::string bytes = FaultVfs::read_file(file);
  for (std::size_t i = at; i < at + count && i < bytes.size(); ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
  write_file(file, bytes);
}

constexpr std::string_view kDamagedText = "the store database is damaged or not a store of this program";

// Eight flipped bytes in every page of a crypto database holding room keys and
// the message indices of many decrypted messages: opening fails with the
// damaged-store text, or every message decrypts, or its refusal is that text;
// never "The message could not be decrypted." or any other refusal.
TEST(CryptoStoreFaults, DamageIsNeverReadAsAnUndecryptableMessage) {
  tovan::testing::TestFolder folder;
  const fs::path original = folder.path() / "original";
  fs::create_directories(original);
  base::TestClock clock{1700000000000};
  KeyServer server{clock};
  Device bob{std::string(kBob), std::string(kBobDevice)};
  std::vector<Sent> sent;
  {
    auto database = matrix::CryptoStore::open_or_create(original, kPassphrase);
    ASSERT_TRUE(database.ok()) << database.error();
    DatabaseRecordStore records(*database);
    auto machine = CryptoMachine::create(kBob, kBobDevice, records, test_support::kPickleKey, clock);
    ASSERT_TRUE(machine.ok()) << machine.error();
    bob.machine = std::move(*machine);
    server.flush(bob);
    auto alice = server.new_device("@alice:example.org", "ALICEDEV");
    const std::string room = "!encrypted:example.org";
    RoomCryptoInfo info;
    info.encryption = RoomEncryptionSettings{};
    info.encryption->rotation_period_msgs = 1000;
    info.joined = {"@alice:example.org", std::string(kBob)};
    ASSERT_TRUE(alice->machine->update_room(room, info).ok());
    server.flush(*alice);
    // Enough messages that their indices fill pages of their own.
    for (int i = 0; i < 400; ++i) sent.push_back({room, server.send_room_message(*alice, room, "message " + std::to_string(i))});
    server.sync(bob);
    for (const auto& s : sent) {
      auto decrypted = bob.machine->decrypt_room_event(s.room_id, s.message);
      ASSERT_TRUE(decrypted.decrypted) << decrypted.reason;
    }
    bob.machine.reset();
  }
  ASSERT_FALSE(fs::exists(original / (std::string(matrix::kCryptoDatabaseFile) + "-wal")));
  const std::size_t page = 16384;
  const std::size_t pages = fs::file_size(original / matrix::kCryptoDatabaseFile) / page;
  ASSERT_GE(pages, 6u);

  std::vector<std::string> outcomes(pages);
  std::atomic<std::size_t> next{1};  // page 0 holds the header and schema: the store tests flip it
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([&] {
      for (std::size_t p; (p = next++) < pages;) {
        const fs::path into = folder.path() / ("case-" + std::to_string(p));
        fs::create_directories(into);
        fs::copy_file(original / matrix::kCryptoDatabaseFile, into / matrix::kCryptoDatabaseFile);
        flip_bytes(into / matrix::kCryptoDatabaseFile, p * page + page / 2, 8);
        auto database = matrix::CryptoStore::open(into, kPassphrase);
        if (!database.ok()) {
          outcomes[p] = database.error();
          continue;
        }
        DatabaseRecordStore records(*database);
        auto machine = CryptoMachine::open(kBob, kBobDevice, records, test_support::kPickleKey, clock);
        if (!machine.ok()) {
          outcomes[p] = machine.error();
          continue;
        }
        outcomes[p] = "complete";
        for (const auto& s : sent) {
          auto decrypted = (*machine)->decrypt_room_event(s.room_id, s.message);
          if (!decrypted.decrypted) {
            outcomes[p] = decrypted.reason;
            break;
          }
        }
      }
    });
  for (auto& w : workers) w.join();
  int damaged = 0;
  for (std::size_t p = 1; p < pages; ++p) {
    if (outcomes[p] == "complete") continue;  // a page no read reaches
    ++damaged;
    EXPECT_EQ(outcomes[p], kDamagedText) << "page " << p + 1;
  }
  EXPECT_GT(damaged, 0);
}

std::uint64_t folder_bytes(const fs::path& folder) {
  std::uint64_t total = 0;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.is_regular_file()) total += entry.file_size();
  return total;
}

// A disk that is full while a sync's room keys are saved: the sync fails with
// the full-disk text and saves nothing, and the sessions it advanced in memory
// go back to the stored ones, so that once there is space the server's resend
// decrypts and its keys are stored (they decrypt after reopening too).
TEST(CryptoStoreFaults, ASyncCutByAFullDiskLosesNoRoomKey) {
  tovan::testing::TestFolder folder;
  base::TestClock clock{1700000000000};
  KeyServer server{clock};
  std::vector<Sent> sent;
  json::array batch;
  prepare_bob(server, clock, folder.path(), sent, batch);
  if (HasFatalFailure()) return;
  SyncChanges changes;
  changes.to_device_events = &batch;
  {
    FaultVfs vfs(folder.path());
    auto database = matrix::CryptoStore::open(folder.path(), kPassphrase);
    ASSERT_TRUE(database.ok()) << database.error();
    DatabaseRecordStore records(*database);
    auto machine = CryptoMachine::open(kBob, kBobDevice, records, test_support::kPickleKey, clock);
    ASSERT_TRUE(machine.ok()) << machine.error();
    vfs.limit_space(folder_bytes(folder.path()));
    auto failed = (*machine)->receive_sync_changes(changes);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "the disk holding the store is full: nothing more can be saved until space is freed");
    vfs.limit_space(std::nullopt);
    auto resent = (*machine)->receive_sync_changes(changes);
    ASSERT_TRUE(resent.ok()) << resent.error();
    EXPECT_EQ(resent->new_room_keys.size(), 2u);
  }
  auto database = matrix::CryptoStore::open(folder.path(), kPassphrase);
  ASSERT_TRUE(database.ok()) << database.error();
  DatabaseRecordStore records(*database);
  auto machine = CryptoMachine::open(kBob, kBobDevice, records, test_support::kPickleKey, clock);
  ASSERT_TRUE(machine.ok()) << machine.error();
  for (const auto& s : sent) {
    auto decrypted = (*machine)->decrypt_room_event(s.room_id, s.message);
    EXPECT_TRUE(decrypted.decrypted) << s.room_id << ": " << decrypted.reason;
  }
}

}  // namespace
}  // namespace tovan::matrix::crypto
