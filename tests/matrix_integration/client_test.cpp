// The Matrix client against the run's real homeserver: sign-in, restore, sync into
// the store, and what the room model reads back.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/json.h"
#include "matrix/api.h"
#include "matrix/client.h"
#include "matrix/store.h"
#include "run_async.h"
#include "temp_folder.h"
#include "tests/support/homeserver.h"

namespace json = boost::json;
using namespace tovan;
using namespace tovan::matrix;
using namespace tovan::matrix::testing;

namespace {

constexpr std::string_view kPassphrase = "store passphrase for tests";

struct Signed {
  std::shared_ptr<Client> client;
  test::TestUser user;
};

// A fresh user and a client of ours signed in as a new device of that user.
Signed sign_in(const test::Homeserver& server, const TempFolder& folder, std::string_view prefix) {
  auto user = test::register_user(server, prefix);
  EXPECT_TRUE(user) << (user ? "" : user.error());
  auto client = Client::open(server.base_url, folder.path, base::SecretView(kPassphrase));
  EXPECT_TRUE(client) << (client ? "" : client.error());
  auto session = run_async((*client)->login_password(user->localpart, base::SecretView(std::string_view(user->password)),
                                                     "Tovan Chat"));
  EXPECT_TRUE(session) << (session ? "" : session.error());
  return {*client, *user};
}

void sync_now(Client& client) {
  SyncSettings settings;
  auto result = run_async(client.sync(settings));
  ASSERT_TRUE(result) << result.error();
}

std::string create_room(const test::Homeserver& server, const test::TestUser& creator, json::object options) {
  auto room = test::create_room(server, creator, options);
  EXPECT_TRUE(room) << (room ? "" : room.error());
  return room ? *room : std::string();
}

void join(const test::Homeserver& server, const test::TestUser& user, const std::string& room) {
  auto joined = test::join_room(server, user, room);
  ASSERT_TRUE(joined) << joined.error();
}

void invite(const test::Homeserver& server, const test::TestUser& by, const std::string& room, const std::string& who) {
  auto answer = test::client_call(server, by, "POST",
                                  "/_matrix/client/v3/rooms/" + test::encode_path_segment(room) + "/invite",
                                  json::object{{"user_id", who}});
  ASSERT_TRUE(answer) << answer.error();
}

// The user's receipt of `type` ("m.read" or "m.read.private") on the event.
void read_up_to(const test::Homeserver& server, const test::TestUser& user, const std::string& room,
                const std::string& type, const std::string& event_id) {
  auto answer = test::client_call(server, user, "POST",
                                  "/_matrix/client/v3/rooms/" + test::encode_path_segment(room) + "/receipt/" + type + "/" +
                                      test::encode_path_segment(event_id),
                                  json::object{});
  ASSERT_TRUE(answer) << answer.error();
}

// A private room that `by` made and `user` joined at their invitation.
std::string joined_room(const test::Homeserver& server, const test::TestUser& by, const test::TestUser& user) {
  std::string room = create_room(server, by, json::object{{"preset", "private_chat"}});
  invite(server, by, room, user.user_id);
  join(server, user, room);
  return room;
}

std::map<std::string, std::string> snapshot(const std::filesystem::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    files[entry.path().filename()] = s.str();
  }
  return files;
}

// Counts the queued updates that carry a notification-mode change (waits 300 ms for more).
int notification_mode_updates(RoomUpdateReceiver& updates) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto drain = [&]() -> boost::asio::awaitable<int> {
    int count = 0;
    for (;;) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      timer.expires_after(std::chrono::milliseconds(300));
      auto next = co_await (updates.next() || timer.async_wait(boost::asio::use_awaitable));
      if (next.index() == 1) co_return count;
      const auto& got = std::get<0>(next);
      if (got.kind != RoomUpdateReceiver::Next::Kind::update) co_return count;
      if (got.update.has(kNotificationModeChanged)) ++count;
    }
  };
  return run_async(drain());
}

