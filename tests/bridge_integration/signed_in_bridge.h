#pragma once
// The fixture the bridge's command tests share: the run's homeserver, a fresh data folder, a
// bridge signed in with "login" as Alice, and Bob on the other side of a shared room. Each test
// class takes the steps it needs in its own SetUp (or in the test, where signing in is checked).

#include <stdlib.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "bridge/bridge.h"
#include "tests/matrix/temp_folder.h"
#include "tests/support/homeserver.h"

namespace tovan::bridge::testing {

// The run's homeserver, with the bridge's data under this test's own folder.
class BridgeAgainstHomeserver : public ::testing::Test {
 protected:
  void use_server() {
    auto running = test::running_homeserver();
    ASSERT_TRUE(running) << running.error();
    server = *running;
    ::setenv("XDG_DATA_HOME", data.path.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", cache.path.c_str(), 1);
  }

  test::Homeserver server;
  matrix::testing::TempFolder data;
  matrix::testing::TempFolder cache;
};

class SignedInBridge : public BridgeAgainstHomeserver {
 protected:

  // A new user on the server under `name`.
  void register_user(test::TestUser& user, std::string_view name) {
    auto registered = test::register_user(server, std::string(name));
    ASSERT_TRUE(registered) << registered.error();
    user = *registered;
  }

  // Alice and Bob as "<prefix>-alice" and "<prefix>-bob".
  void register_users(std::string_view prefix) {
    ASSERT_NO_FATAL_FAILURE(register_user(alice, std::string(prefix) + "-alice"));
    ASSERT_NO_FATAL_FAILURE(register_user(bob, std::string(prefix) + "-bob"));
  }

  // A bridge that has not signed in yet.
  void open_bridge() {
    auto made = create_bridge();
    ASSERT_TRUE(made) << made.error();
    bridge = *made;
  }

  // Alice signed in on the bridge, her store sealed with `passphrase`.
  void sign_in(std::string_view passphrase) {
    auto signed_in = bridge->command("login", boost::json::object{{"homeserver", server.base_url},
                                                                  {"userId", alice.user_id},
                                                                  {"password", alice.password},
                                                                  {"deviceName", "Tovan Chat"},
                                                                  {"storePassphrase", passphrase}});
    ASSERT_TRUE(signed_in) << signed_in.error();
  }

  // The whole way: server, Alice and Bob under `prefix`, and Alice signed in on a new bridge.
  void set_up_signed_in(std::string_view prefix, std::string_view passphrase) {
    ASSERT_NO_FATAL_FAILURE(use_server());
    ASSERT_NO_FATAL_FAILURE(register_users(prefix));
    ASSERT_NO_FATAL_FAILURE(open_bridge());
    ASSERT_NO_FATAL_FAILURE(sign_in(passphrase));
  }

  boost::json::value ok(std::string_view name, boost::json::value payload) {
    auto result = bridge->command(name, std::move(payload));
    EXPECT_TRUE(result) << name << ": " << (result ? "" : result.error());
    return result ? *result : boost::json::value(nullptr);
  }

  // The command's error text, or "<ok: …>" where it did not fail.
  std::string error(std::string_view name, boost::json::value payload) {
    auto result = bridge->command(name, std::move(payload));
    return result ? "<ok: " + boost::json::serialize(*result) + ">" : result.error();
  }

  // A room of Bob's that Alice has joined.
  std::string shared_room(boost::json::object options = {}) {
    options["invite"] = boost::json::array{boost::json::value(alice.user_id)};
    auto room = test::create_room(server, bob, options);
    EXPECT_TRUE(room) << (room ? "" : room.error());
    if (!room) return {};
    EXPECT_TRUE(test::join_room(server, alice, *room));
    return *room;
  }

  test::TestUser alice, bob;
  std::shared_ptr<MatrixBridge> bridge;
};

}  // namespace tovan::bridge::testing
