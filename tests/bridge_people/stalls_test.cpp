// The own profile and reader lookups against a scripted server: stalls and failures that a
// real homeserver cannot be made to give.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "bridge/bridge_state.h"
#include "bridge/people/profile.h"
#include "bridge/people/receipt_profiles.h"
#include "bridge/runtime.h"
#include "matrix/client.h"
#include "tests/support/stub_server.h"
#include "temp_folder.h"
#include "tests/bridge/stub_account.h"

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tovan;
using namespace tovan::bridge;
using tovan::testing::respond_json;
using tovan::testing::stall;
using tovan::testing::StubRequest;
using tovan::testing::StubServer;
using tovan::bridge::testing::files_in;

namespace {

constexpr std::string_view kRoom = "!room:example.org";

// Each account has joined the one room the tests look up.
struct StubAccount : tovan::bridge::testing::StubAccount {
  explicit StubAccount(const StubServer& server) : tovan::bridge::testing::StubAccount(server, kRoom) {}
};

bool asks_for(const StubRequest& request, std::string_view part) {
  return request.target.find(part) != std::string::npos;
}

}  // namespace

TEST(OwnProfileStalls, SlowAvatarIsDroppedAndFailedProfileGivesNoPartialAnswer) {
  std::atomic<bool> profile_fails{false};
  StubServer server([&](const StubRequest& request) {
    if (asks_for(request, "/profile/")) {
      if (profile_fails) return respond_json(500, R"({"errcode":"M_UNKNOWN","error":"profile store down"})");
      return respond_json(200, R"({"displayname":"Me","avatar_url":"mxc://example.org/slow"})");
    }
    return stall();  // the thumbnail never comes
  });
  // The runtime outlives the client whose requests it ran.
  auto runtime = BridgeRuntime::create(2);
  ASSERT_TRUE(runtime);
  StubAccount account(server);

  auto answer = run_to_completion((*runtime)->executor(), handle_get_profile(account.client, account.avatar_cache()));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(base::write_compact(*answer),
            R"({"avatarMxcUri":"mxc://example.org/slow","avatarPath":null,"displayName":"Me"})");
  EXPECT_EQ(files_in(account.folder()), 0u);

  // A failing profile request is the answer, even with the avatar in the cache.
  ASSERT_TRUE(base::write_file_atomic(*account.avatar_cache()("mxc://example.org/slow"), std::string_view("png")));
  profile_fails = true;
  answer = run_to_completion((*runtime)->executor(), handle_get_profile(account.client, account.avatar_cache()));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "the server returned an error: [500 / M_UNKNOWN] profile store down");
}

TEST(ReaderLookupStalls, StalledOrFailedLookupsPushNothing) {
  StubServer server([&](const StubRequest& request) {
    if (asks_for(request, "slow")) return stall();
    return respond_json(404, R"({"errcode":"M_NOT_FOUND","error":"Profile was not found"})");
  });
  // The runtime outlives the client whose requests it ran.
  auto runtime = BridgeRuntime::create(2);
  ASSERT_TRUE(runtime);
  StubAccount account(server);
  BridgeState state;
  state.client = account.client;
  state.events = std::make_shared<EventQueue>();

  auto answer = handle_receipt_profiles(
      state, (*runtime)->executor(), account.avatar_cache(),
      json::object{{"roomId", kRoom}, {"requestId", "r"}, {"userIds", json::array{"@slow:example.org", "@gone:example.org"}}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(base::write_compact(*answer),
            R"([{"avatarPath":null,"displayName":"slow","presence":"unknown","userId":"@slow:example.org"},)"
            R"({"avatarPath":null,"displayName":"gone","presence":"unknown","userId":"@gone:example.org"}])");
  ASSERT_EQ(state.tasks.size(), 2u);
  // Both lookups end within their time limit without a word.
  for (int i = 0; i < 100 && !(state.tasks[0].finished() && state.tasks[1].finished()); ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(state.tasks[0].finished() && state.tasks[1].finished());
  auto events = state.events->wait_bridge_events(0, 1);
  ASSERT_TRUE(events);
  EXPECT_TRUE(events->empty());
  EXPECT_EQ(server.requests().size(), 2u);
  abort_background_tasks(state);
}

TEST(ReaderKeys, OnlyReaderKeysOfEarlierPeriodsAreForgotten) {
  std::set<std::string> keys = {
      "reader:!r:h:@a:h:profile:req:57",       // this period: stays
      "reader:!r:h:@a:h:profile:req:56",       // earlier: goes
      "reader:!r:h:@a:h:mxc://h/x:req:570",    // a period that only ends with the same digits: goes
      "avatar:!r:h:mxc://h/x",                 // another fetch's key: stays
      "keys:!r:h",                             // stays
  };
  forget_stale_reader_keys(keys, ":57");
  EXPECT_EQ(keys, (std::set<std::string>{"avatar:!r:h:mxc://h/x", "keys:!r:h", "reader:!r:h:@a:h:profile:req:57"}));
}
