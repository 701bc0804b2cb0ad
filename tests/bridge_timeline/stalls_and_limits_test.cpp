// Avatar downloads and reply previews against a scripted server: oversized, empty and
// stalled answers that a real homeserver cannot be made to give.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <optional>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/crypto.h"
#include "bridge/rooms/avatars.h"
#include "bridge/timeline/timeline_commands.h"
#include "matrix/client.h"
#include "run_async.h"
#include "tests/support/stub_server.h"
#include "temp_folder.h"
#include "tests/bridge/stub_account.h"

namespace asio = boost::asio;
namespace json = boost::json;
using namespace tovan;
using namespace tovan::bridge;
using tovan::testing::respond;
using tovan::testing::respond_json;
using matrix::testing::run_async;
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

}  // namespace

TEST(AvatarDownload, StoresOnlyWholeNonEmptyAnswersUnderTheCap) {
  struct Case {
    const char* what;
    std::string body;
    bool stored;
  };
  // The large body is one byte over the cap, the smallest size that must be refused. An empty body
  // is refused although the status is 200.
  for (const auto& c : std::initializer_list<Case>{
           {"a small picture", "picture bytes", true},
           {"an empty answer", "", false},
           {"a picture past the cap", std::string(kAvatarByteCap + 1, 'x'), false},
       }) {
    // The handler refers to the row's body by reference, which works because the server is
    // destroyed at the end of each round, before the row goes away.
    StubServer server([&](const StubRequest&) { return respond(200, "image/png", c.body); });
    StubAccount account(server);
    const std::string uri = "mxc://example.org/pic";
    auto path = run_async(download_avatar(*account.client, account.avatar_cache(), uri, 40, 40));
    EXPECT_EQ(path.has_value(), c.stored) << c.what;
    // The cache works out the target path from the uri alone, so the path can be asked for even
    // when nothing was stored.
    const std::filesystem::path target = *account.avatar_cache()(uri);
    EXPECT_EQ(std::filesystem::exists(target), c.stored) << c.what;
    EXPECT_EQ(files_in(target.parent_path()), c.stored ? 1u : 0u) << c.what;  // no temporary file left
    if (c.stored) {
      EXPECT_EQ(*path, target.string());
      // Binary mode keeps the bytes unchanged on platforms that translate line ends in text mode.
      std::ifstream in(target, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.body);
      // This must stop the test on failure, since the next check indexes the first request.
      ASSERT_EQ(server.requests().size(), 1u);
      // The server name and media id of the uri become the last two path segments, and the two 40s
      // passed in become width and height.
      EXPECT_EQ(server.requests()[0].target,
                "/_matrix/client/v1/media/thumbnail/example.org/pic?width=40&height=40&method=scale&animated=false");
    }
  }
}

TEST(AvatarDownload, CachedFileInvalidUriAndOversizedRequestMakeNoRequest) {
  StubServer server([](const StubRequest&) { return respond(200, "image/png", "fresh"); });
  StubAccount account(server);
  // The rows cover a wrong scheme, a missing media id, and ids containing a dot, a space or a
  // further slash.
  for (std::string_view bad : {"https://example.org/a", "mxc://example.org", "mxc://example.org/a.b",
                               "mxc://example.org/a b", "mxc://example.org/a/b"}) {
    EXPECT_FALSE(run_async(download_avatar(*account.client, account.avatar_cache(), std::string(bad), 40, 40))) << bad;
  }
  // Refusal comes before any work on disk: not even the avatars folder may have been created.
  EXPECT_FALSE(std::filesystem::exists(account.cache.path / "avatars"));
  EXPECT_TRUE(server.requests().empty());

  const std::string uri = "mxc://example.org/present";
  const std::filesystem::path target = *account.avatar_cache()(uri);
  // The refused calls above created no folder, so the test has to make it before placing the file.
  std::filesystem::create_directories(target.parent_path());
  { std::ofstream(target).flush(); }  // an empty file already in place
  // Being present is enough for a hit. The empty file is returned as it is and not replaced by the
  // "fresh" bytes the server would send.
  EXPECT_EQ(run_async(download_avatar(*account.client, account.avatar_cache(), uri, 64, 64)), target.string());
  EXPECT_EQ(cached_avatar_path(account.avatar_cache(), uri), target.string());
  EXPECT_FALSE(cached_avatar_path(account.avatar_cache(), "mxc://example.org/absent"));
  // This uri is well formed and not cached, so the width of 2^53 is the only reason for the
  // refusal.
  EXPECT_FALSE(run_async(download_avatar(*account.client, account.avatar_cache(), "mxc://example.org/big",
                                         std::uint64_t{1} << 53, 40)));
  EXPECT_TRUE(server.requests().empty());
}

