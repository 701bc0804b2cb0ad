// The outbox on the real bridge and homeserver: an entry of a text and two files goes out part by
// part under its transaction IDs; a part whose answer was lost is sent again on retry without a
// second message in the room; a discard during delivery stops it. A second user reads the room.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "bridge/bridge.h"
#include "core/account.h"
#include "core/account_commands.h"
#include "core/application.h"
#include "core/attachment_staging.h"
#include "tests/core_account/keyring_store.h"
#include "tests/core_integration/hooked_bridge.h"
#include "tests/support/homeserver.h"
#include "tests/support/test_folder.h"

namespace tovan::testing {
namespace {

namespace json = boost::json;

// Lets one EXPECT_EQ check both that a call failed and with which text. A success turns into
// "<ok>", which equals no error the tests expect, so an unexpected success shows up as a readable
// mismatch.
template <typename T>
std::string text_of(const base::Result<T>& result) {
  return result ? std::string("<ok>") : result.error();
}

// Searches the whole list from its start at each call, so the caller can keep appending batches
// and ask again. Events that are not objects or have no "historyUpdates" array, and records
// without a string "eventId", are skipped, so unrelated sync events do not end the search.
bool has_history_update(const std::vector<json::value>& events, std::string_view event_id) {
  for (const auto& event : events) {
    const json::object* object = event.if_object();
    const json::value* updates = object != nullptr ? object->if_contains("historyUpdates") : nullptr;
    if (updates == nullptr || !updates->is_array()) continue;
    for (const auto& record : updates->get_array()) {
      const json::value* id = record.is_object() ? record.as_object().if_contains("eventId") : nullptr;
      if (id != nullptr && id->is_string() && id->get_string() == event_id) return true;
    }
  }
  return false;
}

// Alice signed in through the core on the real bridge, in a room with Bob that her sync has seen.
class OutboxDelivery : public ::testing::Test {
 protected:
  // A failed ASSERT in here ends the set-up at that point; GoogleTest then skips the test body but
  // still runs TearDown.
  void SetUp() override {
    auto running = test::running_homeserver();
    ASSERT_TRUE(running) << running.error();
    server = *running;
    ::setenv("XDG_DATA_HOME", (folder.path() / "data").c_str(), 1);
    auto registered_alice = test::register_user(server, "outbox-alice");
    auto registered_bob = test::register_user(server, "outbox-bob");
    ASSERT_TRUE(registered_alice && registered_bob);
    alice = *registered_alice;
    bob = *registered_bob;
    // The private_chat preset makes the room invite-only, so Alice has to be on the invite list
    // for the join below to succeed.
    auto created = test::create_room(server, bob, json::object{{"preset", "private_chat"},
                                                               {"invite", json::array{json::value(alice.user_id)}}});
    ASSERT_TRUE(created) << created.error();
    room = *created;
    ASSERT_TRUE(test::join_room(server, alice, room));

    auto real = bridge::create_bridge();
    ASSERT_TRUE(real) << real.error();
    // The wrapper goes into the application in place of the real bridge, so every durable send
    // passes the hook. It counts sends from its construction, not from on_send: the tests' call
    // numbers hold only while the set-up itself makes no durable send.
    hooked = std::make_shared<HookedBridge>(*real);
    app = core::Application::create(folder.path() / "config", folder.path() / "data" / "korvane",
                                    std::make_shared<KeyringStore>(), hooked);
    auto signed_in = core::sign_in_account(*app, server.base_url, alice.user_id,
                                           base::SecretView(std::string_view(alice.password)));
    ASSERT_TRUE(signed_in) << signed_in.error();
    // Commands and staging calls pass this value along, which ties them to this sign-in.
    epoch = signed_in->at("epoch").to_number<std::uint64_t>();

    // The room is in Alice's store once her sync brought Bob's greeting.
    auto greeting = test::send_text(server, bob, room, "hello alice");
    ASSERT_TRUE(greeting) << greeting.error();
    std::vector<json::value> events;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The time limit is checked only between batches, so one slow next_events call can overrun the
    // 30 seconds. The loop ends on the greeting or on the deadline; the assertion after it tells
    // the two apart.
    while (std::chrono::steady_clock::now() < deadline && !has_history_update(events, *greeting)) {
      auto batch = core::next_events(*app);
      ASSERT_TRUE(batch) << batch.error();
      for (auto& event : *batch) events.push_back(std::move(event));
    }
    ASSERT_TRUE(has_history_update(events, *greeting));
  }

