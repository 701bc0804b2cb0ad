// Creating rooms and direct chats and browsing the public directory, through the bridge's command
// entry. The bridge reaches the run's homeserver through a forwarding stub that records what it
// sent; the homeserver and Bob then tell what was made of it.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge_state.h"
#include "bridge/event_queue.h"
#include "bridge/rooms/room_creation.h"
#include "bridge/runtime.h"
#include "matrix/client.h"
#include "tests/support/stub_server.h"
#include "tests/bridge_integration/signed_in_bridge.h"
#include "tests/support/homeserver.h"
#include "tests/support/http.h"

namespace json = boost::json;
using namespace tovan;
using tovan::testing::StubRequest;
using tovan::testing::StubServer;

namespace {

constexpr std::string_view kNameText = "Choose a room name of 1–255 characters. .tovanchat is reserved for personal data.";

std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

class RoomCreation : public tovan::bridge::testing::SignedInBridge {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(use_server());
    ASSERT_NO_FATAL_FAILURE(register_users("create"));
    stub.forward_to(server.base_url);
    ASSERT_NO_FATAL_FAILURE(open_bridge());
    auto signed_in = bridge->command("login", json::object{{"homeserver", stub.url()},
                                                           {"userId", alice.user_id},
                                                           {"password", alice.password},
                                                           {"deviceName", "Tovan Chat"},
                                                           {"storePassphrase", "room creation passphrase"}});
    ASSERT_TRUE(signed_in) << signed_in.error();
  }

  // The bodies the bridge sent to a path starting with `prefix`, in order.
  std::vector<json::value> sent(std::string_view method, std::string_view prefix) const {
    std::vector<json::value> bodies;
    for (const auto& request : stub.requests()) {
      if (request.method != method || request.target.rfind(prefix, 0) != 0) continue;
      bodies.push_back(request.body.empty() ? json::value(nullptr) : json::parse(request.body));
    }
    return bodies;
  }
  std::size_t creations() const { return sent("POST", "/_matrix/client/v3/createRoom").size(); }

  std::string room_path(const std::string& room) { return "/_matrix/client/v3/rooms/" + test::encode_path_segment(room); }

  // The room's current state content of that type, as Bob's server holds it (null when absent).
  json::value state_content(const test::TestUser& user, const std::string& room, std::string_view type,
                            std::string_view key = "") {
    auto answer = test::client_request(server, user, "GET",
                                       room_path(room) + "/state/" + test::encode_path_segment(type) + "/" +
                                           test::encode_path_segment(key));
    if (!answer || answer->status != 200) return nullptr;
    return json::parse(answer->body);
  }

  std::string membership_of(const std::string& room, const std::string& user) {
    json::value member = state_content(alice_on_server(), room, "m.room.member", user);
    return member.is_object() ? std::string(member.at("membership").as_string()) : "";
  }

  const test::TestUser& alice_on_server() { return alice; }

  // The rooms m.direct lists under `user`, as the server holds Alice's account data.
  json::value direct_content() {
    auto content = test::client_request(server, alice, "GET",
                                        "/_matrix/client/v3/user/" + test::encode_path_segment(alice.user_id) +
                                            "/account_data/m.direct");
    if (!content || content->status != 200) return nullptr;
    return json::parse(content->body);
  }

  StubServer stub{[](const StubRequest&) { return tovan::testing::forward(); }};
};

TEST_F(RoomCreation, PayloadIsCheckedInOrderBeforeAnythingIsSent) {
  const json::value bob_id(bob.user_id);
  struct Case {
    json::value payload;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {json::object{{"public", "yes"}}, "public must be true or false"},  // before the missing name
      {json::object{{"public", nullptr}, {"name", "Room"}}, "public must be true or false"},
      {json::object{{"encrypted", 1}, {"topic", 5}}, "encrypted must be true or false"},
      {json::object{{"topic", nullptr}}, "Topic must be text"},
      {json::object{{"public", true}}, "name is required"},
      {json::object{{"name", nullptr}}, "name is required"},
      {json::array{"Room"}, "name is required"},
      {json::object{{"name", " \t\u3000 "}}, std::string(kNameText)},
      {json::object{{"name", repeated("😀", 256)}}, std::string(kNameText)},
      {json::object{{"name", "  .tovanchat  "}}, std::string(kNameText)},
      {json::object{{"name", "Room"}, {"topic", std::string(4097, 't')}}, "Room topics must be 4096 characters or fewer."},
      {json::object{{"name", "Room"}, {"invites", nullptr}}, "Invites must be a list of Matrix user IDs"},
      {json::object{{"name", "Room"}, {"invites", json::array(21, bob_id)}}, "Invite up to 20 people when creating a room."},
      {json::object{{"name", "Room"}, {"invites", json::array{bob_id, 5}}}, "Invalid invitee"},
      {json::object{{"name", "Room"}, {"invites", json::array{"bob"}}}, "leading sigil is incorrect or missing"},
      {json::object{{"name", "Room"}, {"invites", json::array{"@bob"}}}, "required colon is missing"},
      {json::object{{"name", "Room"}, {"invites", json::array{"@bob:bad host"}}},
       "server name is not a valid IP address or domain name"},
      {json::object{{"name", "Room"}, {"invites", json::array{json::string(std::string("@b\0b:example.org", 16))}}},
       "identifier contains invalid characters"},
  };
  for (const auto& [payload, expected] : cases) {
    EXPECT_EQ(error("createRoom", payload), expected) << json::serialize(payload);
  }
  EXPECT_EQ(creations(), 0u);
}