TEST(AvatarDownload, TwoFetchesOfOneKeyLeaveOneWholeFile) {
  const std::string body(256 * 1024, 'p');
  StubServer server([&](const StubRequest&) { return respond(200, "image/png", body); });
  StubAccount account(server);
  const std::string uri = "mxc://example.org/twice";
  std::vector<std::thread> threads;
  // Both threads may increment this at the same time, so it has to be atomic.
  std::atomic<int> stored{0};
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      // Each with its own media cache miss: the library's cache is filled by whichever ends first.
      if (run_async(download_avatar(*account.client, account.avatar_cache(), uri, 40, 40))) ++stored;
    });
  }
  // The threads use the account, uri and counter by reference, so they must end before the results
  // are read and those objects are destroyed.
  for (auto& thread : threads) thread.join();
  // The call that finishes second must succeed as well, although the target file may already exist
  // by then.
  EXPECT_EQ(stored.load(), 2);
  const std::filesystem::path target = *account.avatar_cache()(uri);
  // The full size rules out a truncated file or two bodies written one after the other, and the
  // count below rules out a leftover temporary file.
  EXPECT_EQ(std::filesystem::file_size(target), body.size());
  EXPECT_EQ(files_in(target.parent_path()), 1u);
}

TEST(ReplyPreviewLimits, StalledServerOrBusyLimiterEndsInTimeWithThePermitBack) {
  StubServer server([](const StubRequest&) { return stall(); });
  StubAccount account(server);
  ReplyPreviewContext context;
  context.client = account.client;
  const json::value payload = json::object{{"roomId", kRoom}, {"eventId", "$event"}};

  // With a single permit, a preview that failed to give it back would show at once as 0 available.
  FairSemaphore limiter(1);
  auto started = std::chrono::steady_clock::now();
  auto stalled = run_async(reply_preview_within_limit(limiter, context, payload));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error(), "the request timed out");  // the request's own 3 s, inside the 4 s
  // The bound lies 100 ms below the 3 s timeout to allow for timer inaccuracy.
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_EQ(limiter.available(), 1u);

  // One second is shorter than the request's own 3 s, so the outer limit ends the call first and
  // its message is the one returned. The permit must come back on this path too.
  auto shorter = run_async(reply_preview_within_limit(limiter, context, payload, std::chrono::seconds(1)));
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error(), "Reply preview timed out; try again");
  EXPECT_EQ(limiter.available(), 1u);

  // With every permit taken the preview waits, and then times out before reading its payload.
  auto held = run_async(limiter.acquire());
  ASSERT_TRUE(held);
  started = std::chrono::steady_clock::now();
  // The payload is a string, not an object, so reading it before waiting for the permit would be
  // expected to end in some other error than the timeout.
  auto waited = run_async(reply_preview_within_limit(limiter, context, json::value("no payload")));
  took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), "Reply preview timed out; try again");
  // No limit is passed here, so the default of 4 s applies, again with 100 ms of slack.
  EXPECT_GE(took, std::chrono::milliseconds(3900));
  // A waiter that timed out never had a permit, so it must not give one back; the count stays 0
  // while the test holds it.
  EXPECT_EQ(limiter.available(), 0u);
  { auto released = std::move(*held); }
  // Destroying the moved permit at the end of its scope returns it. The count of 1 also shows that
  // the abandoned waiter is no longer queued to take it.
  EXPECT_EQ(limiter.available(), 1u);
}

TEST(ReplyPreviewLimits, AnswerForAnotherEventOrRoomIsRefused) {
  struct Case {
    std::string answer;
    std::string outcome;
  };
  // The event id must match the one asked for, and so must the room id if the answer has one. The
  // last row leaves the room id out and is accepted.
  for (const auto& c : std::initializer_list<Case>{
           {R"({"event_id":"$other","room_id":"!room:example.org","type":"m.room.message","content":{"body":"x"}})",
            "The server returned a different message"},
           {R"({"event_id":"$event","room_id":"!else:example.org","type":"m.room.message","content":{"body":"x"}})",
            "The server returned a different message"},
           {R"({"event_id":"$event","type":"m.room.message","sender":"@you:example.org","content":{"body":"x"}})",
            "x"},
       }) {
    StubServer server([&](const StubRequest&) { return respond_json(200, c.answer); });
    StubAccount account(server);
    ReplyPreviewContext context;
    context.client = account.client;
    auto result = run_async(handle_reply_preview(context, json::object{{"roomId", kRoom}, {"eventId", "$event"}}));
    // Success and failure share one column: the preview's body if there is a result, otherwise the
    // error text.
    EXPECT_EQ(result ? std::string(result->at("content").at("body").as_string()) : result.error(), c.outcome);
    if (result) {
      // The answer carries no display name, so the name comes from the sender id:
      // "@you:example.org" gives "you". It has no timestamp either, which is reported as null and
      // not as 0.
      EXPECT_EQ(result->at("senderDisplayName"), "you");
      EXPECT_EQ(result->at("timestampUnixMs"), nullptr);
    }
  }
}
