// Faults a real homeserver cannot be made to show, on a scripted stub: the sync
// recovers, and the position never moves past a response that was not recorded.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "matrix/client.h"
#include "matrix/detail/encryption_handoff.h"
#include "matrix/detail/transport.h"
#include "run_async.h"
#include "tests/support/stub_server.h"
#include "temp_folder.h"

using namespace std::chrono_literals;
using namespace tovan;
using namespace tovan::matrix;
using namespace tovan::matrix::testing;
using namespace tovan::testing;

namespace {

// Builds a sync answer in which one joined room gets one text message from another user. The
// arguments are pasted into the JSON as they are, so they must not hold a quote or backslash that
// is not already escaped.
std::string sync_body(const std::string& next_batch, const std::string& event_id, const std::string& body) {
  return R"({"next_batch":")" + next_batch + R"(","rooms":{"join":{"!room:stub":{"timeline":{"events":[)"
         R"({"type":"m.room.message","event_id":")" + event_id +
         R"(","sender":"@other:stub","origin_server_ts":1000,"content":{"msgtype":"m.text","body":")" + body +
         R"("}}],"limited":false}}}}})";
}

// Opens a client and restores a ready session instead of logging in, so the first request a stub
// sees is the sync itself. The checks are EXPECT because an ASSERT cannot return from a function
// that gives a value.
std::shared_ptr<Client> signed_in_client(const std::string& url, const TempFolder& folder) {
  auto client = Client::open(url, folder.path, base::SecretView(std::string_view("store pass")));
  EXPECT_TRUE(client) << (client ? "" : client.error());
  Session session{"@me:stub", "DEVICE", base::Secret::from_text("token"), std::nullopt};
  EXPECT_TRUE((*client)->restore_session(session));
  return *client;
}

// Gives what follows the first question mark, or an empty string when there is none, so a check on
// the query need not know the path.
std::string query_of(const std::string& target) {
  auto q = target.find('?');
  return q == std::string::npos ? "" : target.substr(q + 1);
}

}  // namespace