TEST_F(RoomCreation, CreatesWhatTheFormAsksFor) {
  // A public room with a full topic; Alice herself and repeats are dropped from the invitations.
  const std::string topic(4096, 't');
  json::array invites(9, json::value(bob.user_id));
  invites.push_back(json::value(alice.user_id));
  json::value made = ok("createRoom", json::object{{"name", "  Lounge "},
                                                   {"topic", topic},
                                                   {"public", true},
                                                   {"encrypted", true},
                                                   {"invites", invites}});
  ASSERT_TRUE(made.is_object() && made.as_object().contains("roomId")) << json::serialize(made);
  EXPECT_EQ(made.as_object().size(), 1u) << json::serialize(made);
  const std::string lounge(made.at("roomId").as_string());
  auto bodies = sent("POST", "/_matrix/client/v3/createRoom");
  ASSERT_EQ(bodies.size(), 1u);
  const json::object& body = bodies[0].as_object();
  EXPECT_EQ(body.at("name"), "Lounge");
  EXPECT_EQ(body.at("topic"), json::value(topic));
  EXPECT_EQ(body.at("preset"), "public_chat");
  EXPECT_EQ(body.at("invite"), (json::array{json::value(bob.user_id)}));
  EXPECT_FALSE(body.contains("visibility") || body.contains("is_direct") || body.contains("room_alias_name"));
  // On the server: the preset's join rule, the encryption with its rotation, Bob invited once,
  // and the room stays out of the directory.
  EXPECT_EQ(state_content(alice, lounge, "m.room.join_rules"), (json::object{{"join_rule", "public"}}));
  EXPECT_EQ(state_content(alice, lounge, "m.room.encryption"),
            (json::object{{"algorithm", "m.megolm.v1.aes-sha2"},
                          {"rotation_period_ms", 604800000},
                          {"rotation_period_msgs", 100}}));
  EXPECT_EQ(state_content(alice, lounge, "m.room.topic").at("topic"), json::value(topic));
  EXPECT_EQ(membership_of(lounge, bob.user_id), "invite");
  auto directory = test::client_call(server, bob, "POST", "/_matrix/client/v3/publicRooms", json::object{{"limit", 500}});
  ASSERT_TRUE(directory) << directory.error();
  for (const auto& entry : directory->at("chunk").as_array()) EXPECT_NE(entry.at("room_id"), json::value(lounge));

  // The limits' edges are accepted, the reserved name with a capital, and a room without encryption.
  struct Case {
    json::object payload;
    std::string name;
    bool encrypted;
  };
  for (const auto& [payload, name, encrypted] : std::vector<Case>{
           {json::object{{"name", repeated("😀", 255)}}, repeated("😀", 255), true},
           {json::object{{"name", ".Tovanchat"}, {"encrypted", false}, {"topic", ""}}, ".Tovanchat", false}}) {
    json::value room = ok("createRoom", payload);
    ASSERT_TRUE(room.is_object()) << json::serialize(payload);
    const std::string id(room.at("roomId").as_string());
    EXPECT_EQ(state_content(alice, id, "m.room.name"), (json::object{{"name", name}}));
    EXPECT_EQ(state_content(alice, id, "m.room.encryption").is_object(), encrypted) << name;
    EXPECT_EQ(state_content(alice, id, "m.room.join_rules"), (json::object{{"join_rule", "invite"}}));
  }
  auto last = sent("POST", "/_matrix/client/v3/createRoom").back().as_object();
  EXPECT_EQ(last.at("topic"), "");  // an empty topic is sent as one
  EXPECT_FALSE(last.contains("initial_state") || last.contains("invite"));
}

