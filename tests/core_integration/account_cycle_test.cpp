// The core's account cycle against the real bridge and homeserver: sign-in through the journal,
// sync and event collection, stop-and-save as quit does it, and a new start that restores the
// account from the keyring and the vault without a new login.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "base/json.h"
#include "bridge/bridge.h"
#include "core/account.h"
#include "core/account_commands.h"
#include "core/application.h"
#include "tests/core_account/keyring_store.h"
#include "tests/support/homeserver.h"
#include "tests/support/test_folder.h"

namespace tovan::testing {
namespace {

namespace json = boost::json;

std::string kind_of(const json::value& event) {
  const json::object* object = event.if_object();
  const json::value* kind = object != nullptr ? object->if_contains("kind") : nullptr;
  return kind != nullptr && kind->is_string() ? std::string(kind->get_string()) : "";
}

// Runs event collection until `done` holds for what came so far, or the time is up.
std::vector<json::value> collect(core::Application& app, const std::function<bool(const std::vector<json::value>&)>& done,
                                 std::chrono::seconds limit) {
  std::vector<json::value> all;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline && !done(all)) {
    auto batch = core::next_events(app);
    EXPECT_TRUE(batch) << (batch ? "" : batch.error());
    if (!batch) break;
    for (auto& event : *batch) all.push_back(std::move(event));
  }
  return all;
}

bool has_history_update(const std::vector<json::value>& events, std::string_view event_id) {
  for (const auto& event : events) {
    if (kind_of(event) != "syncDelta") continue;
    const json::value* updates = event.as_object().if_contains("historyUpdates");
    if (updates == nullptr || !updates->is_array()) continue;
    for (const auto& record : updates->get_array()) {
      const json::value* id = record.is_object() ? record.as_object().if_contains("eventId") : nullptr;
      if (id != nullptr && id->is_string() && id->get_string() == event_id) return true;
    }
  }
  return false;
}

// A "roomSummaries" event lists the room, or a "notifications" event holds an item for the event.
bool lists_room(const std::vector<json::value>& events, std::string_view room_id) {
  for (const auto& event : events) {
    if (kind_of(event) != "roomSummaries") continue;
    for (const auto& summary : event.as_object().at("rooms").as_array()) {
      const json::value* id = summary.is_object() ? summary.as_object().if_contains("id") : nullptr;
      if (id != nullptr && id->is_string() && id->get_string() == room_id) return true;
    }
  }
  return false;
}

const json::object* notification_for(const std::vector<json::value>& events, std::string_view event_id) {
  for (const auto& event : events) {
    if (kind_of(event) != "notifications") continue;
    for (const auto& item : event.as_object().at("items").as_array()) {
      const json::value* id = item.is_object() ? item.as_object().if_contains("eventId") : nullptr;
      if (id != nullptr && id->is_string() && id->get_string() == event_id) return &item.as_object();
    }
  }
  return nullptr;
}

std::size_t device_count(const test::Homeserver& server, const test::TestUser& user) {
  auto devices = test::client_call(server, user, "GET", "/_matrix/client/v3/devices");
  EXPECT_TRUE(devices) << (devices ? "" : devices.error());
  return devices ? devices->at("devices").as_array().size() : 0;
}

TEST(CoreAccountCycle, SignInSyncQuitAndRestoreWithoutANewLogin) {
  auto running = test::running_homeserver();
  ASSERT_TRUE(running) << running.error();
  const test::Homeserver server = *running;
  TestFolder folder;
  ::setenv("XDG_DATA_HOME", (folder.path() / "data").c_str(), 1);
  const auto config = folder.path() / "config";
  const auto data = folder.path() / "data" / "korvane";
  auto keyring = std::make_shared<KeyringStore>();

  auto alice = test::register_user(server, "core-alice");
  auto bob = test::register_user(server, "core-bob");
  ASSERT_TRUE(alice && bob);
  auto room = test::create_room(server, *bob,
                                json::object{{"preset", "private_chat"}, {"invite", json::array{json::value(alice->user_id)}}});
  ASSERT_TRUE(room) << room.error();
  ASSERT_TRUE(test::join_room(server, *alice, *room));
  ASSERT_EQ(device_count(server, *alice), 1u);

  std::string first_message;
  std::string late_message;
  {
    auto bridge = bridge::create_bridge();
    ASSERT_TRUE(bridge) << bridge.error();
    auto app = core::Application::create(config, data, keyring, *bridge);
    auto signed_in = core::sign_in_account(*app, server.base_url, alice->user_id,
                                           base::SecretView(std::string_view(alice->password)));
    ASSERT_TRUE(signed_in) << signed_in.error();
    EXPECT_EQ(signed_in->at("account").at("userId"), json::value(alice->user_id));
    EXPECT_EQ(device_count(server, *alice), 2u);

    auto sent = test::send_text(server, *bob, *room, "hello from bob");
    ASSERT_TRUE(sent) << sent.error();
    first_message = *sent;
    auto delivered = collect(*app, [&](const auto& events) { return has_history_update(events, *sent); },
                             std::chrono::seconds(30));
    ASSERT_TRUE(has_history_update(delivered, *sent));
    EXPECT_FALSE(app->history_save_pending.load());
    auto status = app->connection.with([](core::ConnectionStatus& s) { return s.state; });
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, core::ConnectionState::connected);

    // A message that is still queued when the program quits is drained and saved.
    auto late = test::send_text(server, *bob, *room, "one more before quit");
    ASSERT_TRUE(late) << late.error();
    late_message = *late;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_TRUE(core::stop_sync_and_save(*app));
    EXPECT_TRUE(app->paused.load());
  }  // the program ends: the Application and the bridge are gone

