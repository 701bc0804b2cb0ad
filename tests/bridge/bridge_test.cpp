// The bridge object without a homeserver: command routing and the entry's
// payload flags, the bounded "stopSync", signed-out answers and creation's
// housekeeping. A scripted stub stands in for a slow server where one is needed.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/json.h"
#include "bridge/accounts/data_folders.h"
#include "bridge/bridge.h"
#include "tests/support/stub_server.h"
#include "temp_folder.h"

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tovan;
using namespace tovan::bridge;
using tovan::testing::StubAction;
using tovan::testing::StubRequest;
using tovan::testing::StubServer;
using tovan::matrix::testing::TempFolder;

namespace {

// Each test gets its own data folder through the environment.
class BridgeObject : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", data.path.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", cache.path.c_str(), 1);
    ::setenv("TOVANCHAT_ALLOW_INSECURE_LOCAL_HOMESERVER", "1", 1);
  }
  std::shared_ptr<MatrixBridge> make() {
    auto bridge = create_bridge();
    EXPECT_TRUE(bridge) << (bridge ? "" : bridge.error());
    return bridge ? *bridge : nullptr;
  }
  TempFolder data;
  TempFolder cache;
};

std::string outcome(const base::Result<json::value>& r) { return r ? base::write_compact(*r) : "error: " + r.error(); }

}  // namespace

TEST_F(BridgeObject, RoutesByExactNameAndRefusesWhatHasNoHandler) {
  auto bridge = make();
  struct Case { std::string_view name; std::string_view payload; std::string_view expected; };
  for (auto [name, payload, expected] : std::initializer_list<Case>{
           {"stopSync", "null", "{}"},
           {"startSync", "null", "error: Sign in before using the Matrix bridge."},
           {"resetSession", "null", "null"},
           // A name the command table lacks needs an account before the name is looked at.
           {"Login", "null", "error: Sign in before using the Matrix bridge."},
           {"Rooms", "null", "error: Sign in before using the Matrix bridge."},
           // The room, timeline and reaction commands read their payload before anything else.
           {"rooms", "null", "error: Sign in before using the Matrix bridge."},
           {"roomSummaries", "{}", "error: missing field `roomIds`"},
           {"roomSummaries", R"({"roomIds":["!r:h"]})", "error: Sign in before using the Matrix bridge."},
           {"roomInfo", "{}", "error: missing field `roomId`"},
           {"members", R"({"roomId":5})", "error: invalid type: integer `5`, expected a string"},
           {"members", R"({"roomId":"!r:h"})", "error: Sign in before using the Matrix bridge."},
           {"timeline", "null", "error: invalid type: null, expected struct TimelinePayload"},
           {"timeline", R"({"roomId":"!r:h","limit":-1})", "error: invalid value: integer `-1`, expected u64"},
           {"timelinePage", "null", "error: missing field `roomId`"},
           {"timelinePage", R"(["!r:h",4,null,null,false])", "error: invalid type: sequence, expected struct TimelinePayload"},
           {"timelinePage", R"({"roomId":"!r:h","limit":4,"paged":"no"})", "error: Sign in before using the Matrix bridge."},
           {"redactEvent", R"(["!r:h"])", "error: invalid length 1, expected struct EventActionPayload with 2 elements"},
           {"redactEvent", R"({"roomId":"!r:h","eventId":"$e"})", "error: Sign in before using the Matrix bridge."},
           {"sendReaction", R"({"eventId":"$e","roomId":"!r:h"})", "error: missing field `emoji`"},
           {"removeReaction", R"({"emoji":"x","eventId":"$e","roomId":"!r:h"})", "error: Sign in before removing a reaction."},
           {"typing", "{}", "error: Sign in before using the Matrix bridge."},
           {"joinRoom", "{}", "error: Sign in before using the Matrix bridge."},
           {"metadataPage", "{}", "error: Sign in before using the Matrix bridge."},
           // The account before the room ID: an alias is refused only when signed in.
           {"spaceHierarchy", R"({"roomId":"#space:h"})", "error: Sign in before using the Matrix bridge."},
           // "markRead" is the bridge's own: its payload is read before the account is looked for.
           {"markRead", R"({"roomId":"!r:h"})", "error: missing field `eventId`"},
           {"markRead", R"({"roomId":"!r:h","eventId":"$e"})", "error: Sign in before using the Matrix bridge."},
           {"restoreSession", "null", "error: missing field `homeserver`"},
           {"restoreSession", "[1]", "error: invalid type: sequence, expected struct RestoreSessionPayload"},
           {"login", "\"x\"", "error: invalid type: string \"x\", expected struct LoginPayload"},
           {"login",
            R"({"homeserver":"https://h.example","userId":"@u:h","password":"  ","deviceName":"","storePassphrase":"p"})",
            "error: Homeserver, user id, and password are required."},
           {"login",
            R"({"homeserver":"https://h.example","userId":"@u:h","password":"pw","deviceName":"","storePassphrase":" \t"})",
            "error: Homeserver, user id, and password are required."},
           {"login",
            R"({"homeserver":"http://matrix.example","userId":"@u:h","password":"pw","deviceName":"","storePassphrase":"p"})",
            "error: Homeserver connections require HTTPS."},
           {"restoreSession",
            R"({"homeserver":"https://h.example","userId":"@u:h","deviceId":"D","accessToken":"t","storePassphrase":"   "})",
            "error: Homeserver, user id, device id, and access token are required."},
           {"restoreSession",
            R"({"homeserver":"https://h.example","userId":" @u:h","deviceId":"D","accessToken":"t","storePassphrase":"p","strictRestore":false})",
            "error: The saved Matrix store was not found. No new store was created; restore the original account databases before retrying."},
           {"downloadMedia", "{}", "error: missing field `body`"},
           {"downloadMedia", R"({"body":"a","mxcUri":"mxc://h/m","contentType":"image/png"})",
            "error: Sign in before using the Matrix bridge."},
           {"replyPreview", "{}", "error: Sign in before using the Matrix bridge."}}) {
    auto value = base::parse_json(payload);
    ASSERT_TRUE(value);
    EXPECT_EQ(outcome(bridge->command(name, *value)), expected) << name << " " << payload;
  }
  auto sent = bridge->send_durable(json::object{{"roomId", "!r"}}, std::nullopt);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "Sign in before using the Matrix bridge.");
  // Nothing of that was written to disk but the bridge lock.
  EXPECT_FALSE(fs::exists(data.path / "korvane" / "accounts"));
}