TEST_F(RoomCreation, MetadataRoomHasItsFixedForm) {
  // The library account the bridge state holds, signed in on the stub as well.
  std::filesystem::create_directories(data.path / "metadata-store");
  auto client = matrix::Client::open(stub.url(), data.path / "metadata-store",
                                     base::SecretView(std::string_view("metadata store passphrase")));
  ASSERT_TRUE(client) << client.error();
  auto runtime = bridge::BridgeRuntime::create(2);
  ASSERT_TRUE(runtime) << runtime.error();
  auto session = bridge::run_to_completion(
      (*runtime)->executor(), (*client)->login_password(alice.localpart, base::SecretView(std::string_view(alice.password)),
                                                       "Tovan Chat"));
  ASSERT_TRUE(session) << session.error();
  bridge::BridgeState state;
  state.client = *client;
  // Keys the payload would carry change nothing.
  const json::value payload = json::object{{"name", "Other"}, {"public", true}, {"encrypted", false},
                                           {"invites", json::array{json::value(bob.user_id)}}};
  auto made = bridge::run_to_completion((*runtime)->executor(), bridge::create_room(state, payload, true));
  ASSERT_TRUE(made) << made.error();
  auto body = sent("POST", "/_matrix/client/v3/createRoom").back().as_object();
  EXPECT_EQ(body.at("name"), ".tovanchat");
  EXPECT_EQ(body.at("preset"), "private_chat");
  EXPECT_FALSE(body.contains("topic") || body.contains("invite") || body.contains("is_direct"));
  const json::array expected_state{
      json::object{{"type", "m.room.encryption"},
                   {"state_key", ""},
                   {"content", json::object{{"algorithm", "m.megolm.v1.aes-sha2"},
                                            {"rotation_period_ms", 604800000},
                                            {"rotation_period_msgs", 100}}}},
      json::object{{"type", "io.tovanchat.owner"},
                   {"state_key", ""},
                   {"content", json::object{{"userId", alice.user_id}, {"version", 1}}}}};
  EXPECT_EQ(body.at("initial_state"), expected_state);
  const std::string id(made->at("roomId").as_string());
  EXPECT_EQ(state_content(alice, id, "io.tovanchat.owner"), (json::object{{"userId", alice.user_id}, {"version", 1}}));
  state.client.reset();
  client->reset();
}

TEST_F(RoomCreation, DirectRoomIsFoundOrCreatedOnce) {
  EXPECT_EQ(error("openOrCreateDirectRoom", json::object{{"userId", " " + bob.user_id}}),
            "leading sigil is incorrect or missing");
  EXPECT_EQ(error("openOrCreateDirectRoom", json::object{{"userId", bob.user_id + " "}}),
            "server name is not a valid IP address or domain name");
  EXPECT_EQ(creations(), 0u);

  // A new room: trusted private, encrypted, inviting Bob, and in m.direct on the server. The
  // second call comes before any sync and still answers the same room.
  json::value first = ok("openOrCreateDirectRoom", json::object{{"userId", bob.user_id}});
  ASSERT_TRUE(first.is_object()) << json::serialize(first);
  EXPECT_EQ(ok("openOrCreateDirectRoom", json::object{{"userId", bob.user_id}}), first);
  ASSERT_EQ(creations(), 1u);
  const std::string direct(first.at("roomId").as_string());
  const json::object body = sent("POST", "/_matrix/client/v3/createRoom").front().as_object();
  EXPECT_EQ(body.at("preset"), "trusted_private_chat");
  EXPECT_EQ(body.at("is_direct"), true);
  EXPECT_EQ(body.at("invite"), (json::array{json::value(bob.user_id)}));
  EXPECT_FALSE(body.contains("name") || body.contains("visibility"));
  EXPECT_EQ(state_content(alice, direct, "m.room.encryption").at("algorithm"), "m.megolm.v1.aes-sha2");
  EXPECT_EQ(membership_of(direct, bob.user_id), "invite");
  EXPECT_EQ(direct_content(), (json::object{{bob.user_id, json::array{json::value(direct)}}}));

  // A joined room listed under Bob and a second user is never answered; one listed under one user
  // alone is answered without any request.
  auto carol = test::register_user(server, "create-carol");
  ASSERT_TRUE(carol) << carol.error();
  const std::string shared = shared_room();
  const std::string carols = shared_room();
  ASSERT_TRUE(test::client_call(server, alice, "PUT",
                                "/_matrix/client/v3/user/" + test::encode_path_segment(alice.user_id) +
                                    "/account_data/m.direct",
                                json::object{{carol->user_id, json::array{json::value(shared), json::value(carols)}},
                                             {bob.user_id, json::array{json::value(shared), json::value(direct)}}}));
  ok("rooms", nullptr);  // one sync brings the joins and the new m.direct
  const std::size_t before = stub.requests().size();
  EXPECT_EQ(ok("openOrCreateDirectRoom", json::object{{"userId", carol->user_id}}), (json::object{{"roomId", carols}}));
  EXPECT_EQ(ok("openOrCreateDirectRoom", json::object{{"userId", bob.user_id}}), (json::object{{"roomId", direct}}));
  EXPECT_EQ(stub.requests().size(), before);

  // m.direct content that is no m.direct content: the room is still made and answered, and the
  // content stays as it was.
  auto dave = test::register_user(server, "create-dave");
  ASSERT_TRUE(dave) << dave.error();
  const json::object odd{{dave->user_id, "not a list"}};
  ASSERT_TRUE(test::client_call(server, alice, "PUT",
                                "/_matrix/client/v3/user/" + test::encode_path_segment(alice.user_id) +
                                    "/account_data/m.direct",
                                odd));
  json::value for_dave = ok("openOrCreateDirectRoom", json::object{{"userId", dave->user_id}});
  ASSERT_TRUE(for_dave.is_object()) << json::serialize(for_dave);
  EXPECT_EQ(membership_of(std::string(for_dave.at("roomId").as_string()), dave->user_id), "invite");
  EXPECT_EQ(direct_content(), odd);
}