class MatrixClient : public ::testing::Test {
 protected:
  void SetUp() override {
    auto running = test::running_homeserver();
    ASSERT_TRUE(running) << running.error();
    server = *running;
  }
  test::Homeserver server;
};

TEST_F(MatrixClient, SignInSyncAndRestoreOnTheSameStore) {
  TempFolder folder;
  std::string device_id, user_id, position;
  {
    auto me = sign_in(server, folder, "restore");
    ASSERT_TRUE(me.client->user_id());
    user_id = *me.client->user_id();
    device_id = *me.client->device_id();
    EXPECT_EQ(user_id, me.user.user_id);
    auto versions = run_async(me.client->versions());
    ASSERT_TRUE(versions) << versions.error();
    EXPECT_FALSE(versions->versions.empty());
    auto caps = run_async(me.client->capabilities());
    ASSERT_TRUE(caps) << caps.error();
    EXPECT_NE(caps->json.find("m.room_versions"), std::string::npos);

    std::string room = create_room(server, me.user, json::object{{"name", "Restore check"}});
    sync_now(*me.client);
    position = me.client->sync_position().value_or("");
    EXPECT_FALSE(position.empty());
    ASSERT_TRUE(me.client->room(room));
    // The harness's session of the same user sees our device on the server.
    auto devices = test::client_call(server, me.user, "GET", "/_matrix/client/v3/devices");
    ASSERT_TRUE(devices) << devices.error();
    bool found = false;
    for (const auto& d : devices->at("devices").as_array())
      if (d.at("device_id") == json::value(device_id)) found = d.at("display_name") == "Tovan Chat";
    EXPECT_TRUE(found) << json::serialize(*devices);
  }
  // Read the saved device the way restore does, before any client exists.
  {
    auto crypto = CryptoStore::open(folder.path, base::SecretView(kPassphrase));
    ASSERT_TRUE(crypto) << crypto.error();
    auto device = (*crypto)->load_device();
    ASSERT_TRUE(device && *device);
    EXPECT_EQ((*device)->user_id, user_id);
    EXPECT_EQ((*device)->device_id, device_id);
  }
}

TEST_F(MatrixClient, FreshClientRestoresWithoutANewLogin) {
  TempFolder folder;
  auto user = test::register_user(server, "fresh");
  ASSERT_TRUE(user) << user.error();
  Session saved;
  std::string room;
  {
    auto client = Client::open(server.base_url, folder.path, base::SecretView(kPassphrase));
    ASSERT_TRUE(client) << client.error();
    auto session = run_async((*client)->login_password(user->user_id, base::SecretView(std::string_view(user->password)), ""));
    ASSERT_TRUE(session) << session.error();
    saved.user_id = session->user_id;
    saved.device_id = session->device_id;
    saved.access_token = session->access_token.clone();
    room = create_room(server, *user, json::object{{"name", "Before restart"}});
    sync_now(**client);
  }
  const auto position_before = [&] {
    auto client = Client::open(server.base_url, folder.path, base::SecretView(kPassphrase));
    return (*client)->sync_position().value_or("");
  }();
  ASSERT_FALSE(position_before.empty());

  auto client = Client::open(server.base_url, folder.path, base::SecretView(kPassphrase));
  ASSERT_TRUE(client) << client.error();
  ASSERT_TRUE((*client)->restore_session(saved));
  // Known without the network: the room from before the restart.
  auto before = (*client)->room(room);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->display_name().value_or(""), "Before restart");
  // The sync continues from the saved position with the saved token.
  auto sent = test::send_text(server, *user, room, "after restart");
  ASSERT_TRUE(sent) << sent.error();
  auto result = run_async((*client)->sync({}));
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->joined.size(), 1u);
  EXPECT_EQ(result->joined[0].room_id, room);
  ASSERT_EQ(result->joined[0].timeline.size(), 1u);
  EXPECT_NE(result->joined[0].timeline[0].json.find("after restart"), std::string::npos);

  // Another device's store is refused.
  Session other{saved.user_id, "OTHERDEVICE", saved.access_token.clone(), std::nullopt};
  auto third = Client::open(server.base_url, folder.path, base::SecretView(kPassphrase));
  ASSERT_TRUE(third);
  auto refused = (*third)->restore_session(other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the store belongs to another device");
}

