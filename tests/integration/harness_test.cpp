// The homeserver harness itself: the shared server is reachable, users and rooms can be set up, and
// what one user sends another reads back.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>

#include "tests/support/homeserver.h"

namespace tovan::test {
namespace {

namespace json = boost::json;

// The variable is read from this test process's own environment, so whatever starts the tests has
// to export it.
TEST(Harness, ClientMayUseThePlainHttpLoopbackServer) {
  auto server = running_homeserver();
  ASSERT_TRUE(server) << server.error();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // closing colon demands an explicit port.
  EXPECT_EQ(server->base_url.rfind("http://127.0.0.1:", 0), 0u) << server->base_url;
  const char* allowed = std::getenv("TOVANCHAT_ALLOW_INSECURE_LOCAL_HOMESERVER");
  ASSERT_NE(allowed, nullptr);
  EXPECT_STREQ(allowed, "1");
}

// Follows one message through the server: Alice creates the room and sends, Bob joins and reads.
// Each step needs the previous one's result, hence the ASSERT checks.
TEST(Harness, MessageSentByOneUserIsReadByAnother) {
  auto server = running_homeserver();
  ASSERT_TRUE(server) << server.error();
  auto alice = register_user(*server, "alice");
  ASSERT_TRUE(alice) << alice.error();
  auto bob = register_user(*server, "bob");
  ASSERT_TRUE(bob) << bob.error();

  // The private_chat preset makes the room invite-only, so without Bob's invitation his join below
  // would be refused.
  auto room = create_room(*server, *alice,
                          json::object{{"preset", "private_chat"},
                                       {"invite", json::array{json::value(bob->user_id)}}});
  ASSERT_TRUE(room) << room.error();
  auto joined = join_room(*server, *bob, *room);
  ASSERT_TRUE(joined) << joined.error();

  // The message goes out as a raw request, not through the helper.
  const std::string text = "hello from " + alice->localpart;
  // Room IDs contain characters such as "!" and ":", so they are encoded as one path segment. The
  // transaction ID must be fresh: the server treats a repeated one as a retry and does not send a
  // second message.
  const std::string send_path = "/_matrix/client/v3/rooms/" + encode_path_segment(*room) +
                                "/send/m.room.message/" + encode_path_segment(unique_transaction_id());
  auto sent = client_request(*server, *alice, "PUT", send_path,
                             json::serialize(json::object{{"msgtype", "m.text"}, {"body", text}}));
  ASSERT_TRUE(sent) << sent.error();
  // A result from client_request only means that the server answered, whatever the status, so the
  // status needs its own check.
  ASSERT_EQ(sent->status, 200) << sent->body;
  const json::value sent_json = sent->json();
  ASSERT_TRUE(sent_json.is_object() && sent_json.as_object().contains("event_id")) << sent->body;
  const json::string event_id = sent_json.at("event_id").as_string();

  // dir=b reads from the newest event backwards, so the message just sent falls within the first
  // 20.
  auto page = client_call(*server, *bob, "GET",
                          "/_matrix/client/v3/rooms/" + encode_path_segment(*room) +
                              "/messages?dir=b&limit=20");
  ASSERT_TRUE(page) << page.error();
  // Points into page, which must outlive it.
  const json::value* found = nullptr;
  for (const auto& event : page->at("chunk").as_array()) {
    if (event.at("event_id") == event_id) found = &event;
  }
  ASSERT_NE(found, nullptr) << json::serialize(*page);
  EXPECT_EQ(found->at("sender"), json::value(alice->user_id));
  EXPECT_EQ(found->at("type"), "m.room.message");
  EXPECT_EQ(found->at("content").at("msgtype"), "m.text");
  EXPECT_EQ(found->at("content").at("body"), json::value(text));
}

// Both registrations ask for "same", yet must give different accounts, so tests sharing the server
// can reuse names.
TEST(Harness, RegisteredUsersAreDistinctAndCanSignInAgain) {
  auto server = running_homeserver();
  ASSERT_TRUE(server) << server.error();
  auto first = register_user(*server, "same");
  ASSERT_TRUE(first) << first.error();
  auto second = register_user(*server, "same");
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(first->user_id, second->user_id);
  EXPECT_EQ(first->user_id, "@" + first->localpart + ":" + server->server_name);

  // A password login without a device ID creates a new device with its own token; whoami then
  // proves that the new token belongs to that device.
  auto session = log_in(*server, *first);
  ASSERT_TRUE(session) << session.error();
  EXPECT_NE(session->access_token, first->access_token);
  EXPECT_NE(session->device_id, first->device_id);
  auto whoami = client_call(*server, *session, "GET", "/_matrix/client/v3/account/whoami");
  ASSERT_TRUE(whoami) << whoami.error();
  EXPECT_EQ(whoami->at("user_id"), json::value(first->user_id));
  EXPECT_EQ(whoami->at("device_id"), json::value(session->device_id));
}

TEST(Harness, AdminFlagReachesTheServer) {
  auto server = running_homeserver();
  ASSERT_TRUE(server) << server.error();
  struct Case { bool admin; long status; };
  // Expects 200 for the admin and 403 for the plain user; a failed ASSERT in the first round also
  // skips the second.
  for (auto [admin, status] : {Case{true, 200}, Case{false, 403}}) {
    auto user = register_user(*server, admin ? "admin" : "plain", admin);
    ASSERT_TRUE(user) << user.error();
    // The server's own user administration answers server admins only, even about themselves.
    auto answer = client_request(*server, *user, "GET",
                                 "/_synapse/admin/v2/users/" + encode_path_segment(user->user_id));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, status) << admin << " " << answer->body;
  }
}

}  // namespace
}  // namespace tovan::test