TEST_F(RoomCreation, PublicDirectoryIsSearchedAndPaged) {
  const std::string term = test::unique_localpart("plaza");
  std::vector<std::string> published;
  for (const char* rule : {"public", "public", "knock"}) {
    json::object options{{"name", term + " " + rule}, {"visibility", "public"}, {"preset", "public_chat"},
                         {"room_version", "10"}};
    options["initial_state"] = json::array{
        json::object{{"type", "m.room.join_rules"}, {"state_key", ""}, {"content", json::object{{"join_rule", rule}}}}};
    auto room = test::create_room(server, bob, options);
    ASSERT_TRUE(room) << room.error();
    published.push_back(*room);
  }
  // Synapse fills its directory's room statistics in the background: a room created a moment ago
  // may be missing from a search for a while, so the server's own answer is awaited first.
  std::size_t listed = 0;
  for (int i = 0; i < 100 && listed < published.size(); ++i) {
    auto direct = test::client_call(server, bob, "POST", "/_matrix/client/v3/publicRooms",
                                    json::object{{"filter", json::object{{"generic_search_term", term}}}});
    ASSERT_TRUE(direct) << direct.error();
    listed = direct->at("chunk").as_array().size();
    if (listed < published.size()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_EQ(listed, published.size()) << "the server's directory never listed all three rooms";

  // The search finds the three rooms on one page; only the knock room names its join rule.
  json::value page = ok("publicDirectory", json::object{{"query", term}, {"since", nullptr}});
  ASSERT_TRUE(page.is_object()) << json::serialize(page);
  EXPECT_EQ(page.at("next"), nullptr);
  ASSERT_EQ(page.at("rooms").as_array().size(), 3u) << json::serialize(page);
  for (const auto& room : page.at("rooms").as_array()) {
    const bool knock = room.at("room_id") == json::value(published[2]);
    EXPECT_EQ(room.as_object().contains("join_rule"), knock) << json::serialize(room);
    if (knock) {
      EXPECT_EQ(room.at("join_rule"), "knock");
    }
    EXPECT_TRUE(room.at("name").as_string().starts_with(term));
    EXPECT_EQ(room.at("num_joined_members"), 1);
    EXPECT_FALSE(room.as_object().contains("topic"));
  }

  // A later page from a token the server gave for a page of one: the two other rooms, and no next.
  auto first = test::client_call(server, bob, "POST", "/_matrix/client/v3/publicRooms",
                                 json::object{{"limit", 1}, {"filter", json::object{{"generic_search_term", term}}}});
  ASSERT_TRUE(first && first->as_object().contains("next_batch")) << json::serialize(*first);
  json::value rest = ok("publicDirectory", json::object{{"query", term}, {"since", first->at("next_batch")}});
  ASSERT_TRUE(rest.is_object()) << json::serialize(rest);
  EXPECT_EQ(rest.at("rooms").as_array().size(), 2u) << json::serialize(rest);
  EXPECT_EQ(rest.at("next"), nullptr);

  // What was sent: the query as the filter, the empty one too; none without a query.
  ok("publicDirectory", json::object{{"query", ""}});
  ok("publicDirectory", json::object{{"query", 7}, {"since", 3}});
  auto bodies = sent("POST", "/_matrix/client/v3/publicRooms");
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_EQ(bodies[0], (json::object{{"limit", 50}, {"filter", json::object{{"generic_search_term", term}}}}));
  EXPECT_EQ(bodies[1], (json::object{{"limit", 50},
                                     {"since", first->at("next_batch")},
                                     {"filter", json::object{{"generic_search_term", term}}}}));
  EXPECT_EQ(bodies[2], (json::object{{"limit", 50}, {"filter", json::object{{"generic_search_term", ""}}}}));
  EXPECT_EQ(bodies[3], (json::object{{"limit", 50}}));
}

}  // namespace
