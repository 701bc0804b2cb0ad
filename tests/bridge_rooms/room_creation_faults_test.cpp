// Room creation against a scripted server that answers what a homeserver should not: a creation
// answer without the new room's ID is the library's failure, and nothing is recorded.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "bridge/bridge_state.h"
#include "bridge/rooms/room_creation.h"
#include "bridge/runtime.h"
#include "matrix/client.h"
#include "tests/bridge/stub_account.h"
#include "tests/support/stub_server.h"

namespace json = boost::json;
using namespace tovan;
using tovan::testing::StubRequest;
using tovan::testing::StubServer;

namespace {

TEST(RoomCreationFaults, AnswerWithoutRoomIdRecordsNothing) {
  StubServer server([](const StubRequest&) { return tovan::testing::respond_json(200, R"({"room":"!x:example.org"})"); });
  bridge::testing::StubAccount account(server);
  auto runtime = bridge::BridgeRuntime::create(2);
  ASSERT_TRUE(runtime) << runtime.error();
  bridge::BridgeState state;
  state.client = account.client;
  struct Case {
    const char* command;
    json::value payload;
  };
  for (const auto& [command, payload] : {Case{"createRoom", json::object{{"name", "Room"}}},
                                         Case{"openOrCreateDirectRoom", json::object{{"userId", "@bo:example.org"}}}}) {
    auto made = std::string_view(command) == "createRoom"
                    ? bridge::run_to_completion((*runtime)->executor(), bridge::create_room(state, payload, false))
                    : bridge::run_to_completion((*runtime)->executor(),
                                                bridge::handle_open_or_create_direct_room(state, payload));
    ASSERT_FALSE(made) << command;
    EXPECT_EQ(made.error(), "the server's response could not be read: missing field `room_id`") << command;
  }
  EXPECT_TRUE(account.client->rooms().empty());
  // Nothing but the two creations was asked: no m.direct read or write followed.
  EXPECT_EQ(server.requests().size(), 2u);
  state.client.reset();
}

}  // namespace
