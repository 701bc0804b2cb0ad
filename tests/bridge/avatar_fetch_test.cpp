// The background avatar downloads that room and timeline commands start: each
// avatar once per room until the tasks are aborted, a refresh of the room after each
// success, nothing for cached avatars. A scripted server counts the requests.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/crypto.h"
#include "bridge/avatar_fetch.h"
#include "bridge/bridge_state.h"
#include "matrix/client.h"
#include "tests/support/stub_server.h"
#include "temp_folder.h"
#include "tests/bridge/stub_account.h"

namespace json = boost::json;
using namespace std::chrono_literals;
using namespace tovan;
using namespace tovan::bridge;
using tovan::testing::respond;
using tovan::testing::respond_json;
using tovan::testing::StubRequest;
using tovan::testing::StubServer;

namespace {

TEST(AvatarFetch, EachAvatarOncePerRoomUntilTheTasksAreAborted) {
  std::atomic<int> thumbnails{0}, failing{0};
  StubServer server([&](const StubRequest& request) {
    if (request.target.find("/thumbnail/") == std::string::npos)
      return respond_json(404, R"({"errcode":"M_UNRECOGNIZED","error":"no"})");
    ++thumbnails;
    if (request.target.find("/fails") != std::string::npos) {
      ++failing;
      return respond_json(404, R"({"errcode":"M_NOT_FOUND","error":"gone"})");
    }
    return respond(200, "image/png", "picture bytes");
  });
  tovan::bridge::testing::StubAccount account(server);
  ASSERT_TRUE(account.client);
  ASSERT_FALSE(HasFailure()) << "the stub account did not sign in";
  const std::filesystem::path avatars = account.folder();
  AvatarCachePath cache = account.avatar_cache();

  BridgeState state;
  auto runtime = BridgeRuntime::create(2);
  ASSERT_TRUE(runtime) << runtime.error();
  state.runtime = std::move(*runtime);
  state.client = account.client;
  state.events = std::make_shared<EventQueue>();
  auto executor = state.runtime->executor();
  auto wait_for = [](const std::atomic<int>& counter, int value) {
    for (int i = 0; i < 100 && counter.load() < value; ++i) std::this_thread::sleep_for(50ms);
    return counter.load();
  };

  // Nothing to fetch: no task.
  schedule_avatar_fetch(state, executor, cache, "!a:h", false, {});
  EXPECT_TRUE(state.tasks.empty());

  // A cached avatar is never fetched; one listed twice is fetched once, then the room is refreshed.
  std::filesystem::create_directories(avatars);
  std::ofstream(*cache("mxc://h/cached")) << "cached";
  schedule_avatar_fetch(state, executor, cache, "!a:h", false, {"mxc://h/one", "mxc://h/one", "mxc://h/cached"});
  ASSERT_EQ(state.tasks.size(), 1u);
  std::vector<json::value> events;
  for (int i = 0; i < 100 && events.empty(); ++i) {
    auto batch = state.events->wait_bridge_events(0, 50'000'000);
    ASSERT_TRUE(batch);
    events = *batch;
  }
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(json::serialize(events[0]),
            R"({"kind":"syncDelta","timelineRoomIds":["!a:h"],"roomSummaryRoomIds":["!a:h"],"membershipRoomIds":[]})");
  EXPECT_EQ(thumbnails.load(), 1);
  EXPECT_TRUE(std::filesystem::exists(*cache("mxc://h/one")));

  // A failed download is not retried for the same room, but is for another room.
  schedule_avatar_fetch(state, executor, cache, "!a:h", false, {"mxc://h/fails"});
  EXPECT_EQ(wait_for(failing, 1), 1);
  const std::size_t tasks_before = state.tasks.size();
  schedule_avatar_fetch(state, executor, cache, "!a:h", false, {"mxc://h/fails"});
  EXPECT_EQ(state.tasks.size(), tasks_before);  // nothing started
  schedule_avatar_fetch(state, executor, cache, "!b:h", false, {"mxc://h/fails"});
  EXPECT_EQ(wait_for(failing, 2), 2);

  // Aborting the tasks forgets what was asked: the same room tries again.
  abort_background_tasks(state);
  EXPECT_TRUE(state.tasks.empty());
  schedule_avatar_fetch(state, executor, cache, "!a:h", false, {"mxc://h/fails"});
  EXPECT_EQ(wait_for(failing, 3), 3);
  // A failure pushes nothing.
  auto rest = state.events->wait_bridge_events(0, 0);
  ASSERT_TRUE(rest);
  EXPECT_TRUE(rest->empty());
  abort_background_tasks(state);
}

}  // namespace
