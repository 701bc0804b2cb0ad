/*
 * Checks how remote pictures, GIFs and videos become files in a cache folder, and which addresses
 * may be played embedded. Each download test scripts the answers of a StubNetwork, hands its
 * network and a fresh TestFolder to prepare_gif_media_on or fetch_preview_media_on, then compares
 * the returned path or error text. Files left on disk and the number of requests show whether an
 * answer came from the cache or the stub. The playback test needs neither network nor folder and
 * passes addresses and JSON preferences straight to is_playback_host_allowed.
 */
#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <png.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "core/images.h"
#include "core/preview_media.h"
#include "tests/previews/stub_network.h"
#include "tests/support/test_pictures.h"

namespace tovan::core {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::StubNetwork;
using testing::StubRequest;

using testing::kPublic;

// The callback ignores the row number, so the rows are all alike: a ramp of byte values that wraps
// to 0 after 255.
std::string jpeg(std::uint32_t width, std::uint32_t height) {
  return testing::encode_jpeg(width, height, 80, std::nullopt, [&](std::uint32_t, std::uint8_t* row) {
    for (std::uint32_t x = 0; x < width * 3; ++x) row[x] = static_cast<std::uint8_t>(x);
  });
}

std::string png_of(std::uint32_t width, std::uint32_t height) {
  Image image;
  image.width = width;
  image.height = height;
  image.channels = 3;
  // Widening width first keeps the product in std::size_t; 2001 x 2000 x 3 needs 12,006,000 bytes.
  image.pixels.assign(std::size_t{width} * height * 3, 90);
  return *encode_png(image);
}

// A PNG whose header declares this size while the file holds almost nothing.
std::string png_header_only(std::uint32_t width, std::uint32_t height) {
  std::string png = png_of(1, 1);
  // Writes v big-endian, as PNG stores its integers: 4096 becomes the bytes 00 00 10 00.
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  // The 8-byte signature and the 4-byte length and 4-byte type of the first chunk come before the
  // width, so it starts at 16 and the height at 20.
  put(16, width);
  put(20, height);
  return png;
}

// A few dozen bytes of GIF whose screen and only frame claim 4096 x 4096 pixels.
std::string gif_bomb() {
  std::string gif = "GIF89a";
  // GIF sizes are little-endian, so 0x00, 0x10 reads as 0x1000, which is 4096. The array holds
  // zero bytes, so it must be appended with its explicit size; as a C string it would end at the
  // first byte.
  const char screen[] = {0x00, 0x10, 0x00, 0x10, 0x00, 0x00, 0x00};
  gif.append(screen, sizeof screen);
  const char frame[] = {',', 0, 0, 0, 0, 0x00, 0x10, 0x00, 0x10, 0x00, 0x02, 0x02, 0x4C, 0x01, 0x00, ';'};
  gif.append(frame, sizeof frame);
  return gif;
}

std::string size_of_png(const fs::path& path) {
  auto size = read_image_size(testing::read_bytes(path));
  // Returning the error text in place of a size lets a failed read show its reason in the caller's
  // string comparison.
  if (!size) return size.error();
  return std::to_string(size->width) + "x" + std::to_string(size->height);
}

std::string stem(const std::string& url) {
  // Cache files are named by the hex SHA-256 of the complete address text, so a change of case or
  // of query gives another file.
  const auto digest = base::sha256(url);
  return base::hex_encode(base::ByteView(digest.data(), digest.size()));
}

TEST(PreviewStill, PicturesBecomeFittedPngsWithinTheLimits) {
  // The area limit is inclusive: 2000 x 2000 is exactly 4,000,000 pixels and passes, while 2001 x
  // 2000 is 4,002,000 and fails. The 4097 x 10 picture has only 40,970 pixels, so its refusal
  // cannot come from the area.
  std::map<std::string, testing::StubAction> pictures{
      {"/small.png", testing::respond(200, "image/png", png_of(100, 50))},
      {"/square.jpg", testing::respond(200, "application/octet-stream", jpeg(480, 480))},
      {"/exact.png", testing::respond(200, "image/png", png_of(2000, 2000))},
      {"/over.png", testing::respond(200, "image/png", png_of(2001, 2000))},
      {"/declares-4096.png", testing::respond(200, "image/png", png_header_only(4096, 4096))},
      {"/wide.png", testing::respond(200, "image/png", png_header_only(4097, 10))},
      {"/text", testing::respond(200, "image/png", "not a picture at all")},
      {"/bomb.gif", testing::respond(200, "image/gif", gif_bomb())},
      {"/missing", testing::respond(404, "text/plain", "")},
  };
  // The script holds pictures by reference, so the map must be declared before net and outlive it.
  // A target missing from the map makes at() throw.
  StubNetwork net({{"img.example", kPublic}}, [&](const StubRequest& r) { return pictures.at(r.target); });
  testing::TestFolder cache;
  struct Case {
    std::string path, expected;
  };
  // The expected sizes match a fit into 240 x 180 that keeps proportions and also enlarges: 100 x
  // 50 grows by 2.4 to 240 x 120, and 480 x 480 shrinks by 0.375 to 180 x 180.
  for (const auto& [path, expected] : std::vector<Case>{
           {"/small.png", "240x120"},
           {"/square.jpg", "180x180"},
           {"/exact.png", "180x180"},
           {"/over.png", "GIF preview exceeds four million pixels"},
           {"/declares-4096.png", "GIF preview exceeds decoder limits"},
           {"/wide.png", "GIF preview exceeds decoder limits"},
           {"/text", "GIF preview exceeds decoder limits"},
           {"/bomb.gif", "GIF preview exceeds decoder limits"},
           {"/missing", "Preview server refused the request"},
       }) {
    const std::string url = "https://img.example" + path;
    // The last argument, true, asks for a still PNG; false, used further down, asks for the GIF
    // itself.
    auto still = prepare_gif_media_on(net.network(), url, cache.path(), true);
    EXPECT_EQ(still ? size_of_png(*still) : still.error(), expected) << path;
    if (still) {
      // The name ends in .png whatever the source was, since the JPEG is stored as PNG too.
      EXPECT_EQ(*still, cache.path() / "gifs" / (stem(url) + ".png"));
    }
  }
  // Nothing is left behind for the refusals, and no temporary file for anyone.
  EXPECT_EQ(testing::entries_below(cache.path() / "gifs").size(), 3u);
}

TEST(PreviewStill, CachedStillsMakeNoRequestAndEmptyFilesAreFetchedAgain) {
  int asked = 0;
  StubNetwork net({{"img.example", kPublic}}, [&](const StubRequest&) {
    ++asked;
    return testing::respond(200, "image/png", png_of(100, 50));
  });
  testing::TestFolder cache;
  const std::string url = "https://img.example/a.png";
  auto first = prepare_gif_media_on(net.network(), url, cache.path(), true);
  ASSERT_TRUE(first) << first.error();
  // The same path with the counter still at 1 shows that the file was reused; the path alone would
  // not, because it depends only on the address.
  EXPECT_EQ(*prepare_gif_media_on(net.network(), url, cache.path(), true), *first);
  EXPECT_EQ(asked, 1);
  // A power cut can leave an empty file under the final name: it is not a cached still.
  testing::write_bytes(*first, "");
  auto again = prepare_gif_media_on(net.network(), url, cache.path(), true);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(size_of_png(*again), "240x120");
  // A different spelling is a different file.
  ASSERT_TRUE(prepare_gif_media_on(net.network(), "https://img.example/A.png", cache.path(), true));
  EXPECT_EQ(asked, 3);
  // A folder where the file should be is no cache hit: fetched, then the write fails.
  const std::string blocked = "https://img.example/blocked.png";
  // The folder takes the exact name the finished still would get, so the block hits this one
  // address and no other.
  fs::create_directories(cache.path() / "gifs" / (stem(blocked) + ".png"));
  EXPECT_EQ(prepare_gif_media_on(net.network(), blocked, cache.path(), true).error(), "Could not cache GIF");
  EXPECT_EQ(asked, 4);
}

TEST(PreviewStill, FullGifsNeedTheTypeAndTheSignature) {
  // A signature and twenty zero bytes are no drawable picture. That it is accepted and stored byte
  // for byte shows that this mode does not depend on decoding.
  const std::string gif = std::string("GIF89a") + std::string(20, '\0');
  std::map<std::string, testing::StubAction> answers{
      {"/ok.gif", testing::respond(200, "image/gif", gif)},
      {"/typed.gif", testing::respond(200, "image/png", gif)},
      {"/unsigned.gif", testing::respond(200, "image/gif", "GIF90a and more")},
  };
  StubNetwork net({{"gif.example", kPublic}}, [&](const StubRequest& r) { return answers.at(r.target); });
  testing::TestFolder cache;
  auto stored = prepare_gif_media_on(net.network(), "https://gif.example/ok.gif", cache.path(), false);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(testing::read_bytes(*stored), gif);
  EXPECT_EQ(stored->extension(), ".gif");
  // Each of these fails one condition only: the first has the right signature under image/png, the
  // second has image/gif but starts with GIF90a.
  for (const char* path : {"/typed.gif", "/unsigned.gif"}) {
    EXPECT_EQ(prepare_gif_media_on(net.network(), std::string("https://gif.example") + path, cache.path(), false).error(),
              "The selected item is not a GIF");
  }
}

TEST(PreviewStill, AFourthOperationIsBusyEvenWhenCached) {
  std::mutex mutex;
  std::condition_variable changed;
  int arrived = 0;
  bool release = false;
  StubNetwork net({{"img.example", kPublic}}, [&](const StubRequest& r) {
    // The cached picture is answered at once, because it is fetched before anyone could set
    // release; the other requests park here.
    if (r.target != "/cached.png") {
      std::unique_lock lock(mutex);
      ++arrived;
      changed.notify_all();
      // Waiting gives up the mutex, which lets the other handlers count themselves in and the test
      // thread read arrived.
      changed.wait(lock, [&] { return release; });
    }
    return testing::respond(200, "image/png", png_of(10, 10));
  });
  testing::TestFolder cache;
  ASSERT_TRUE(prepare_gif_media_on(net.network(), "https://img.example/cached.png", cache.path(), true));
  std::vector<std::future<base::Result<fs::path>>> running;
  for (int i = 0; i < 3; ++i) {
    // The counter i is captured by value, since the loop changes it while the tasks run. Three
    // different addresses mean three separate downloads.
    running.push_back(std::async(std::launch::async, [&, i] {
      return prepare_gif_media_on(net.network(), "https://img.example/" + std::to_string(i) + ".png", cache.path(), true);
    }));
  }
  {
    std::unique_lock lock(mutex);
    // The fourth call may start only once all three downloads are known to be in progress; without
    // this wait it could find a free place and succeed.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return arrived == 3; }));
  }
  // This still is already on disk, so the busy answer shows that the limit applies before a cached
  // file is returned.
  EXPECT_EQ(prepare_gif_media_on(net.network(), "https://img.example/cached.png", cache.path(), true).error(),
            "GIF previews busy; try again");
  {
    // The flag changes under the mutex so that a handler cannot check it, miss the notification
    // and then sleep on.
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  for (auto& f : running) EXPECT_TRUE(f.get());
  // Finished operations give their places back, so the call that was refused above now succeeds.
  EXPECT_TRUE(prepare_gif_media_on(net.network(), "https://img.example/cached.png", cache.path(), true));
}

TEST(PreviewVideo, OnlyMp4FromTheVideoCdnOnce) {
  // The explicit length 4 keeps the leading zero bytes; without it the string would be empty and
  // the marker would sit at the start.
  const std::string mp4 = std::string("\0\0\0\x18", 4) + "ftypmp42" + std::string(100, 'v');
  std::map<std::string, testing::StubAction> answers{
      {"/ok.mp4", testing::respond(200, "video/mp4", mp4)},
      {"/ok.mp4?tag=1", testing::respond(200, "video/mp4", mp4 + "1")},
      {"/nomarker.mp4", testing::respond(200, "video/mp4", std::string(100, 'x'))},
      {"/typed.mp4", testing::respond(200, "video/webm", mp4)},
      {"/short.mp4", testing::respond(200, "video/mp4", "\0\0\0\x18")},
  };
  // The second host resolves and has an answer for the same target, so its refusal comes from the
  // host rule and not from a failed lookup.
  StubNetwork net({{"video.twimg.com", kPublic}, {"pbs.twimg.com", kPublic}},
                  [&](const StubRequest& r) { return answers.at(r.target); });
  testing::TestFolder cache;
  const std::string refused = "This video cannot be previewed here. Open the post on X instead.";
  struct Case {
    std::string url, expected;
  };
  // Order matters here: the second row repeats the first address and must find the file the first
  // one stored.
  for (const auto& [url, expected] : std::vector<Case>{
           {"https://video.twimg.com/ok.mp4", "cached"},
           {"https://video.twimg.com/ok.mp4", "cached"},
           {"https://video.twimg.com/ok.mp4?tag=1", "cached"},
           {"https://video.twimg.com/nomarker.mp4", refused},
           {"https://video.twimg.com/typed.mp4", refused},
           {"https://video.twimg.com/short.mp4", refused},
           {"https://pbs.twimg.com/ok.mp4", "Only X's public video CDN is supported"},
           {"http://video.twimg.com/ok.mp4", "Only X's public video CDN is supported"},
           {"https://x.com/a/status/12", "Only X's public video CDN is supported"},
       }) {
    auto path = fetch_preview_media_on(net.network(), url, cache.path());
    if (!path) {
      EXPECT_EQ(path.error(), expected) << url;
      continue;
    }
    EXPECT_EQ(expected, "cached") << url;
    EXPECT_EQ(*path, cache.path() / "previews" / (stem(url) + ".mp4"));
    // A prefix check serves both stored videos, since the one with the query carries an extra "1"
    // at its end.
    EXPECT_TRUE(testing::read_bytes(*path).starts_with(mp4));
  }
  // The second call for ok.mp4 asked nothing; the refused ones wrote nothing.
  EXPECT_EQ(net.stub().requests().size(), 5u);
  // The two files are ok.mp4 with and without its query. The five requests are these two and the
  // three refused bodies; the last three addresses are turned down without a request.
  EXPECT_EQ(testing::entries_below(cache.path() / "previews").size(), 2u);
}

TEST(PlaybackHosts, BuiltInHostsAndExactListedNames) {
  const auto prefs = [](const char* text) { return json::parse(text); };
  struct Case {
    std::string url;
    json::value preferences;
    bool allowed;
  };
  // Built-in hosts pass with null or wrongly shaped preferences. Case is folded in the address but
  // not in the list, so a listed PLAYER.EXAMPLE matches nothing. Listing a name does not admit its
  // subdomains, another port, plain http or an IP address, and a list of the wrong type counts as
  // no permission instead of an error.
  for (const auto& [url, preferences, allowed] : std::vector<Case>{
           {"https://www.youtube-nocookie.com/embed/abcdef1", nullptr, true},
           {"https://platform.fxtwitter.com/embed/1", prefs("[1]"), true},
           {"https://player.example/v", prefs(R"({"embeddedPlaybackHosts":["player.example"]})"), true},
           {"https://PLAYER.example/v", prefs(R"({"embeddedPlaybackHosts":["player.example"]})"), true},
           {"https://player.example/v", prefs(R"({"embeddedPlaybackHosts":["PLAYER.EXAMPLE"]})"), false},
           {"https://sub.player.example/v", prefs(R"({"embeddedPlaybackHosts":["player.example"]})"), false},
           {"https://player.example/v", prefs(R"({"embeddedPlaybackHosts":"player.example"})"), false},
           {"https://player.example/v", prefs(R"({"embeddedPlaybackHosts":[7]})"), false},
           {"https://player.example:8443/v", prefs(R"({"embeddedPlaybackHosts":["player.example"]})"), false},
           {"http://player.example/v", prefs(R"({"embeddedPlaybackHosts":["player.example"]})"), false},
           {"https://10.0.0.1/v", prefs(R"({"embeddedPlaybackHosts":["10.0.0.1"]})"), false},
       }) {
    EXPECT_EQ(is_playback_host_allowed(url, preferences), allowed) << url << " " << json::serialize(preferences);
  }
}

}  // namespace
}  // namespace tovan::core
