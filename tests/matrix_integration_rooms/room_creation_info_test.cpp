// A room's version and creators as the store knows them from its m.room.create event: unknown
// before that event arrives, and additional creators only in the version that privileges them.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/secret.h"
#include "matrix/client.h"
#include "matrix/client_operations.h"
#include "scenario.h"
#include "tests/support/homeserver.h"

namespace tovan::matrix {
namespace {

namespace json = boost::json;
using scenario::run;

// Holds the directory of this test's store and deletes it at the end of the scope, also when an
// ASSERT returns early. Declared ahead of the client, it is destroyed after it.
struct StoreFolder {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / test::unique_localpart("tovan-creation-info");
  StoreFolder() { std::filesystem::create_directories(path); }
  ~StoreFolder() { std::filesystem::remove_all(path); }
};

TEST(RoomCreationInfo, VersionAndCreatorsFollowTheCreateEvent) {
  auto server = test::running_homeserver();
  ASSERT_TRUE(server) << server.error();
  auto alice = test::register_user(*server, "creators-alice");
  auto bob = test::register_user(*server, "creators-bob");
  ASSERT_TRUE(alice && bob);
  StoreFolder folder;
  auto client = Client::open(server->base_url, folder.path, base::SecretView(std::string_view("store passphrase")));
  ASSERT_TRUE(client) << client.error();
  ASSERT_TRUE(run((*client)->login_password(alice->localpart, base::SecretView(std::string_view(alice->password)),
                                            "Tovan Chat")));

  // The version to ask for and the creators expected from the store, compared in order with the
  // room's sender first.
  struct Case { std::string version; std::vector<std::string> creators; };
  // The same extra creator, Bob, goes into all three rooms. Only version 12 gives the field a
  // meaning, so 10 and 11 expect Alice alone.
  const json::array extra{json::value(bob->user_id)};
  std::vector<std::pair<std::string, Case>> rooms;
  for (const Case& wanted : {Case{"11", {alice->user_id}}, Case{"12", {alice->user_id, bob->user_id}},
                             Case{"10", {alice->user_id}}}) {
    // Rooms are made through the test helper and not through the client, so its store knows
    // nothing of them yet.
    auto room = test::create_room(*server, *alice,
                                  json::object{{"room_version", wanted.version},
                                               {"creation_content", json::object{{"additional_creators", extra}}}});
    ASSERT_TRUE(room) << room.error();
    rooms.emplace_back(*room, wanted);
  }
  // Known as joined before any sync: no creation event yet, so nothing is known of either.
  ASSERT_TRUE((*client)->record_own_membership(rooms[0].first, "join"));
  auto early = (*client)->room(rooms[0].first);
  ASSERT_TRUE(early);
  // Before the create event arrives the version reads as the word "unknown" and not as an empty
  // string.
  EXPECT_EQ(early->room_version(), "unknown");
  EXPECT_TRUE(early->creators().empty());

  // This sync delivers the create events of the three rooms, including the one recorded by hand
  // above.
  ASSERT_TRUE(run((*client)->sync(SyncSettings{})));
  for (const auto& [id, wanted] : rooms) {
    auto room = (*client)->room(id);
    ASSERT_TRUE(room) << id;
    EXPECT_EQ(room->room_version(), wanted.version);
    EXPECT_EQ(room->creators(), wanted.creators) << wanted.version;
  }
}

}  // namespace
}  // namespace tovan::matrix