TEST(SyncFaults, PositionNeverPassesAnUnrecordedResponse) {
  // Each request uses up one step, answered or not. The script therefore relies on every sync call
  // below sending a single request; a second one would shift all later answers.
  std::atomic<int> step{0};
  StubServer server([&](const StubRequest&) -> StubAction {
    switch (step++) {
      case 0: return respond_json(200, sync_body("s1", "$a", "first"));
      // The first 40 bytes already hold the complete next_batch "s2", so taking the position from
      // a broken transfer would show up as "s2" below.
      case 1: return drop_mid_body(sync_body("s2", "$b", "second").substr(0, 40), 5000);
      case 2: return respond(500, "text/html", "<h1>Internal Server Error</h1>");
      case 3: return stall();
      // A complete transfer with status 200 whose JSON stops after next_batch: the position could
      // be read, but the room's events could not.
      case 4: return respond(200, "application/json", R"({"next_batch":"s2","rooms":{"join":{)");
      default: return respond_json(200, sync_body("s2", "$b", "second"));
    }
  });
  TempFolder folder;
  auto client = signed_in_client(server.url(), folder);

  auto first = run_async(client->sync({}));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(client->sync_position().value_or(""), "s1");

  struct Fault { std::chrono::milliseconds timeout; std::string text; };
  // The entries stand in the order of steps 1 to 4 of the stub's script, one failed sync for each.
  for (const auto& fault : std::initializer_list<Fault>{
           {0ms, "error sending request: Transferred a partial file"},
           {0ms, "the server returned an error: [500] Internal Server Error"},
           {0ms, ""},  // the stall: ends with the request's own time limit
           {0ms, "the server's response could not be read: incomplete JSON"}}) {
    SyncSettings settings;
    // Bounds the stalled step, which would otherwise hold the test for as long as the default
    // limit lasts.
    settings.request_timeout = 2s;
    auto failed = run_async(client->sync(settings));
    ASSERT_FALSE(failed);
    if (!fault.text.empty()) EXPECT_EQ(failed.error(), fault.text);
    else EXPECT_EQ(failed.error(), "the request timed out");
    EXPECT_EQ(client->sync_position().value_or(""), "s1");
  }

  auto recovered = run_async(client->sync({}));
  ASSERT_TRUE(recovered) << recovered.error();
  EXPECT_EQ(client->sync_position().value_or(""), "s2");
  auto requests = server.requests();
  // The first request had no position to send, hence the start at 1. The four failures and the
  // recovery must all ask from "s1"; the ampersand keeps a longer position such as "s10" from
  // matching.
  for (size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(query_of(requests[i].target).rfind("since=s1&", 0), 0u);

  auto room = client->room("!room:stub");
  ASSERT_TRUE(room);
  auto events = room->latest_events(10);
  ASSERT_TRUE(events);
  // Parts of "$b" arrived twice before the sync that succeeded, yet it is held once, after "$a".
  ASSERT_EQ(events->size(), 2u);
  EXPECT_NE((*events)[0].find("first"), std::string::npos);
  EXPECT_NE((*events)[1].find("second"), std::string::npos);
  // Both messages come from another user. Counting one during a failed sync as well would give
  // more than 2.
  EXPECT_EQ(room->unread_counts().messages, 2u);
}

TEST(SyncFaults, OversizedSyncIsRefusedWhileStreaming) {
  StubServer server([&](const StubRequest&) {
    // Announce more than the sync limit: the transfer stops before the body arrives.
    return StubAction{StubAction::Kind::respond,
                      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 900000000\r\n\r\n{"};
  });
  TempFolder folder;
  auto client = signed_in_client(server.url(), folder);
  auto result = run_async(client->sync({}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kResponseTooLarge);
  // No sync came before this one, so a refused answer must leave no position at all.
  EXPECT_FALSE(client->sync_position());
}

namespace {

// Hands out two key requests after every sync and notes how each one ended.
class RecordingEncryption final : public EncryptionHandler {
 public:
  base::Status receive_sync_changes(const EncryptionSyncChanges&) override { return base::ok(); }
  std::optional<std::string> decrypt_room_event(std::string_view, std::string_view) override { return std::nullopt; }
  // A request is offered while its ID has no entry in `outcome`. Handing it out enters -1, so a
  // second call returns nothing new, and mark_request_sent later replaces the -1 with the final
  // status.
  std::vector<OutgoingRequest> outgoing_requests() override {
    std::lock_guard lock(mutex);
    std::vector<OutgoingRequest> out;
    for (const char* id : {"upload", "query"}) {
      if (outcome.count(id)) continue;
      outcome[id] = -1;  // in flight
      out.push_back({id, "POST", {"_matrix", "client", "v3", "keys", id}, {}, "{}"});
    }
    return out;
  }
  base::Status mark_request_sent(std::string_view id, long status, std::string_view) override {
    std::lock_guard lock(mutex);
    outcome[std::string(id)] = status;
    return base::ok();
  }
  std::mutex mutex;
  std::map<std::string, long> outcome;
};

// Drops the sync's result so that the completion handler takes just an exception pointer. The
// client is passed by value, which keeps it alive in the coroutine while the sync runs.
boost::asio::awaitable<void> sync_and_forget(std::shared_ptr<Client> client) { (void)co_await client->sync({}); }

}  // namespace

TEST(SyncFaults, CancelledSyncGivesItsEncryptionRequestsBack) {
  StubServer server([&](const StubRequest& request) -> StubAction {
    if (request.target.find("/sync") != std::string::npos) return respond_json(200, sync_body("s1", "$a", "first"));
    return stall();  // the key upload never answers
  });
  TempFolder folder;
  auto client = signed_in_client(server.url(), folder);
  auto encryption = std::make_shared<RecordingEncryption>();
  client->set_encryption_handler(encryption);

  boost::asio::io_context io;
  boost::asio::cancellation_signal cancel;
  std::atomic<bool> done{false};
  boost::asio::co_spawn(
      io,
      sync_and_forget(client),
      boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { done = true; }));
  std::thread runner([&] { io.run(); });
  // Wait until the upload is on the wire, then abort the sync as a stopping task does.
  for (int i = 0; i < 500 && server.requests().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  // The wait above lasts at most 500 times 10 ms, 5 seconds. Exactly two requests, the sync and
  // the upload, show that the query had not been sent when the abort comes.
  ASSERT_EQ(server.requests().size(), 2u);
  // Emitting is posted to the context because a cancellation signal must not be used while another
  // thread runs the operation it cancels. Terminal is the type a spawned coroutine accepts by
  // default.
  boost::asio::post(io, [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
  // The context's run returns when no work is left, so the join also waits for the cancelled sync
  // to finish its handing back.
  runner.join();
  EXPECT_TRUE(done);
  std::lock_guard lock(encryption->mutex);
  EXPECT_EQ(encryption->outcome["upload"], 0);  // failed back, offered again next time
  // The query was handed out together with the upload but not sent; it too must leave the
  // in-flight value -1.
  EXPECT_EQ(encryption->outcome["query"], 0);
  // The answer was recorded before the encryption requests went out, so cancelling those does not
  // take the position back.
  EXPECT_EQ(client->sync_position().value_or(""), "s1");
}
