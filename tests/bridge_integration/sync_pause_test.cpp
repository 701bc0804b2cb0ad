// How the bridge's entry treats a running sync around the commands that change the account's rooms,
// the personal metadata commands and the verification status, against the run's homeserver: the
// sync stopped and restarted, the stored position cleared or kept, the one sync after a join or a
// creation and what `syncWarning` then says. The front server refuses /sync where a case needs it;
// a failing restart is made by a hook, as nothing outside the program can bring it about.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/bridge_state.h"
#include "bridge/dispatcher.h"
#include "bridge/live_sync.h"
#include "bridge/runtime.h"
#include "bridge/sign_in_text.h"
#include "encrypted_device.h"
#include "tests/bridge/state_without_client.h"
#include "tests/bridge_integration/signed_in_bridge.h"
#include "tests/support/homeserver.h"
#include "tests/support/stub_server.h"

namespace json = boost::json;
using namespace tovan;

namespace {

constexpr std::string_view kRefusedSync = "sync refused by the front server";

class SyncPause : public tovan::bridge::testing::SignedInBridge {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(use_server());
    ASSERT_NO_FATAL_FAILURE(register_users("pause"));
    front.forward_to(server.base_url);
    test::Homeserver through_front = server;
    through_front.base_url = front.url();
    device = matrix::testing::new_device(through_front, alice);
    ASSERT_TRUE(device.client && device.encryption);
    state = tovan::bridge::testing::state_without_client();
    ASSERT_TRUE(state.runtime);
    state.client = device.client;
    state.encryption = device.encryption;
  }

  void TearDown() override {
    bridge::dispatcher_test_hooks() = {};
    bridge::stop_sync_task(state);
    for (const auto& handle : state.tasks) handle.abort();
    state.client.reset();
    state.encryption.reset();
  }

  base::Result<json::value> run(std::string_view name, json::value payload) {
    return bridge::dispatch_bridge_command(state, name, std::move(payload));
  }

  std::size_t sync_requests() const {
    std::size_t count = 0;
    for (const auto& request : front.requests())
      count += request.method == "GET" && request.target.starts_with("/_matrix/client/v3/sync");
    return count;
  }

  std::atomic<bool> refuse_sync{false};
  tovan::testing::StubServer front{[this](const tovan::testing::StubRequest& request) {
    if (refuse_sync && request.target.starts_with("/_matrix/client/v3/sync"))
      return tovan::testing::respond_json(502, R"({"errcode":"M_UNKNOWN","error":"sync refused by the front server"})");
    return tovan::testing::forward();
  }};
  matrix::testing::Device device;
  bridge::BridgeState state;
};