TEST_F(MatrixClient, WrongPassphraseIsRefusedAndFilesStayAsTheyWere) {
  TempFolder folder;
  {
    auto me = sign_in(server, folder, "wrongpass");
    sync_now(*me.client);
  }
  const auto before = snapshot(folder.path);
  auto client = Client::open(server.base_url, folder.path, base::SecretView(std::string_view("not the passphrase")));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error(), "the store passphrase does not open this store");
  EXPECT_EQ(snapshot(folder.path), before);
}

TEST_F(MatrixClient, AnotherUsersActivityReachesTheRoomModel) {
  TempFolder folder;
  auto me = sign_in(server, folder, "reader");
  auto alice = test::register_user(server, "alice");
  ASSERT_TRUE(alice);
  std::string room = create_room(server, *alice, json::object{{"preset", "private_chat"}});
  invite(server, *alice, room, me.user.user_id);
  sync_now(*me.client);
  auto invited = me.client->room(room);
  ASSERT_TRUE(invited);
  EXPECT_EQ(invited->membership(), Membership::invited);

  join(server, me.user, room);
  auto sent = test::send_text(server, *alice, room, "hello reader");
  ASSERT_TRUE(sent);
  ASSERT_TRUE(test::client_call(server, *alice, "PUT",
                                "/_matrix/client/v3/rooms/" + test::encode_path_segment(room) + "/state/m.room.name/",
                                json::object{{"name", "Renamed"}}));
  ASSERT_TRUE(test::client_call(server, *alice, "PUT",
                                "/_matrix/client/v3/rooms/" + test::encode_path_segment(room) + "/state/m.room.topic/",
                                json::object{{"topic", "Plans"}}));
  ASSERT_TRUE(test::client_call(server, *alice, "POST",
                                "/_matrix/client/v3/rooms/" + test::encode_path_segment(room) + "/receipt/m.read/" +
                                    test::encode_path_segment(*sent),
                                json::object{}));
  auto updates = me.client->subscribe_room_updates();
  sync_now(*me.client);

  auto joined = me.client->room(room);
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->membership(), Membership::joined);
  EXPECT_EQ(joined->display_name().value_or(""), "Renamed");
  EXPECT_EQ(joined->topic().value_or(""), "Plans");
  EXPECT_FALSE(joined->room_version().empty());
  EXPECT_EQ(joined->creators(), std::vector<std::string>{alice->user_id});
  auto members = joined->members();
  ASSERT_TRUE(members) << members.error();
  std::vector<std::string> ids;
  for (const auto& m : *members) ids.push_back(m.user_id);
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> expected{alice->user_id, me.user.user_id};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected);
  auto receipt = joined->receipt("m.read", alice->user_id);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->event_id, *sent);
  auto latest = joined->latest_event();
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->sender, alice->user_id);
  EXPECT_EQ(joined->encryption_state(), EncryptionState::unencrypted);

  // The change was broadcast with its reasons.
  bool membership_seen = false;
  for (;;) {
    auto next = run_async(updates.next());
    ASSERT_EQ(next.kind, RoomUpdateReceiver::Next::Kind::update);
    if (next.update.room_id == room) {
      membership_seen = next.update.has(kMembershipChanged) && next.update.has(kTimelineChanged) &&
                        next.update.has(kReadReceiptsChanged);
      break;
    }
  }
  EXPECT_TRUE(membership_seen);

  // The cached notification mode: observers hear of a change, not of a repeat.
  EXPECT_FALSE(joined->cached_notification_mode());
  ASSERT_TRUE(joined->set_cached_notification_mode(NotificationMode::mute));
  ASSERT_TRUE(joined->set_cached_notification_mode(NotificationMode::mute));
  ASSERT_TRUE(joined->set_cached_notification_mode(NotificationMode::mentions));
  EXPECT_EQ(joined->cached_notification_mode(), NotificationMode::mentions);
  EXPECT_EQ(notification_mode_updates(updates), 2);
  sync_now(*me.client);
  EXPECT_EQ(me.client->room(room)->cached_notification_mode(), NotificationMode::mentions);

  // A member leaves: the list follows.
  ASSERT_TRUE(test::client_call(server, *alice, "POST",
                                "/_matrix/client/v3/rooms/" + test::encode_path_segment(room) + "/leave",
                                json::object{}));
  sync_now(*me.client);
  auto after = me.client->room(room)->members();
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].user_id, me.user.user_id);
}

