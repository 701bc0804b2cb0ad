// The media cache's names and sources, and the download limit at its exact edge (a scripted
// server: the test homeserver refuses uploads of that size).

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <filesystem>

#include "bridge/sending/joined_room.h"
#include "bridge/sending/media_download.h"
#include "bridge/sending/media_transfer_limiter.h"
#include "matrix/client.h"
#include "run_async.h"
#include "tests/support/stub_server.h"
#include "temp_folder.h"

namespace tovan::bridge {
namespace {

namespace json = boost::json;
using matrix::testing::run_async;
using matrix::testing::TempFolder;

constexpr std::string_view kUri = "mxc://example.org/abc";

// A lookup tests whether the computed path exists on disk, so the same arguments give no value
// before the path is created and the path itself afterwards.
TEST(MediaCachePath, CachedPathIsFoundOnlyOnceSomethingIsThere) {
  TempFolder data;
  const MediaFolders folders = media_folders(data.path, 5);
  EXPECT_FALSE(cached_media_path_string(folders, kUri, "a.png", "image/png", false));
  const auto path = media_cache_path(folders, kUri, "a.png", "image/png", false);
  std::filesystem::create_directories(path);  // a folder counts as present
  EXPECT_EQ(cached_media_path_string(folders, kUri, "a.png", "image/png", false), path.string());
  // With only the last argument changed the lookup must miss, so that flag has to be part of the
  // path; otherwise the folder made above would be found here too.
  EXPECT_FALSE(cached_media_path_string(folders, kUri, "a.png", "image/png", true));
}

// An mxc url wins even when a file object is present. An https url is passed over: with a file
// beside it the result is the file's own url, marked encrypted, and alone it gives nothing. A file
// that is a plain string, or content that is no object, also gives nothing.
TEST(MediaSource, UrlFirstThenAnEncryptedFile) {
  const json::value file = json::parse(R"({"v":"v2","url":"mxc://example.org/enc","iv":"AAAAAAAAAAAAAAAAAAAAAA",
      "hashes":{"sha256":"47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU"},
      "key":{"alg":"A256CTR","ext":true,"k":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","key_ops":["encrypt","decrypt"],"kty":"oct"}})");
  struct Case {
    json::value content;
    std::string outcome;
  };
  for (const auto& c : std::vector<Case>{
           {json::object{{"url", "mxc://example.org/abc"}}, "plain mxc://example.org/abc"},
           {json::object{{"url", "mxc://example.org/abc"}, {"file", file}}, "plain mxc://example.org/abc"},
           {json::object{{"file", file}}, "encrypted mxc://example.org/enc"},
           {json::object{{"url", "https://example.org/x"}, {"file", file}}, "encrypted mxc://example.org/enc"},
           {json::object{{"url", "https://example.org/x"}}, "none"},
           {json::object{{"file", "mxc://example.org/abc"}}, "none"},
           {json::object{{"body", "x"}}, "none"},
           {json::value("text"), "none"},
       }) {
    auto media = media_source_from_content(c.content);
    // The inner parentheses are needed: + binds tighter than ?:, so without them the URI would be
    // joined to "plain " only.
    EXPECT_EQ(media ? (media->encrypted ? "encrypted " : "plain ") + media->mxc_uri : "none", c.outcome)
        << json::serialize(c.content);
  }
}

TEST(MediaDownloadLimit, ExactlyTheLimitIsStoredAndOneByteMoreIsNot) {
  // The handler holds this string by reference, so it is declared before the server and outlives
  // it.
  std::string body(kLargestDownload, 'm');
  tovan::testing::StubServer server([&](const tovan::testing::StubRequest& request) {
    if (request.target.find("/abc") != std::string::npos) return tovan::testing::respond(200, "image/png", body);
    // Announces one byte too many: refused from the header, before the body.
    return tovan::testing::drop_mid_body("x", kLargestDownload + 1);
  });
  auto client = matrix::Client::create(server.url());
  ASSERT_TRUE(client) << client.error();
  ASSERT_TRUE((*client)->restore_session(matrix::Session{"@u:example.org", "DEVICE", base::Secret::from_text("token"), std::nullopt}));
  TempFolder data;
  const MediaFolders folders = media_folders(data.path, 3);
  auto stored = run_async(download_media_to_cache(*client, folders, "a.png", "mxc://example.org/abc", "image/png", std::nullopt));
  ASSERT_TRUE(stored && stored->is_string()) << (stored ? json::serialize(*stored) : stored.error());
  EXPECT_EQ(std::filesystem::file_size(std::string(stored->as_string())), kLargestDownload);
  // Frees the large buffer before the second download. The handler reads it only for targets
  // containing "/abc", and the next request asks for "/big".
  body.clear();
  body.shrink_to_fit();
  auto refused = run_async(download_media_to_cache(*client, folders, "b.png", "mxc://example.org/big", "image/png", std::nullopt));
  ASSERT_TRUE(refused);
  // Going over the limit is not an error: the call succeeds with a JSON null, where a stored file
  // gives its path as a string.
  EXPECT_TRUE(refused->is_null());
  // Only the stored file is in the folder: no partial file of the refused one.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folders.cache)) ++entries;
  EXPECT_EQ(entries, 1u);
}

// The counts rest on four permits. Downloads 0 to 3 take them at once; at about 400 ms download 0
// times out and download 4 moves up, which the check at about 650 ms sees. The rest end at about
// 1500 ms.
TEST(MediaDownloadLimit, FifthDownloadWaitsForAPermit) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  tovan::testing::StubServer server([](const tovan::testing::StubRequest&) { return tovan::testing::stall(); });
  auto client = matrix::Client::create(server.url());
  ASSERT_TRUE(client) << client.error();
  ASSERT_TRUE((*client)->restore_session(matrix::Session{"@u:example.org", "DEVICE", base::Secret::from_text("token"), std::nullopt}));
  TempFolder data;
  const MediaFolders folders = media_folders(data.path, 9);
  FairSemaphore limiter(kMediaTransferPermits);
  asio::io_context io;
  // Five downloads from a server that never answers, each under a time limit; the first gives up early.
  for (int i = 0; i < 5; ++i) {
    const auto limit = std::chrono::milliseconds(i == 0 ? 400 : 1500);
    // The lambda is handed over uncalled so that co_spawn keeps it, and its copies of i and limit,
    // alive while the coroutine runs.
    asio::co_spawn(
        io,
        [&, i, limit]() -> asio::awaitable<void> {
          auto download = [&]() -> asio::awaitable<void> {
            // The permit is a local of this coroutine, so it is given back however the download
            // ends, cancellation included.
            auto permit = co_await limiter.acquire();
            if (!permit) co_return;
            (void)co_await download_media_to_cache(*client, folders, "a.png", "mxc://example.org/m" + std::to_string(i),
                                                   "image/png", std::nullopt);
          };
          // The timer starts before the permit is asked for, so time spent queueing counts against
          // the limit. When it fires first, the || operator cancels the download and waits for it
          // to unwind.
          asio::steady_timer timer(io, limit);
          (void)co_await (download() || timer.async_wait(asio::use_awaitable));
        },
        asio::detached);
  }
  io.run_for(std::chrono::milliseconds(250));
  EXPECT_EQ(server.requests().size(), 4u);  // the fifth waits before it even looks at the cache
  io.run_for(std::chrono::milliseconds(400));
  EXPECT_EQ(server.requests().size(), 5u);  // the first gave up: its permit went to the fifth
  // Runs until the remaining four have timed out. No restart is needed, since run_for returned on
  // its time limit with work still pending.
  io.run();
  // Abandoned downloads must leak no permit, or later transfers would wait for ever.
  EXPECT_EQ(limiter.available(), kMediaTransferPermits);
}

TEST(JoinedRoom, RuleAndTimeText) {
  // Both arguments are bad here; the missing client is reported before the empty room id.
  EXPECT_EQ(joined_room(nullptr, "").error(), "Sign in before using the Matrix bridge.");
  EXPECT_EQ(check_room_id("").error(), "leading sigil is incorrect or missing");
  EXPECT_EQ(check_room_id(" !a:b").error(), "leading sigil is incorrect or missing");
  EXPECT_EQ(check_room_id("#a:b").error(), "leading sigil is incorrect or missing");
  // The explicit length keeps the embedded NUL; built from the bare literal, the string would end
  // at "!a".
  EXPECT_EQ(check_room_id(std::string("!a\0b", 4)).error(), "identifier contains invalid characters");
  // The sigil alone passes: neither a name nor a server part is required.
  EXPECT_TRUE(check_room_id("!"));
  const std::string now = unix_nanos_string();
  // Nanoseconds since 1970 take 19 digits (1700000000 s gives 1700000000000000000), while
  // microseconds would take only 16.
  EXPECT_GE(now.size(), 19u);
  EXPECT_EQ(now.find_first_not_of("0123456789"), std::string::npos);
}

}  // namespace
}  // namespace tovan::bridge
