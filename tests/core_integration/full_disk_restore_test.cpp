// The program starts on a full disk. A child process in a mount namespace of its own keeps the
// account's files on a small tmpfs: it signs in and syncs, quits, fills the tmpfs to the last byte
// and starts again. The account restores without writing: the rooms and the history are there, the
// status line says the disk is full, and a message waits in the outbox (its enqueue says the same). Once the filler is removed,
// sync goes on by itself and the message goes out; the other user finds it exactly once.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "bridge/bridge.h"
#include "core/account.h"
#include "core/account_commands.h"
#include "core/application.h"
#include "matrix/store.h"
#include "tests/core_account/keyring_store.h"
#include "tests/support/child_test.h"
#include "tests/support/homeserver.h"
#include "tests/support/test_folder.h"

namespace tovan::testing {
namespace {

namespace json = boost::json;

// The child sends this text and the parent counts messages by it, so both sides need the same
// constant.
constexpr std::string_view kWaitingMessage = "written while the disk was full";

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// An event that is no object or has no string kind gives "", so callers can compare without
// checking the shape first.
std::string kind_of(const json::value& event) {
  const json::object* object = event.if_object();
  const json::value* kind = object != nullptr ? object->if_contains("kind") : nullptr;
  return kind != nullptr && kind->is_string() ? std::string(kind->get_string()) : "";
}

// Tests `done` before asking for a batch, so a condition that already holds returns an empty list.
// The limit is looked at only between batches, so a next_events call that blocks can run past it.
// An error fails the test and ends the loop with what came so far.
std::vector<json::value> collect(core::Application& app, const std::function<bool(const std::vector<json::value>&)>& done,
                                 std::chrono::seconds limit) {
  std::vector<json::value> all;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline && !done(all)) {
    auto batch = core::next_events(app);
    EXPECT_TRUE(batch) << (batch ? "" : batch.error());
    if (!batch) break;
    for (auto& event : *batch) all.push_back(std::move(event));
  }
  return all;
}

// Counts records instead of stopping at the first, so an event delivered twice gives 2 and fails
// the checks for exactly one.
int history_updates_of(const std::vector<json::value>& events, std::string_view event_id) {
  int count = 0;
  for (const auto& event : events) {
    const json::object* object = event.if_object();
    const json::value* updates = object != nullptr ? object->if_contains("historyUpdates") : nullptr;
    if (updates == nullptr || !updates->is_array()) continue;
    for (const auto& record : updates->get_array()) {
      const json::value* id = record.is_object() ? record.as_object().if_contains("eventId") : nullptr;
      if (id != nullptr && id->is_string() && id->get_string() == event_id) ++count;
    }
  }
  return count;
}

bool has_kind(const std::vector<json::value>& events, std::string_view kind) {
  for (const auto& event : events)
    if (kind_of(event) == kind) return true;
  return false;
}

// Collects the texts in order of arrival; at() throws if a storageError event has no error member.
std::vector<std::string> storage_errors(const std::vector<json::value>& events) {
  std::vector<std::string> out;
  for (const auto& event : events)
    if (kind_of(event) == "storageError") out.emplace_back(event.at("error").as_string());
  return out;
}

// Writes a file until the file system has no byte left.
void fill(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  std::string block(1 << 20, 'f');
  // Writes 1 MiB blocks until one fails or comes out short, then tries 512 KiB, 256 KiB and so on
  // down to single bytes. The loop ends only after a one-byte write has failed, so no smaller gap
  // is left.
  for (std::size_t size = block.size(); size > 0; size /= 2) {
    while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
    }
  }
  // errno still belongs to that last one-byte write, so it has to be read before fsync or close
  // can change it.
  EXPECT_EQ(errno, ENOSPC);
  ::fsync(fd);
  ::close(fd);
}

