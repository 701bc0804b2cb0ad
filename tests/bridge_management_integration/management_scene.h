#pragma once
// What the room-management tests share: Alice signed in on the bridge (directly, or through a
// scripted front that passes every request on to the run's homeserver unless told otherwise),
// other users who set the scene over the Matrix API, and readers of what the server holds.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/management/room_management.h"
#include "tests/support/stub_server.h"
#include "tests/bridge_integration/signed_in_bridge.h"
#include "tests/support/homeserver.h"
#include "tests/support/http.h"

namespace tovan::bridge::testing {

inline constexpr std::string_view kEmptyRevision = "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a";

class ManagementScene : public SignedInBridge {
 protected:
  void TearDown() override { room_management_test_hooks() = {}; }

  // Alice signed in through `front` (which passes requests on to the run's server).
  void set_up_behind(tovan::testing::StubServer& front, std::string_view prefix) {
    ASSERT_NO_FATAL_FAILURE(use_server());
    front.forward_to(server.base_url);
    ASSERT_NO_FATAL_FAILURE(register_users(prefix));
    ASSERT_NO_FATAL_FAILURE(open_bridge());
    auto signed_in = bridge->command("login", boost::json::object{{"homeserver", front.url()},
                                                                  {"userId", alice.user_id},
                                                                  {"password", alice.password},
                                                                  {"deviceName", "Tovan Chat"},
                                                                  {"storePassphrase", "management passphrase"}});
    ASSERT_TRUE(signed_in) << signed_in.error();
  }

  test::TestUser another(std::string_view prefix) {
    auto user = test::register_user(server, prefix);
    EXPECT_TRUE(user) << (user ? "" : user.error());
    return user ? *user : test::TestUser{};
  }

  // One sync of the bridge (no sync task runs), so its store knows what the server has.
  void bridge_sync() { ok("rooms", nullptr); }

  static std::string room_path(std::string_view room) {
    return "/_matrix/client/v3/rooms/" + test::encode_path_segment(room);
  }
  static std::string state_path(std::string_view room, std::string_view type, std::string_view key = "") {
    return room_path(room) + "/state/" + test::encode_path_segment(type) + "/" + test::encode_path_segment(key);
  }

  // The current state event (whole) as `user` reads it; null when absent.
  boost::json::value state_event(const test::TestUser& user, std::string_view room, std::string_view type,
                                 std::string_view key = "") {
    auto answer = test::client_request(server, user, "GET", state_path(room, type, key) + "?format=event");
    EXPECT_TRUE(answer) << (answer ? "" : answer.error());
    if (!answer || answer->status != 200) return nullptr;
    return boost::json::parse(answer->body);
  }
  boost::json::value state_content(const test::TestUser& user, std::string_view room, std::string_view type,
                                   std::string_view key = "") {
    boost::json::value event = state_event(user, room, type, key);
    return event.is_object() ? event.at("content") : boost::json::value(nullptr);
  }
  std::string state_event_id(const test::TestUser& user, std::string_view room, std::string_view type) {
    boost::json::value event = state_event(user, room, type);
    return event.is_object() ? std::string(event.at("event_id").as_string()) : std::string();
  }
  std::string put_state(const test::TestUser& user, std::string_view room, std::string_view type,
                        const boost::json::value& content, std::string_view key = "") {
    auto put = test::client_call(server, user, "PUT", state_path(room, type, key), content);
    EXPECT_TRUE(put) << (put ? "" : put.error());
    return put ? std::string(put->at("event_id").as_string()) : std::string();
  }
  std::string membership_of(std::string_view room, const std::string& user) {
    boost::json::value content = state_content(bob, room, "m.room.member", user);
    return content.is_object() ? std::string(content.at("membership").as_string()) : std::string("<none>");
  }

  // A room `owner` creates with `options`, which each of `members` joins; the bridge then syncs.
  std::string room_with(const test::TestUser& owner, const std::vector<const test::TestUser*>& members,
                        boost::json::object options = {}) {
    boost::json::array invite;
    for (const auto* member : members)
      if (member->user_id != owner.user_id) invite.emplace_back(member->user_id);
    options["invite"] = std::move(invite);
    auto room = test::create_room(server, owner, options);
    EXPECT_TRUE(room) << (room ? "" : room.error());
    if (!room) return {};
    for (const auto* member : members) {
      if (member->user_id != owner.user_id) {
        EXPECT_TRUE(test::join_room(server, *member, *room));
      }
    }
    bridge_sync();
    return *room;
  }

  boost::json::value view(std::string_view room) { return ok("roomManagement", boost::json::object{{"roomId", room}}); }

  // The member row of `user` in a view; null when not listed.
  static boost::json::value member_row(const boost::json::value& view, const std::string& user) {
    for (const auto& row : view.at("members").as_array())
      if (row.at("userId") == boost::json::value(user)) return row;
    return nullptr;
  }
};

// Requests that changed the room (PUT state, membership POSTs, uploads) among those a front saw.
inline std::vector<std::string> writes_seen(const tovan::testing::StubServer& front) {
  std::vector<std::string> out;
  for (const auto& request : front.requests()) {
    const bool state_put = request.method == "PUT" && request.target.find("/state/") != std::string::npos;
    const bool member_post = request.method == "POST" &&
                             (request.target.find("/invite") != std::string::npos ||
                              request.target.find("/kick") != std::string::npos ||
                              request.target.find("/ban") != std::string::npos ||
                              request.target.find("/unban") != std::string::npos ||
                              request.target.find("/leave") != std::string::npos);
    const bool upload = request.target.find("/media/") != std::string::npos &&
                        request.target.find("/upload") != std::string::npos;
    if (state_put || member_post || upload) out.push_back(request.method + " " + request.target);
  }
  return out;
}

}  // namespace tovan::bridge::testing
