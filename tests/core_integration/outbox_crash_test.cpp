// The outbox survives the end of the process at any moment of a delivery. A child process (this
// program again, running the disabled child test) signs in, or restores the account, enqueues a
// message of a text and two files and is killed with SIGKILL at one step of its delivery: after
// enqueue, during an upload, after a part's request left, after a part's answer was saved. A new
// process restores the account and retries; the second user then finds every message of every
// step in the room exactly once.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge.h"
#include "core/account.h"
#include "core/account_commands.h"
#include "core/application.h"
#include "core/attachment_staging.h"
#include "tests/core_account/keyring_store.h"
#include "tests/core_integration/hooked_bridge.h"
#include "tests/support/child_test.h"
#include "tests/support/homeserver.h"
#include "tests/support/test_folder.h"

extern char** environ;

namespace tovan::testing {
namespace {

namespace json = boost::json;

constexpr std::string_view kSteps[] = {"after-enqueue", "during-upload", "after-request", "after-answer"};

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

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

[[noreturn]] void die_now() {
  ::kill(::getpid(), SIGKILL);
  for (;;) ::pause();
}

// Runs this program's child test with the given role; answers how it ended (a wait status, -2 when
// it took too long).
int run_child(const std::map<std::string, std::string>& settings, std::chrono::seconds limit) {
  return test::run_child_test("OutboxCrashChild.DISABLED_Run", settings, limit);
}

// The child: one role per run, told through the environment.
TEST(OutboxCrashChild, DISABLED_Run) {
  const std::string role = env("TOVAN_OUTBOX_ROLE");
  ASSERT_FALSE(role.empty());
  auto running = test::running_homeserver();
  ASSERT_TRUE(running) << running.error();
  const std::string room = env("TOVAN_OUTBOX_ROOM");
  auto real = bridge::create_bridge();
  ASSERT_TRUE(real) << real.error();
  auto hooked = std::make_shared<HookedBridge>(*real);
  auto app = core::Application::create(env("TOVAN_OUTBOX_CONFIG"), std::filesystem::path(env("XDG_DATA_HOME")) / "korvane",
                                      std::make_shared<KeyringStore>(), hooked);

  if (role == "sign-in") {
    auto signed_in = core::sign_in_account(*app, running->base_url, env("TOVAN_OUTBOX_USER"),
                                           base::SecretView(env("TOVAN_OUTBOX_PASSWORD")));
    ASSERT_TRUE(signed_in) << signed_in.error();
    // The room is in the store once sync brought a greeting of the other user.
    test::TestUser bob;
    bob.user_id = env("TOVAN_OUTBOX_BOB");
    bob.access_token = env("TOVAN_OUTBOX_BOB_TOKEN");
    auto sent = test::send_text(*running, bob, room, "hello alice");
    ASSERT_TRUE(sent) << sent.error();
    const std::string greeting = *sent;
    std::vector<json::value> events;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline && !has_history_update(events, greeting)) {
      auto batch = core::next_events(*app);
      ASSERT_TRUE(batch) << batch.error();
      for (auto& event : *batch) events.push_back(std::move(event));
    }
    ASSERT_TRUE(has_history_update(events, greeting));
    ASSERT_TRUE(core::stop_sync_and_save(*app));
    return;
  }

  auto restored = core::restore_saved_account(*app);
  ASSERT_TRUE(restored) << restored.error();
  const auto epoch = restored->at("epoch").to_number<std::uint64_t>();
  auto command = [&](std::string_view name, json::value payload) {
    return core::dispatch_command(*app, name, std::move(payload), epoch);
  };

  if (role == "resume") {
    // Every unfinished entry is retried once; all must end sent.
    auto ids = (*core::current_account(*app))->vault.with([](core::AccountVault& vault) {
      std::vector<std::string> out;
      for (const auto& entry : vault.features.at("outbox").as_object()) out.emplace_back(entry.key());
      return out;
    });
    ASSERT_TRUE(ids);
    ASSERT_EQ(ids->size(), std::size(kSteps));
    for (const auto& id : *ids) {
      auto sent = command("retryOutbox", json::object{{"id", id}});
      ASSERT_TRUE(sent) << sent.error();
      EXPECT_EQ(sent->at("state"), json::value("sent"));
    }
    ASSERT_TRUE(core::stop_sync_and_save(*app));
    return;
  }