  void TearDown() override {
    // The application is null when the set-up stopped early. TearDown runs before the fixture's
    // members are destroyed, so the folder and bridge still exist while the state is saved.
    if (app) (void)core::stop_sync_and_save(*app);
  }

  base::Result<json::value> command(std::string_view name, json::value payload) {
    return core::dispatch_command(*app, name, std::move(payload), epoch);
  }

  // ASSERT macros need a function returning void, so a failure is recorded with EXPECT and an
  // empty object is returned.
  json::object stage(std::string_view name, std::string_view bytes) {
    auto record = core::stage_pasted_attachment(*app, name, base::as_bytes(bytes), epoch);
    EXPECT_TRUE(record) << record.error();
    return record ? *record : json::object();
  }

  // Alice's messages in the room as Bob reads them, oldest first.
  std::vector<json::object> alices_messages() {
    // The direction "b" reads backwards from the newest event. Bob's greeting and the room's state
    // events are filtered out below, so the tests can compare plain counts.
    auto page = test::client_call(server, bob, "GET",
                                  "/_matrix/client/v3/rooms/" + test::encode_path_segment(room) +
                                      "/messages?dir=b&limit=100");
    EXPECT_TRUE(page) << page.error();
    std::vector<json::object> out;
    if (!page) return out;
    for (const auto& event : page->at("chunk").as_array()) {
      if (event.at("type") != "m.room.message" || event.at("sender") != json::value(alice.user_id)) continue;
      // Inserting at the front reverses the page: events arriving as C, B, A end up as A, B, C.
      out.insert(out.begin(), event.as_object());
    }
    return out;
  }

  TestFolder folder;
  test::Homeserver server;
  test::TestUser alice;
  test::TestUser bob;
  std::string room;
  std::shared_ptr<HookedBridge> hooked;
  std::shared_ptr<core::Application> app;
  std::uint64_t epoch = 0;
};

TEST_F(OutboxDelivery, PartsGoOutInOrderAndARetryAfterALostAnswerAddsNoDuplicate) {
  const json::object first = stage("first.txt", "the first file");
  const json::object second = stage("second.txt", "the second file");
  const json::object draft{{"text", "an album"}, {"attachments", json::array{first, second}},
                           {"replyId", nullptr}, {"revision", 7}};
  ASSERT_TRUE(command("saveDraft", json::object{{"roomId", room}, {"draft", draft}}));
  // The payload is the saved draft, revision 7 included, plus the room, so the last check of this
  // test concerns the very draft that was enqueued.
  json::object payload = draft;
  payload["roomId"] = room;
  auto entry = command("enqueue", payload);
  ASSERT_TRUE(entry) << entry.error();
  const std::string id(entry->at("id").as_string());

  // The second part reaches the room, but its answer is lost on the way back.
  std::string lost_event;
  // The real send runs first, so the homeserver has the event while the core sees only a failure.
  // If the real send itself fails, its error passes through and lost_event stays empty, which the
  // assertion below catches.
  hooked->on_send([&](int call, const std::function<base::Result<json::value>()>& send) -> base::Result<json::value> {
    auto sent = send();
    if (call != 2 || !sent) return sent;
    lost_event = std::string(sent->at("eventId").as_string());
    return base::fail("the connection was reset");
  });
  EXPECT_EQ(text_of(command("retryOutbox", json::object{{"id", id}})), "the connection was reset");
  ASSERT_FALSE(lost_event.empty());
  // The text and the first file arrived; the failure of call 2 kept the second file from going
  // out.
  EXPECT_EQ(alices_messages().size(), 2u);

  // The hook is still installed, but the count goes on from 3, so this attempt gets its real
  // answers.
  auto sent = command("retryOutbox", json::object{{"id", id}});
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(sent->at("state"), json::value("sent"));
  // The part sent again under its transaction ID is the message already in the room.
  EXPECT_EQ(sent->at("parts").at(1).at("eventId"), json::value(lost_event));

  const auto messages = alices_messages();
  ASSERT_EQ(messages.size(), 3u);
  const json::array& parts = sent->at("parts").as_array();
  // Room order must equal part order, and each message carries the outbox entry's ID as its album
  // ID.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(messages[i].at("event_id"), parts[i].at("eventId"));
    EXPECT_EQ(messages[i].at("content").at("io.tovanchat.album_id"), json::value(id));
  }
  EXPECT_EQ(messages[0].at("content").at("msgtype"), json::value("m.text"));
  EXPECT_EQ(messages[0].at("content").at("body"), json::value("an album"));
  EXPECT_EQ(messages[1].at("content").at("body"), json::value("first.txt"));
  EXPECT_EQ(messages[2].at("content").at("body"), json::value("second.txt"));
  EXPECT_EQ(messages[2].at("content").at("info").at("size"), second.at("sizeBytes"));