TEST_F(MatrixClient, DisplayNamesFollowTheHeroRules) {
  TempFolder folder;
  auto me = sign_in(server, folder, "heroes");
  std::vector<test::TestUser> others;
  for (int i = 0; i < 5; ++i) {
    auto u = test::register_user(server, "member" + std::to_string(i));
    ASSERT_TRUE(u);
    ASSERT_TRUE(test::client_call(server, *u, "PUT",
                                  "/_matrix/client/v3/profile/" + test::encode_path_segment(u->user_id) + "/displayname",
                                  json::object{{"displayname", std::string(1, static_cast<char>('E' - i)) + "-name"}}));
    others.push_back(*u);
  }
  auto room_with = [&](int members) {
    std::string room = create_room(server, me.user, json::object{{"preset", "private_chat"}});
    for (int i = 0; i < members - 1; ++i) {
      invite(server, me.user, room, others[static_cast<size_t>(i)].user_id);
      join(server, others[static_cast<size_t>(i)], room);
    }
    return room;
  };
  std::string alone = room_with(1), two = room_with(2), three = room_with(3), six = room_with(6);
  std::string left = room_with(2);
  ASSERT_TRUE(test::client_call(server, others[0], "POST",
                                "/_matrix/client/v3/rooms/" + test::encode_path_segment(left) + "/leave",
                                json::object{}));
  std::string invited_only = create_room(server, me.user, json::object{{"preset", "private_chat"}});
  invite(server, me.user, invited_only, others[1].user_id);
  sync_now(*me.client);

  struct Case { std::string room; std::string name; };
  for (const auto& c : std::vector<Case>{{alone, "Empty Room"},
                                         {two, "E-name"},
                                         {three, "D-name, E-name"},
                                         {six, "A-name, B-name, C-name, D-name, E-name"},
                                         {left, "Empty Room (was E-name)"},
                                         {invited_only, "D-name"}}) {
    auto room = me.client->room(c.room);
    ASSERT_TRUE(room);
    EXPECT_EQ(room->display_name().value_or("(failed)"), c.name) << c.room;
  }
}

TEST_F(MatrixClient, UnreadAndHighlightCountsFollowMentionsAndReceipts) {
  TempFolder folder;
  auto me = sign_in(server, folder, "counts");
  auto alice = test::register_user(server, "alice");
  ASSERT_TRUE(alice);
  std::string room = joined_room(server, *alice, me.user);
  // Three people, so the one-to-one rule does not decide.
  auto carol = test::register_user(server, "carol");
  ASSERT_TRUE(carol);
  invite(server, *alice, room, carol->user_id);
  join(server, *carol, room);
  sync_now(*me.client);
  read_up_to(server, me.user, room, "m.read", me.client->room(room)->latest_event()->event_id);
  sync_now(*me.client);
  EXPECT_EQ(me.client->room(room)->unread_counts().messages, 0u);

  auto plain = test::send_text(server, *alice, room, "just chatting");
  ASSERT_TRUE(plain);
  auto mention = test::send_event(server, *alice, room, "m.room.message",
                                  json::object{{"msgtype", "m.text"},
                                               {"body", "look at this " + me.user.localpart},
                                               {"m.mentions", json::object{{"user_ids", json::array{json::value(me.user.user_id)}}}}});
  ASSERT_TRUE(mention);
  sync_now(*me.client);
  auto counts = me.client->room(room)->unread_counts();
  EXPECT_EQ(counts.messages, 2u);
  EXPECT_EQ(counts.highlights, 1u);

  // Reading up to the plain message leaves the mention unread.
  read_up_to(server, me.user, room, "m.read", *plain);
  sync_now(*me.client);
  counts = me.client->room(room)->unread_counts();
  EXPECT_EQ(counts.messages, 1u);
  EXPECT_EQ(counts.highlights, 1u);

  read_up_to(server, me.user, room, "m.read.private", *mention);
  sync_now(*me.client);
  counts = me.client->room(room)->unread_counts();
  EXPECT_EQ(counts.messages, 0u);
  EXPECT_EQ(counts.highlights, 0u);
  auto private_receipt = me.client->room(room)->receipt("m.read.private", me.user.user_id);
  ASSERT_TRUE(private_receipt);
  EXPECT_EQ(private_receipt->event_id, *mention);
}