// The child, in its own mount namespace: everything below happens on the tmpfs.
TEST(FullDiskRestoreChild, DISABLED_Run) {
  auto running = test::running_homeserver();
  ASSERT_TRUE(running) << running.error();
  const test::Homeserver server = *running;
  // The child is a separate process, so the parent hands over the folder, the room and the users
  // through the environment.
  const std::filesystem::path disk = env("TOVAN_FULL_DISK");
  const std::string room = env("TOVAN_FULL_DISK_ROOM");
  test::TestUser bob;
  bob.user_id = env("TOVAN_FULL_DISK_BOB");
  bob.access_token = env("TOVAN_FULL_DISK_BOB_TOKEN");
  // Without the parent's variables the test stops here, before it touches any mount.
  ASSERT_FALSE(disk.empty() || room.empty());
  std::filesystem::create_directories(disk);
  // Makes every mount in this namespace private, so the tmpfs mounted next does not spread to the
  // rest of the system.
  ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  // The size limit makes the disk quick to fill and keeps the filler off the real file system.
  ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=24m,mode=0700"), 0) << std::strerror(errno);
  ::setenv("XDG_DATA_HOME", (disk / "data").c_str(), 1);
  const auto config = disk / "config";
  const auto data = disk / "data" / "korvane";
  // Both starts share this one keyring, so the second finds the secrets that the first sign-in
  // stored.
  auto keyring = std::make_shared<KeyringStore>();

  // Declared outside the block because the timeline check after the restart looks for this event.
  std::string greeting;
  {
    auto bridge = bridge::create_bridge();
    ASSERT_TRUE(bridge) << bridge.error();
    auto app = core::Application::create(config, data, keyring, *bridge);
    auto signed_in = core::sign_in_account(*app, server.base_url, env("TOVAN_FULL_DISK_USER"),
                                           base::SecretView(env("TOVAN_FULL_DISK_PASSWORD")));
    ASSERT_TRUE(signed_in) << signed_in.error();
    auto sent = test::send_text(server, bob, room, "hello before the disk filled");
    ASSERT_TRUE(sent) << sent.error();
    greeting = *sent;
    auto events = collect(*app, [&](const auto& all) { return history_updates_of(all, greeting) > 0; },
                          std::chrono::seconds(30));
    ASSERT_EQ(history_updates_of(events, greeting), 1);
    // The save has to succeed while there is still space; the restart on the full disk can show
    // only what was written here.
    ASSERT_TRUE(core::stop_sync_and_save(*app));
  }  // the program ends

  fill(disk / "filler");
  // No client of Alice's runs at this point, so the message stays on the homeserver until the
  // resumed sync fetches it.
  auto late = test::send_text(server, bob, room, "sent while the disk was full");
  ASSERT_TRUE(late) << late.error();

  auto bridge = bridge::create_bridge();
  ASSERT_TRUE(bridge) << bridge.error();
  auto app = core::Application::create(config, data, keyring, *bridge);
  auto restored = core::restore_saved_account(*app);
  ASSERT_TRUE(restored) << restored.error();
  // Commands have to carry the epoch of this restore, or dispatch_command refuses them.
  const auto epoch = restored->at("epoch").to_number<std::uint64_t>();
  auto command = [&](std::string_view name, json::value payload) {
    return core::dispatch_command(*app, name, std::move(payload), epoch);
  };

  // The rooms and the history as the store holds them.
  auto rooms = command("rooms", json::object());
  ASSERT_TRUE(rooms) << rooms.error();
  EXPECT_NE(base::write_compact(*rooms).find(room), std::string::npos) << base::write_compact(*rooms);
  auto timeline = command("timeline", json::object{{"roomId", room}, {"limit", 20}, {"paged", false}});
  ASSERT_TRUE(timeline) << timeline.error();
  // The greeting's event id in the answer shows that the history was read from the full disk.
  EXPECT_NE(base::write_compact(*timeline).find(greeting), std::string::npos) << base::write_compact(*timeline);

  // The status line says why nothing is saved; sync keeps trying.
  auto full = collect(*app, [](const auto& all) { return !storage_errors(all).empty(); }, std::chrono::seconds(20));
  const auto errors = storage_errors(full);
  // Stops the test here because front() on an empty vector is undefined.
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.front(), matrix::kStoreFullText);
  EXPECT_TRUE(has_kind(full, "syncError"));
  // No sync may be reported as good while its result cannot be stored.
  EXPECT_FALSE(has_kind(full, "syncOk"));

  // A message waits in the outbox: it cannot be saved, so it does not go out.
  auto entry = command("enqueue", json::object{{"roomId", room}, {"text", std::string(kWaitingMessage)}});
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error(), matrix::kStoreFullText) << "the same words as sync's for the same cause";
  // The failed enqueue returns no entry, so the id is read from the outbox in the account's vault,
  // where the message is kept in memory.
  auto waiting = (*core::current_account(*app))->vault.with([](core::AccountVault& vault) {
    std::vector<std::string> ids;
    for (const auto& item : vault.features.at("outbox").as_object()) ids.emplace_back(item.key());
    return ids;
  });
  ASSERT_TRUE(waiting);
  ASSERT_EQ(waiting->size(), 1u);
  const std::string id = waiting->front();
  // With the disk still full a retry fails as well, so the message cannot have gone out before
  // space returns.
  EXPECT_FALSE(command("retryOutbox", json::object{{"id", id}}));

  // Space returns: sync goes on by itself and brings what came meanwhile, once.
  std::filesystem::remove(disk / "filler");
  auto resumed = collect(*app, [&](const auto& all) { return history_updates_of(all, *late) > 0; },
                         std::chrono::seconds(40));
  EXPECT_TRUE(has_kind(resumed, "syncOk"));
  // Exactly one: the failed sync attempts neither lost the message nor brought it twice.
  EXPECT_EQ(history_updates_of(resumed, *late), 1);

  // The same outbox entry is retried by its id, so the text is not queued a second time.
  auto sent = command("retryOutbox", json::object{{"id", id}});
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(sent->at("state"), json::value("sent"));
  // The event id of the sent part lets the next step recognise the message when sync brings it
  // back.
  const std::string own(sent->at("parts").at(0).at("eventId").as_string());
  auto echoed = collect(*app, [&](const auto& all) { return history_updates_of(all, own) > 0; }, std::chrono::seconds(30));
  EXPECT_EQ(history_updates_of(echoed, own), 1);
  ASSERT_TRUE(core::stop_sync_and_save(*app));
}