TEST_F(BridgeObject, StopSyncGivesUpBehindALongAccountOperation) {
  // A login whose server takes 3.5 s to answer holds the state lock meanwhile.
  StubServer server([](const StubRequest&) -> StubAction {
    std::this_thread::sleep_for(3500ms);
    return tovan::testing::respond_json(403, R"({"errcode":"M_FORBIDDEN","error":"Invalid password"})");
  });
  auto bridge = make();
  json::object payload{{"homeserver", server.url()}, {"userId", "bob"}, {"password", "wrong"},
                       {"deviceName", "Tovan Chat"}, {"storePassphrase", "p"}};
  auto login = std::async(std::launch::async, [&] { return bridge->command("login", payload); });
  std::this_thread::sleep_for(300ms);
  auto start = std::chrono::steady_clock::now();
  auto stop = bridge->command("stopSync", nullptr);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error(),
            "An account operation is still running. Wait for it to finish, then retry Quit or Disconnect. Your account "
            "data is preserved.");
  EXPECT_GE(waited, 1900ms);
  EXPECT_LT(waited, 3000ms);
  // The login completes normally with the server's refusal; nothing was created.
  auto finished = login.get();
  ASSERT_FALSE(finished);
  EXPECT_NE(finished.error().find("M_FORBIDDEN"), std::string::npos) << finished.error();
  EXPECT_FALSE(fs::exists(data.path / "korvane" / "accounts"));
  // With the lock free, "stopSync" is answered at once.
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(bridge->command("stopSync", nullptr)), "{}");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
}

TEST_F(BridgeObject, CreationRunsTheHousekeepingOnlyUnderTheBridgeLock) {
  const fs::path temp = data.path / "korvane" / "temp";
  // Where an earlier layout kept the cache, in the cache home: it goes whole, with the same lock.
  const fs::path old_cache = cache.path / "korvane" / "cache";
  const fs::path old_temp = cache.path / "korvane" / "temp";
  fs::create_directories(temp / "media-4242");
  std::ofstream(temp / "media-4242" / "x.png") << "x";
  fs::create_directories(old_cache / "media");
  std::ofstream(old_cache / "media" / "fresh.png") << "x";
  // Links go as links: what they point at stays.
  const fs::path outside = data.path / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "kept.txt") << "kept";
  fs::create_symlink(outside, old_cache / "media" / "link");
  fs::create_symlink(outside, old_temp);
  {
    auto first = make();
    EXPECT_FALSE(fs::exists(temp / "media-4242"));
    EXPECT_FALSE(fs::exists(old_cache));
    EXPECT_FALSE(fs::exists(fs::symlink_status(old_temp)));
    EXPECT_FALSE(fs::exists(cache.path / "korvane")) << "the emptied folder stays";
    EXPECT_TRUE(fs::exists(outside / "kept.txt"));
    EXPECT_TRUE(fs::exists(data.path / "korvane" / "bridge.lock"));
    // A second bridge while the first holds the lock leaves the temporary media alone.
    fs::create_directories(temp / "media-4343");
    fs::create_directories(old_cache);
    auto second = make();
    EXPECT_TRUE(fs::exists(temp / "media-4343"));
    EXPECT_TRUE(fs::exists(old_cache));
  }
  auto third = make();
  EXPECT_FALSE(fs::exists(temp / "media-4343"));
  EXPECT_FALSE(fs::exists(old_cache));
}

TEST_F(BridgeObject, TeardownRemovesThisProcesssDecryptedMediaOnlyWhenItOwnsTheFolder) {
  const fs::path own = process_media_folders(data.path).temporary;
  const fs::path plain = process_media_folders(data.path).cache;
  {
    auto owner = make();
    fs::create_directories(own);
    fs::create_directories(plain);
    std::ofstream(own / "secret.png") << "decrypted";
    std::ofstream(plain / "kept.png") << "plain";
    {
      // A bridge that could not take the folder's lock leaves the owner's media alone.
      auto other = make();
    }
    EXPECT_TRUE(fs::exists(own / "secret.png"));
  }
  EXPECT_FALSE(fs::exists(own));
  EXPECT_TRUE(fs::exists(plain / "kept.png"));
}

TEST_F(BridgeObject, WaitEventsWorksWithoutTheStateLock) {
  auto bridge = make();
  auto start = std::chrono::steady_clock::now();
  auto events = bridge->wait_events(0, 200'000'000);
  ASSERT_TRUE(events);
  EXPECT_TRUE(events->empty());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms);
}