// An encrypted event's relation is in the clear: a reaction or a poll answer sent encrypted is no new message,
// so reading the newest message leaves nothing unread; an encrypted reply still counts.
TEST_F(MatrixClient, EncryptedReactionsAndAnswersAreNotUnreadMessages) {
  TempFolder folder;
  auto me = sign_in(server, folder, "relations");
  auto alice = test::register_user(server, "alice");
  ASSERT_TRUE(alice);
  std::string room = joined_room(server, *alice, me.user);
  auto message = test::send_text(server, *alice, room, "react to this");
  ASSERT_TRUE(message);
  const auto encrypted = [&](json::object relation) {
    return json::object{{"algorithm", "m.megolm.v1.aes-sha2"}, {"ciphertext", "opaque"}, {"session_id", "s"},
                        {"sender_key", "k"}, {"device_id", "D"}, {"m.relates_to", std::move(relation)}};
  };
  struct Case {
    const char* what;
    json::object relation;
    std::uint64_t unread;
  };
  for (auto& [what, relation, unread] : std::initializer_list<Case>{
           {"a reaction", json::object{{"rel_type", "m.annotation"}, {"event_id", *message}, {"key", "+1"}}, 0},
           {"a poll answer", json::object{{"rel_type", "m.reference"}, {"event_id", *message}}, 0},
           {"a reply", json::object{{"m.in_reply_to", json::object{{"event_id", *message}}}}, 1},
       }) {
    SCOPED_TRACE(what);
    read_up_to(server, me.user, room, "m.read.private", *message);
    ASSERT_TRUE(test::send_event(server, *alice, room, "m.room.encrypted", encrypted(relation)));
    sync_now(*me.client);
    EXPECT_EQ(me.client->room(room)->unread_counts().messages, unread);
  }
}

}  // namespace