TEST(FullDiskRestore, TheAccountOpensReadOnlyAndDeliveryResumesOnceSpaceReturns) {
  auto running = test::running_homeserver();
  ASSERT_TRUE(running) << running.error();
  const test::Homeserver server = *running;
  TestFolder folder;
  auto alice = test::register_user(server, "full-alice");
  auto bob = test::register_user(server, "full-bob");
  ASSERT_TRUE(alice && bob);
  auto room = test::create_room(server, *bob,
                                json::object{{"preset", "private_chat"}, {"invite", json::array{json::value(alice->user_id)}}});
  ASSERT_TRUE(room) << room.error();
  // Alice joins before the child signs in, so the room is already hers when the child starts to
  // sync.
  ASSERT_TRUE(test::join_room(server, *alice, *room));

  // Naming the test explicitly runs it despite its DISABLED_ prefix, which keeps it out of
  // ordinary runs. unshare gives the process its own mount namespace. The child's event waits have
  // limits of 30, 20, 40 and 30 seconds, 120 in all, so 240 leaves room for the other steps.
  const int status = test::run_child_test("FullDiskRestoreChild.DISABLED_Run",
                                          {{"TOVAN_FULL_DISK", (folder.path() / "disk").string()},
                                           {"TOVAN_FULL_DISK_ROOM", *room},
                                           {"TOVAN_FULL_DISK_USER", alice->user_id},
                                           {"TOVAN_FULL_DISK_PASSWORD", alice->password},
                                           {"TOVAN_FULL_DISK_BOB", bob->user_id},
                                           {"TOVAN_FULL_DISK_BOB_TOKEN", bob->access_token}},
                                          std::chrono::seconds(240), {"unshare", "-m", "--propagation", "private"});
  // WEXITSTATUS means something only after a normal exit, so WIFEXITED is tested first. A failed
  // check in the child gives a non-zero status and ends this test too.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child: " << status;

  // Bob finds Alice's message exactly once.
  auto page = test::client_call(server, *bob, "GET",
                                "/_matrix/client/v3/rooms/" + test::encode_path_segment(*room) +
                                    "/messages?dir=b&limit=100");
  ASSERT_TRUE(page) << page.error();
  int seen = 0;
  for (const auto& event : page->at("chunk").as_array()) {
    // Skips state events and Bob's own messages, so the body is read only from Alice's messages,
    // where it is expected to exist.
    if (event.at("type") != "m.room.message" || event.at("sender") != json::value(alice->user_id)) continue;
    if (event.at("content").at("body") == json::value(kWaitingMessage)) ++seen;
  }
  // 0 would mean the waiting message was lost, 2 that one of the refused attempts had sent it as
  // well.
  EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace tovan::testing