TEST_F(SyncPause, EachPausedCommandStopsSyncsOnceAndRestartsAsItsRuleSays) {
  // kept: the position from before; cleared: none; renewed: a new one (the command changed the
  // account, and its one sync recorded that); present: some position.
  enum class Position { kept, cleared, renewed, present };
  enum class Warning { none, sync, restart };
  struct Case {
    std::string name;
    std::string command;
    std::function<json::value()> payload;
    bool syncing, refuse_sync, restart_fails;
    // What comes of it: a text the error holds ("" for success), the warning, the stored position,
    // whether the sync runs afterwards, and how many sync requests a command made on its own.
    std::string error;
    Warning warning;
    Position position;
    bool syncing_after;
    std::optional<std::size_t> syncs;
  };
  const auto create = [] { return json::value(json::object{{"name", "Paused"}, {"encrypted", false}}); };
  const auto join = [this] {
    auto room = test::create_room(server, bob, json::object{{"preset", "public_chat"}});
    EXPECT_TRUE(room) << (room ? "" : room.error());
    return json::value(json::object{{"roomId", room ? *room : ""}});
  };
  const auto none = [] { return json::value(json::object()); };
  const auto record = [] {
    return json::value(json::object{
        {"transactionId", test::unique_transaction_id()},
        {"data", json::object{{"kind", "saved"},
                              {"item", json::object{{"roomId", "!r:x"}, {"eventId", "$written:x"}}},
                              {"removed", false}}}});
  };
  const std::string restart_text(bridge::kSignInFirstText);
  const std::string refused(kRefusedSync);
  const std::vector<Case> cases{
      // Without a running sync there is no pause; a join or creation still syncs once.
      {"creation, no sync", "createRoom", create, false, false, false, "", Warning::none, Position::renewed, false, 1},
      {"creation, no sync, its sync fails", "createRoom", create, false, true, false, "", Warning::sync,
       Position::kept, false, 1},
      // The first call creates the metadata room and syncs once to learn it; the next only finds it.
      {"metadata room created, no sync", "metadataRoom", none, false, false, false, "", Warning::none,
       Position::renewed, false, 1},
      {"metadata room, no sync", "metadataRoom", none, false, false, false, "", Warning::none, Position::kept, false, 0},
      {"status, no sync", "verificationStatus", none, false, false, false, "", Warning::none, Position::present, false,
       1},
      // A running sync is stopped, its position cleared, and started again.
      {"join", "joinRoom", join, true, false, false, "", Warning::none, Position::renewed, true, {}},
      {"join, its sync fails", "joinRoom", join, true, true, false, "", Warning::sync, Position::cleared, true, {}},
      {"creation, the restart fails", "createRoom", create, true, false, true, "", Warning::restart,
       Position::renewed, false, {}},
      {"creation, its sync and the restart fail", "createRoom", create, true, true, true, "", Warning::restart,
       Position::cleared, false, {}},
      {"refused creation, the restart fails", "createRoom", none, true, false, true, "name is required",
       Warning::none, Position::cleared, false, {}},
      {"metadata room", "metadataRoom", none, true, false, false, "", Warning::none, Position::cleared, true, {}},
      {"metadata write, the restart fails", "metadataWrite", record, true, false, true, restart_text, Warning::none,
       Position::cleared, false, {}},
      // The status keeps the position across its pause: seen where its own sync fails.
      {"status", "verificationStatus", none, true, false, false, "", Warning::none, Position::present, true, {}},
      {"status, its sync fails", "verificationStatus", none, true, true, false, refused, Warning::none,
       Position::kept, true, {}},
      {"status, the restart fails", "verificationStatus", none, true, false, true, restart_text, Warning::none,
       Position::present, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(bridge::run_to_completion(state.runtime->executor(), bridge::sync_once(state)));
    const std::optional<std::string> before = state.sync_token;
    ASSERT_TRUE(before);
    if (c.syncing) {
      ASSERT_TRUE(run("startSync", nullptr));
    }
    std::shared_ptr<matrix::Client> held;
    if (c.restart_fails) {
      bridge::dispatcher_test_hooks().before_sync_restart = [&held](bridge::BridgeState& s) {
        held = std::exchange(s.client, nullptr);
      };
    }
    const json::value payload = c.payload();
    const std::size_t syncs_before = sync_requests();
    refuse_sync = c.refuse_sync;
    auto result = run(c.command, payload);
    refuse_sync = false;
    const std::size_t syncs = sync_requests() - syncs_before;
    bridge::dispatcher_test_hooks() = {};
    if (held) state.client = held;

    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error();
      const json::value* warning = result->is_object() ? result->as_object().if_contains("syncWarning") : nullptr;
      switch (c.warning) {
        case Warning::none: EXPECT_EQ(warning, nullptr) << json::serialize(*result); break;
        case Warning::sync:
          ASSERT_NE(warning, nullptr) << json::serialize(*result);
          EXPECT_NE(std::string(warning->as_string()).find(kRefusedSync), std::string::npos) << *warning;
          break;
        case Warning::restart:
          ASSERT_NE(warning, nullptr) << json::serialize(*result);
          EXPECT_EQ(*warning, json::value(restart_text));
          break;
      }
      if (c.command == "createRoom" || c.command == "joinRoom") {
        EXPECT_TRUE(result->at("roomId").is_string());
      }
    } else {
      ASSERT_FALSE(result) << json::serialize(*result);
      EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
    }
    switch (c.position) {
      case Position::kept: EXPECT_EQ(state.sync_token, before); break;
      case Position::cleared: EXPECT_FALSE(state.sync_token) << *state.sync_token; break;
      case Position::renewed:
        ASSERT_TRUE(state.sync_token);
        EXPECT_NE(state.sync_token, before);
        break;
      case Position::present: EXPECT_TRUE(state.sync_token); break;
    }
    EXPECT_EQ(state.syncing, c.syncing_after);
    if (c.syncs) {
      EXPECT_EQ(syncs, *c.syncs);
    }
    ASSERT_TRUE(run("stopSync", nullptr));
  }

  // The metadata write whose restart failed was written all the same.
  auto page = run("metadataPage", json::object{{"from", nullptr}});
  ASSERT_TRUE(page) << page.error();
  bool written = false;
  for (const auto& entry : page->at("entries").as_array()) {
    const json::value* item = entry.at("data").as_object().if_contains("item");
    written = written || (item != nullptr && item->at("eventId") == "$written:x");
  }
  EXPECT_TRUE(written) << json::serialize(*page);
}

}  // namespace