namespace {

TEST_F(MatrixClient, LogoutEndsTheSessionOnTheServer) {
  auto user = test::register_user(server, "logout");
  ASSERT_TRUE(user);
  auto client = Client::create(server.base_url);
  ASSERT_TRUE(client);
  auto session = run_async((*client)->login_password(user->localpart, base::SecretView(std::string_view(user->password)),
                                                     "Tovan Chat"));
  ASSERT_TRUE(session) << session.error();
  test::TestUser as_new_device = *user;
  as_new_device.access_token = std::string(session->access_token.reveal_text());
  auto whoami = test::client_request(server, as_new_device, "GET", "/_matrix/client/v3/account/whoami");
  ASSERT_TRUE(whoami);
  EXPECT_EQ(whoami->status, 200);

  auto out = run_async((*client)->logout());
  ASSERT_TRUE(out) << out.error();
  whoami = test::client_request(server, as_new_device, "GET", "/_matrix/client/v3/account/whoami");
  ASSERT_TRUE(whoami);
  EXPECT_EQ(whoami->status, 401);

  // A wrong password is the server's refusal in the library's words, without the password.
  auto refused = run_async((*client)->login_password(user->localpart, base::SecretView(std::string_view("hunter2-wrong")), ""));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the server returned an error: [403 / M_FORBIDDEN] Invalid username or password");
  EXPECT_EQ(refused.error().find("hunter2"), std::string::npos);
}

TEST_F(MatrixClient, EncryptionStateIsKnownFromStateOrAskedOnce) {
  TempFolder folder;
  auto me = sign_in(server, folder, "crypt");
  std::string encrypted = create_room(
      server, me.user,
      json::object{{"initial_state", json::array{json::object{{"type", "m.room.encryption"},
                                                              {"state_key", ""},
                                                              {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}}}});
  std::string plain = create_room(server, me.user, json::object{});
  sync_now(*me.client);
  EXPECT_EQ(me.client->room(encrypted)->encryption_state(), EncryptionState::encrypted);
  EXPECT_EQ(me.client->room(plain)->encryption_state(), EncryptionState::unencrypted);

  // An invitation whose stripped state says nothing of encryption: the server is
  // asked, and two simultaneous asks share its answer (here its refusal to an outsider).
  auto alice = test::register_user(server, "alice");
  ASSERT_TRUE(alice);
  std::string invited = create_room(server, *alice, json::object{{"preset", "private_chat"}});
  invite(server, *alice, invited, me.user.user_id);
  sync_now(*me.client);
  auto room = me.client->room(invited);
  ASSERT_TRUE(room);
  ASSERT_EQ(room->encryption_state(), EncryptionState::unknown);
  auto both = [&]() -> boost::asio::awaitable<std::pair<base::Result<EncryptionState>, base::Result<EncryptionState>>> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto a = *me.client->room(invited);
    auto b = *me.client->room(invited);
    auto [x, y] = co_await (a.request_encryption_state() && b.request_encryption_state());
    co_return std::pair{std::move(x), std::move(y)};
  };
  auto [x, y] = run_async(both());
  ASSERT_FALSE(x);
  ASSERT_FALSE(y);
  EXPECT_EQ(x.error().rfind("the server returned an error: [403 / M_FORBIDDEN]", 0), 0u) << x.error();
  EXPECT_EQ(x.error(), y.error());
  EXPECT_EQ(me.client->room(invited)->encryption_state(), EncryptionState::unknown);

  // Once joined, the full state answers without asking.
  join(server, me.user, invited);
  sync_now(*me.client);
  auto known = run_async(me.client->room(invited)->request_encryption_state());
  ASSERT_TRUE(known) << known.error();
  EXPECT_EQ(*known, EncryptionState::unencrypted);
}

}  // namespace

// A sync's answer is handed over as the server wrote it, for the sync to take apart room by
// room; any other answer is read as JSON, and an error answer is read either way.
TEST_F(MatrixClient, ATextAnswerIsHandedOverUnread) {
  TempFolder folder;
  auto signed_in = sign_in(server, folder, "text");
  ASSERT_TRUE(signed_in.client);
  create_room(server, signed_in.user, json::object{{"name", "Text room"}});
  for (bool text : {true, false}) {
    SCOPED_TRACE(text ? "text answer" : "JSON answer");
    ApiCall call;
    call.path = {"_matrix", "client", "v3", "sync"};
    call.query.emplace_back("timeout", "0");
    call.text_answer = text;
    auto outcome = run_async(signed_in.client->api().call(std::move(call)));
    ASSERT_TRUE(outcome.ok) << outcome.error;
    if (text) {
      EXPECT_TRUE(outcome.body.is_null());
      auto parsed = base::parse_json(outcome.text);
      ASSERT_TRUE(parsed && parsed->is_object()) << outcome.text;
      EXPECT_TRUE(parsed->as_object().contains("next_batch"));
    } else {
      EXPECT_TRUE(outcome.text.empty());
      ASSERT_TRUE(outcome.body.is_object());
      EXPECT_TRUE(outcome.body.as_object().contains("next_batch"));
    }
  }
  ApiCall refused;
  refused.path = {"_matrix", "client", "v3", "rooms", "!nowhere:localhost", "state"};
  refused.text_answer = true;
  auto outcome = run_async(signed_in.client->api().call(std::move(refused)));
  EXPECT_FALSE(outcome.ok);
  EXPECT_TRUE(outcome.text.empty());
  EXPECT_TRUE(outcome.body.is_object() && outcome.body.as_object().contains("errcode")) << outcome.error;
}
