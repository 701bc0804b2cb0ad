// The encrypted send path on a scripted stub, for a failure a real homeserver
// cannot be made to show on demand: key sharing that fails sends nothing.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <string>

#include "matrix/client.h"
#include "matrix/encryption.h"
#include "run_async.h"
#include "tests/support/stub_server.h"
#include "temp_folder.h"

using namespace tovan;
using namespace tovan::matrix;
using namespace tovan::matrix::testing;
using namespace tovan::testing;

namespace {

// Builds a join event whose sender is also its state key. The event ID takes the two characters
// after the sigil, so "@me:stub" gives "$mme" and "@other:stub" gives "$mot"; two users alike in
// those characters would share an event ID.
std::string member(const std::string& user) {
  return R"({"type":"m.room.member","state_key":")" + user + R"(","sender":")" + user +
         R"(","event_id":"$m)" + user.substr(1, 2) + R"(","origin_server_ts":1,"content":{"membership":"join"}})";
}

// An encrypted room with one other member, as the first sync shows it.
std::string encrypted_room_sync() {
  return R"({"next_batch":"s1","rooms":{"join":{"!room:stub":{"state":{"events":[)"
         R"({"type":"m.room.create","state_key":"","sender":"@me:stub","event_id":"$c","origin_server_ts":1,"content":{"room_version":"10"}},)"
         R"({"type":"m.room.encryption","state_key":"","sender":"@me:stub","event_id":"$e","origin_server_ts":1,"content":{"algorithm":"m.megolm.v1.aes-sha2"}},)" +
         member("@me:stub") + "," + member("@other:stub") +
         R"(]},"timeline":{"events":[],"limited":false}}}}})";
}

// Looking for the path at position 0 alone makes this a prefix test, so a query string after the
// path does not matter.
bool starts_path(const StubRequest& request, std::string_view path) {
  return request.target.rfind(path, 0) == 0;
}

// The sync shows an encrypted room with a second member, whose devices the send then has to look
// up. That lookup is the step which fails, and the send must stop there.
TEST(EncryptedSendFaults, FailedKeySharingFailsTheSendAndSendsNothing) {
  StubServer server([&](const StubRequest& request) -> StubAction {
    if (starts_path(request, "/_matrix/client/v3/sync")) return respond_json(200, encrypted_room_sync());
    if (starts_path(request, "/_matrix/client/v3/keys/upload"))
      return respond_json(200, R"({"one_time_key_counts":{"signed_curve25519":50}})");
    // The room ID may arrive raw or percent-encoded in the path, and both forms get the same
    // member list.
    if (starts_path(request, "/_matrix/client/v3/rooms/!room:stub/members") ||
        starts_path(request, "/_matrix/client/v3/rooms/%21room%3Astub/members"))
      return respond_json(200, "{\"chunk\":[" + member("@me:stub") + "," + member("@other:stub") + "]}");
    if (starts_path(request, "/_matrix/client/v3/keys/query"))
      return respond_json(502, R"({"errcode":"M_UNKNOWN","error":"keys unavailable"})");
    // An event sent after all would land here and fail as well, so a failed send proves nothing by
    // itself; the error text and the recorded requests below tell the two apart.
    return respond_json(404, R"({"errcode":"M_UNRECOGNIZED","error":"not here"})");
  });
  TempFolder folder;
  auto client = Client::open(server.url(), folder.path, base::SecretView(std::string_view("store pass")));
  ASSERT_TRUE(client) << client.error();
  Session session{"@me:stub", "DEVICE", base::Secret::from_text("token"), std::nullopt};
  ASSERT_TRUE((*client)->restore_session(session));
  auto encryption = Encryption::create_for_new_device(*client);
  ASSERT_TRUE(encryption) << encryption.error();
  auto synced = run_async((*client)->sync({}));
  ASSERT_TRUE(synced) << synced.error();

  auto sent = run_async((*encryption)->send_room_event(*parse_room_id("!room:stub"), "m.room.message",
                                                       boost::json::object{{"msgtype", "m.text"}, {"body", "secret"}},
                                                       "txn1"));
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().find("the room key could not be shared"), std::string::npos) << sent.error();
  for (const auto& request : server.requests()) {
    // The closing slash matters: "/sendToDevice/" does not contain "/send/", so only room events
    // count.
    EXPECT_EQ(request.target.find("/send/"), std::string::npos) << request.target;
    // The message body is the word "secret", so finding it in a request would mean that plaintext
    // had left the client.
    EXPECT_EQ(request.body.find("secret"), std::string::npos) << request.target;
  }
}

}  // namespace