  auto bridge = bridge::create_bridge();
  ASSERT_TRUE(bridge) << bridge.error();
  auto app = core::Application::create(config, data, keyring, *bridge);
  auto restored = core::restore_saved_account(*app);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(restored->at("account").at("userId"), json::value(alice->user_id));
  EXPECT_EQ(restored->at("account").at("homeserver"), json::value(server.base_url + "/"));
  EXPECT_GE(restored->at("coverage").at("indexed").to_number<std::int64_t>(), 1);
  EXPECT_EQ(device_count(server, *alice), 2u);  // the same device: no new login
  // The restored sync's first request is answered at once: the state says so well before a long
  // poll of this quiet account could end.
  auto connected = [&](const auto&) {
    return app->connection.with([](core::ConnectionStatus& s) { return s.state; }).value_or(core::ConnectionState::connecting) ==
           core::ConnectionState::connected;
  };
  EXPECT_TRUE(connected(collect(*app, connected, std::chrono::seconds(10))));

  auto account = core::current_account(*app);
  ASSERT_TRUE(account);
  auto saved = [&](const std::string& event_id) {
    return (*account)->vault.with([&](core::AccountVault& vault) {
      const json::value* history = vault.history.as_object().if_contains("history");
      return history != nullptr && history->as_object().contains(*room + std::string(1, '\0') + event_id);
    }).value_or(false);
  };
  EXPECT_TRUE(saved(first_message));

  // Sync resumes: a new message arrives, and the one sent just before quit is in the history,
  // saved at quit or delivered now, but never lost; nothing saved before comes again.
  auto after = test::send_text(server, *bob, *room, "welcome back");
  ASSERT_TRUE(after) << after.error();
  auto resumed = collect(*app,
                         [&](const auto& events) {
                           return has_history_update(events, *after) && lists_room(events, *room) &&
                                  notification_for(events, *after) != nullptr;
                         },
                         std::chrono::seconds(30));
  EXPECT_TRUE(has_history_update(resumed, *after));
  // The event collection lists the rooms and turns the other user's new message into a notification.
  EXPECT_TRUE(lists_room(resumed, *room));
  const json::object* item = notification_for(resumed, *after);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->at("roomId"), json::value(*room));
  EXPECT_EQ(item->at("body"), json::value(bob->user_id + ": welcome back"));
  EXPECT_EQ(notification_for(resumed, late_message), nullptr);  // sent before this start: no alert
  EXPECT_TRUE(saved(*after));
  EXPECT_TRUE(saved(late_message));
  EXPECT_FALSE(has_history_update(resumed, first_message));
  ASSERT_TRUE(core::stop_sync_and_save(*app));
}

// A room joined from an invitation arrives with what it held before; only what comes after the
// join raises a desktop popup.
TEST(CoreAccountCycle, JoiningARoomAlertsOnlyForMessagesAfterTheJoin) {
  auto running = test::running_homeserver();
  ASSERT_TRUE(running) << running.error();
  const test::Homeserver server = *running;
  TestFolder folder;
  ::setenv("XDG_DATA_HOME", (folder.path() / "data").c_str(), 1);
  auto keyring = std::make_shared<KeyringStore>();
  auto alice = test::register_user(server, "join-alice");
  auto bob = test::register_user(server, "join-bob");
  ASSERT_TRUE(alice && bob);

  auto bridge = bridge::create_bridge();
  ASSERT_TRUE(bridge) << bridge.error();
  auto app = core::Application::create(folder.path() / "config", folder.path() / "data" / "korvane", keyring, *bridge);
  auto signed_in = core::sign_in_account(*app, server.base_url, alice->user_id,
                                         base::SecretView(std::string_view(alice->password)));
  ASSERT_TRUE(signed_in) << signed_in.error();
  const auto epoch = signed_in->at("epoch").to_number<std::uint64_t>();

  // Written after this start but before the invitation.
  auto room = test::create_room(server, *bob, json::object{{"preset", "private_chat"}});
  ASSERT_TRUE(room) << room.error();
  auto before = test::send_text(server, *bob, *room, "written before the invitation");
  ASSERT_TRUE(before) << before.error();
  auto invited = test::client_call(server, *bob, "POST", "/_matrix/client/v3/rooms/" + *room + "/invite",
                                   json::object{{"user_id", alice->user_id}});
  ASSERT_TRUE(invited) << invited.error();
  auto invitation_seen = [&](const std::vector<json::value>& events) {
    for (const auto& event : events) {
      if (kind_of(event) != "invitationList") continue;
      for (const auto& entry : event.as_object().at("rooms").as_array())
        if (entry.is_object() && entry.as_object().if_contains("id") && entry.as_object().at("id") == json::value(*room))
          return true;
    }
    return false;
  };
  ASSERT_TRUE(invitation_seen(collect(*app, invitation_seen, std::chrono::seconds(30))));

  auto joined = core::dispatch_command(*app, "joinRoom", json::object{{"roomId", *room}}, epoch);
  ASSERT_TRUE(joined) << joined.error();
  auto after = test::send_text(server, *bob, *room, "written after the join");
  ASSERT_TRUE(after) << after.error();
  auto events = collect(*app,
                        [&](const auto& so_far) {
                          return has_history_update(so_far, *before) && notification_for(so_far, *after) != nullptr;
                        },
                        std::chrono::seconds(30));
  // The older message did come with the join, and stayed quiet.
  EXPECT_TRUE(has_history_update(events, *before));
  EXPECT_EQ(notification_for(events, *before), nullptr);
  const json::object* item = notification_for(events, *after);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->at("body"), json::value(bob->user_id + ": written after the join"));
  ASSERT_TRUE(core::stop_sync_and_save(*app));
}

}  // namespace
}  // namespace tovan::testing