  // Bob downloads the second file as it was staged.
  const std::string mxc(messages[2].at("content").at("url").as_string());
  ASSERT_EQ(mxc.rfind("mxc://", 0), 0u);
  auto download = test::client_request(server, bob, "GET", "/_matrix/client/v1/media/download/" + mxc.substr(6));
  ASSERT_TRUE(download) << download.error();
  EXPECT_EQ(download->status, 200);
  EXPECT_EQ(download->body, "the second file");

  // The draft the message came from is gone with the delivery.
  auto snapshot = command("snapshot", json::object());
  ASSERT_TRUE(snapshot) << snapshot.error();
  auto draft_left = (*core::current_account(*app))->vault.with([&](core::AccountVault& vault) {
    return vault.features.at("drafts").as_object().contains(room);
  });
  // A vault that could not be read counts as a draft still present, so the check cannot pass by
  // accident.
  EXPECT_FALSE(draft_left.value_or(true));
}

TEST_F(OutboxDelivery, DiscardDuringDeliveryStopsItBeforeTheNextPart) {
  const json::object first = stage("first.txt", "one");
  const json::object second = stage("second.txt", "two");
  auto entry = command("enqueue", json::object{{"roomId", room}, {"text", "never finished"},
                                               {"attachments", json::array{first, second}}});
  ASSERT_TRUE(entry) << entry.error();
  const std::string id(entry->at("id").as_string());

  // Tells the test thread that the first send has begun, so the discard falls within the delivery.
  // It is set on call 1 only, because a second set_value would throw.
  std::promise<void> sending;
  hooked->on_send([&](int call, const std::function<base::Result<json::value>()>& send) -> base::Result<json::value> {
    if (call == 1) {
      sending.set_value();
      // The first part is held until the discard request is in.
      for (int i = 0; i < 1000; ++i) {
        auto requested = app->discarded_outbox_ids.with([&](std::set<std::string>& ids) { return ids.contains(id); });
        if (requested.value_or(false)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return send();
  });
  // The retry blocks inside the hook, so it needs its own thread. A deferred launch would not
  // start before get(), and the wait below would not return.
  auto delivery = std::async(std::launch::async, [&] { return command("retryOutbox", json::object{{"id", id}}); });
  sending.get_future().wait();
  auto discarded = command("discardOutbox", json::object{{"id", id}});
  EXPECT_EQ(text_of(delivery.get()), "Unfinished message parts cancelled");
  ASSERT_TRUE(discarded) << discarded.error();

  const auto messages = alices_messages();
  // The held text part was still sent after the discard request; neither file followed it.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].at("content").at("body"), json::value("never finished"));
  auto left = (*core::current_account(*app))->vault.with([&](core::AccountVault& vault) {
    return vault.features.at("outbox").as_object().contains(id);
  });
  EXPECT_FALSE(left.value_or(true));
}

}  // namespace
}  // namespace tovan::testing