  // role "crash": the step names the moment of death.
  const std::string step = env("TOVAN_OUTBOX_STEP");
  // Large enough that an upload takes a moment on loopback.
  const std::string big(8 * 1024 * 1024, 'u');
  json::array attachments;
  for (const auto& [suffix, bytes] : {std::pair<std::string, std::string>{"-a.bin", big}, {"-b.bin", "small file"}}) {
    auto record = core::stage_pasted_attachment(*app, step + suffix, base::as_bytes(bytes), epoch);
    ASSERT_TRUE(record) << record.error();
    attachments.push_back(*record);
  }
  auto entry = command("enqueue", json::object{{"roomId", room}, {"text", "message " + step}, {"attachments", attachments}});
  ASSERT_TRUE(entry) << entry.error();
  if (step == "after-enqueue") die_now();

  hooked->on_send([&](int call, const std::function<base::Result<json::value>()>& send) -> base::Result<json::value> {
    if (step == "during-upload" && call == 2) {
      std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        die_now();
      }).detach();
      return send();
    }
    if (step == "after-request" && call == 2) {
      (void)send();
      die_now();
    }
    if (step == "after-answer" && call == 3) die_now();  // the second part's event ID is saved by now
    return send();
  });
  (void)command("retryOutbox", json::object{{"id", entry->at("id")}});
  // The killer of an upload may come after a fast delivery; it still comes.
  if (step == "during-upload") std::this_thread::sleep_for(std::chrono::seconds(10));
  ADD_FAILURE() << "the delivery ended before the step " << step;
}

TEST(OutboxCrash, EveryMessageArrivesExactlyOnceAfterAKillAtEachStep) {
  auto running = test::running_homeserver();
  ASSERT_TRUE(running) << running.error();
  const test::Homeserver server = *running;
  TestFolder folder;
  auto alice = test::register_user(server, "crash-alice");
  auto bob = test::register_user(server, "crash-bob");
  ASSERT_TRUE(alice && bob);
  auto room = test::create_room(server, *bob,
                                json::object{{"preset", "private_chat"}, {"invite", json::array{json::value(alice->user_id)}}});
  ASSERT_TRUE(room) << room.error();
  ASSERT_TRUE(test::join_room(server, *alice, *room));

  const std::map<std::string, std::string> common{{"XDG_DATA_HOME", (folder.path() / "data").string()},
                                                  {"TOVAN_OUTBOX_CONFIG", (folder.path() / "config").string()},
                                                  {"TOVAN_OUTBOX_ROOM", *room}};
  auto with = [&](std::map<std::string, std::string> extra) {
    extra.insert(common.begin(), common.end());
    return extra;
  };
  const int signed_in = run_child(with({{"TOVAN_OUTBOX_ROLE", "sign-in"},
                                        {"TOVAN_OUTBOX_USER", alice->user_id},
                                        {"TOVAN_OUTBOX_PASSWORD", alice->password},
                                        {"TOVAN_OUTBOX_BOB", bob->user_id},
                                        {"TOVAN_OUTBOX_BOB_TOKEN", bob->access_token}}),
                                  std::chrono::seconds(90));
  ASSERT_TRUE(WIFEXITED(signed_in) && WEXITSTATUS(signed_in) == 0) << "sign-in child: " << signed_in;
  for (std::string_view step : kSteps) {
    const int crashed =
        run_child(with({{"TOVAN_OUTBOX_ROLE", "crash"}, {"TOVAN_OUTBOX_STEP", std::string(step)}}), std::chrono::seconds(90));
    ASSERT_TRUE(WIFSIGNALED(crashed) && WTERMSIG(crashed) == SIGKILL) << step << ": " << crashed;
  }
  const int resumed = run_child(with({{"TOVAN_OUTBOX_ROLE", "resume"}}), std::chrono::seconds(180));
  ASSERT_TRUE(WIFEXITED(resumed) && WEXITSTATUS(resumed) == 0) << "resume child: " << resumed;

  // Bob counts Alice's messages by body.
  std::map<std::string, int> seen;
  auto page = test::client_call(server, *bob, "GET",
                                "/_matrix/client/v3/rooms/" + test::encode_path_segment(*room) +
                                    "/messages?dir=b&limit=100");
  ASSERT_TRUE(page) << page.error();
  for (const auto& event : page->at("chunk").as_array()) {
    if (event.at("type") != "m.room.message" || event.at("sender") != json::value(alice->user_id)) continue;
    ++seen[std::string(event.at("content").at("body").as_string())];
  }
  std::map<std::string, int> expected;
  for (std::string_view step : kSteps) {
    for (const std::string& body : {"message " + std::string(step), std::string(step) + "-a.bin",
                                    std::string(step) + "-b.bin"}) {
      expected[body] = 1;
    }
  }
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace tovan::testing
