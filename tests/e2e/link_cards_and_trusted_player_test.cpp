// Links in messages get cards: the second user posts a news page, a YouTube video, an X post and an
// http link; the window shows three cards with their titles and pictures, fetched from HTTPS stubs
// under the services' real names (this run's namespace routes them to its loopback and trusts only
// its own authority). The news page's player plays once its host is trusted, and the player page
// cannot reach the program's channel. In the encrypted room nothing is fetched until "Load preview".

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "tests/e2e/program_session.h"
#include "tests/support/http.h"
#include "tests/support/stub_server.h"
#include "tests/support/test_ca.h"

namespace tovan::test::e2e {
namespace {
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kStoryTitle[] = "Stub news story";
constexpr char kPostId[] = "1234567890";

// A 6 x 4 PNG, the picture every stub image answers with.
std::string picture() {
  const auto bytes = base::decode_base64(kTestPictureBase64);
  return std::string(bytes->begin(), bytes->end());
}

// The player page: it reports that it runs, then posts a quit request to the program's raw
// message handler and reports what became of it after a while.
constexpr char kPlayerPage[] = R"(<!doctype html><html><head><title>Stub player</title></head><body>
<p id="state">playing</p>
<script>
fetch('/played');
let outcome = 'pending';
try {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tovanHost;
  if (!handler) {
    outcome = 'unavailable';
  } else {
    Promise.resolve(handler.postMessage({ token: 'guess', message: { kind: 'invoke', command: 'request_quit', args: {} } }))
      .then(() => { outcome = 'answered'; }, () => { outcome = 'refused'; });
  }
} catch (e) {
  outcome = 'unavailable';
}
setTimeout(() => fetch('/quit-request?' + outcome), 2000);
</script></body></html>)";

class LinkCardsAndTrustedPlayer : public ProgramSession {
 protected:
  static void SetUpTestSuite() {
    ProgramSession::SetUpTestSuite();
    stubs_ = start_outside_services(answer);
  }
  static void TearDownTestSuite() {
    stubs_.reset();
    ProgramSession::TearDownTestSuite();
  }

  static testing::StubAction answer(const testing::StubRequest& r) {
    const std::string at = r.host + r.target;
    if (at == "news.example/story" || at == "news.example/secret") {
      return testing::respond(200, "text/html; charset=utf-8",
                              std::string("<html><head><meta property=\"og:title\" content=\"") + kStoryTitle +
                                  "\"><meta property=\"og:description\" content=\"Read all about it\">"
                                  "<meta property=\"og:image\" content=\"/picture.png\">"
                                  "<meta property=\"og:video:secure_url\" content=\"https://player.example/embed/1\">"
                                  "</head><body>story</body></html>");
    }
    if (at == std::string("api.fxtwitter.com/2/status/") + kPostId) {
      json::object post{{"id", kPostId},
                        {"text", "Stub X post"},
                        {"author", json::object{{"name", "Ann"}, {"screen_name", "ann"},
                                                {"avatar_url", "https://pbs.twimg.com/profile_images/1/ann.png"}}},
                        {"media", json::object{{"all", json::array{json::object{
                                                           {"type", "photo"}, {"url", "https://pbs.twimg.com/media/one.png"}}}}}}};
      return testing::respond(200, "application/json", json::serialize(json::object{{"code", 200}, {"status", post}}));
    }
    if (at == "player.example/embed/1") return testing::respond(200, "text/html", kPlayerPage);
    if (r.target.starts_with("/played") || r.target.starts_with("/quit-request")) {
      return testing::respond(204, "text/plain", "");
    }
    if (r.host == "news.example" || r.host == "pbs.twimg.com" || r.host == "i.ytimg.com") {
      return testing::respond(200, "image/png", picture());
    }
    return testing::respond(404, "text/plain", "no such stub");
  }

  // Brings the element at `xpath` to the middle of the view (the timeline scrolls) and clicks it.
  static void click_in_view(const std::string& xpath) {
    page().execute("const e = document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null)"
                   ".singleNodeValue; if (e) e.scrollIntoView({block: 'center'});",
                   json::array{json::value(xpath)});
    std::this_thread::sleep_for(300ms);
    page().click(page().find_xpath(xpath));
  }

  static bool stub_saw(const std::function<bool(const testing::StubRequest&)>& wanted) {
    for (const auto& r : stubs_->requests()) {
      if (wanted(r)) return true;
    }
    return false;
  }
  static void wait_for_stub(const std::string& what, const std::function<bool(const testing::StubRequest&)>& wanted) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!stub_saw(wanted)) {
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("the stubs never saw " + what);
      std::this_thread::sleep_for(100ms);
    }
  }

  static inline std::unique_ptr<testing::StubServer> stubs_;
};

TEST_F(LinkCardsAndTrustedPlayer, SignIn) { sign_in(); }

TEST_F(LinkCardsAndTrustedPlayer, LinksInAMessageGetThreeCardsWithTitlesAndPictures) {
  open_room("Demo lounge");
  const std::string body = "Look: https://news.example/story https://www.youtube.com/watch?v=dQw4w9WgXcQ "
                           "https://twitter.com/ann/status/" + std::string(kPostId) + " http://plain.example/page";
  must(client_call(server_, friend_, "PUT",
                   "/_matrix/client/v3/rooms/" + encode_path_segment(lounge_) + "/send/m.room.message/cards-1",
                   json::object{{"msgtype", "m.text"}, {"body", body}}),
       "the second user's message with links");
  wait_for_timeline("the message with links", "plain.example");
  page().wait_until("three cards with titles and pictures",
                    "const cards = [...document.querySelectorAll('.timeline .link-card')];"
                    "const pages = cards.filter(c => c.classList.contains('link-page'));"
                    "const posts = cards.filter(c => c.classList.contains('x-post'));"
                    "const titles = pages.map(c => c.querySelector('.link-card-title')?.innerText ?? '');"
                    "const loaded = (img) => !!img && img.complete && img.naturalWidth > 0;"
                    "return cards.length === 3 && pages.length === 2 && posts.length === 1 &&"
                    " titles.includes(" + js_string(kStoryTitle) + ") && titles.includes('YouTube video') &&"
                    " pages.every(c => loaded(c.querySelector('img.link-card-image'))) &&"
                    " posts[0].innerText.includes('Stub X post') && loaded(posts[0].querySelector('img.x-post-avatar'));",
                    60s);
  // YouTube's card is built without asking YouTube; the http link is never fetched.
  EXPECT_FALSE(stub_saw([](const testing::StubRequest& r) { return r.host.find("youtube.com") != std::string::npos; }));
  EXPECT_FALSE(stub_saw([](const testing::StubRequest& r) { return r.host == "plain.example"; }));
  EXPECT_TRUE(stub_saw([](const testing::StubRequest& r) { return r.host == "i.ytimg.com"; }));
}

TEST_F(LinkCardsAndTrustedPlayer, TrustingTheHostPlaysTheStubPlayerWhichCannotReachTheProgram) {
  const std::string card = "//div[contains(@class,'link-page')][.//*[contains(@class,'link-card-title')][contains(., " +
                           js_string(kStoryTitle) + ")]]";
  click_in_view(card + "//button[contains(., 'Play here')]");
  page().wait_until("the consent panel",
                    "const p = document.querySelector('.link-consent');"
                    "return !!p && p.innerText.includes('Allow embedded playback from player.example');");
  click_in_view("//div[contains(@class,'link-consent')]//button[contains(., 'Trust this host')]");
  page().wait_until("the player frame",
                    "const f = document.querySelector('.link-player iframe');"
                    "return !!f && f.src === 'https://player.example/embed/1';");
  wait_for_stub("the player page's script", [](const testing::StubRequest& r) {
    return r.host == "player.example" && r.target == "/played";
  });
  std::ifstream file(config_home() / "korvane" / "config" / "preferences.json");
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const json::value preferences = json::parse(text);
  EXPECT_EQ(json::serialize(preferences.at("embeddedPlaybackHosts")), R"(["player.example"])");

  wait_for_stub("the player's report of its quit request", [](const testing::StubRequest& r) {
    return r.target.starts_with("/quit-request");
  });
  std::string outcome;
  for (const auto& r : stubs_->requests()) {
    if (r.target.starts_with("/quit-request?")) outcome = r.target.substr(std::string("/quit-request?").size());
  }
  EXPECT_NE(outcome, "answered");
  std::cout << "the player's quit request: " << outcome << std::endl;
  // The program is still there and its page still answers.
  std::this_thread::sleep_for(1s);
  EXPECT_NE(page().program_pid(), 0);
  EXPECT_EQ(page().execute("return document.querySelectorAll('.link-player iframe').length;"), json::value(1));
}

// After the frame played: WebKit's disk cache holds it, and WebKit's data and cache lie in the
// program's 0700 data folder, nowhere else in the homes (WebKit writes its files readable by all).
TEST_F(LinkCardsAndTrustedPlayer, WebKitsDataAfterTheFrameIsClosedToOtherUsers) {
  const fs::path webkit = data_home() / "korvane" / "webkit";
  const auto mode = [](const fs::path& path) {
    std::error_code error;
    return static_cast<unsigned>(fs::symlink_status(path, error).permissions() & fs::perms::mask);
  };
  for (const fs::path& folder : {data_home() / "korvane", webkit, webkit / "data", webkit / "cache"}) {
    EXPECT_EQ(mode(folder), 0700u) << folder;
  }
  // Each of WebKit's stores by the name it gives it; where they are.
  const std::vector<std::string> names = {"WebKitCache", "CacheStorage", "hsts-storage.sqlite", "mediakeys", "storage"};
  std::vector<fs::path> found, frame_records;
  for (const fs::path& home : {data_home(), cache_home()}) {
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(home, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
      const fs::path& path = it->path();
      if (std::find(names.begin(), names.end(), path.filename().string()) != names.end()) found.push_back(path);
      if (it->is_regular_file() && path.string().find("WebKitCache") != std::string::npos) {
        std::ifstream in(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.find("player.example/embed/1") != std::string::npos) frame_records.push_back(path);
      }
    }
  }
  EXPECT_FALSE(frame_records.empty()) << "WebKit's disk cache holds no record of the frame";
  for (const auto& record : frame_records) {
    EXPECT_EQ(record.string().rfind((webkit / "cache").string() + "/", 0), 0u) << record;
  }
  bool hsts = false;
  for (const auto& path : found) {
    EXPECT_EQ(path.string().rfind(webkit.string() + "/", 0), 0u) << "WebKit's " << path.filename() << " at " << path;
    hsts = hsts || path.filename() == "hsts-storage.sqlite";
  }
  EXPECT_TRUE(hsts) << "no HSTS list written";
}

TEST_F(LinkCardsAndTrustedPlayer, EncryptedRoomsFetchNothingUntilLoadPreview) {
  open_room("Demo secrets");
  friend_device_sync();
  friend_device_sends("m.room.message", {{"msgtype", "m.text"}, {"body", "Secret link https://news.example/secret"}});
  wait_for_timeline("the encrypted message with a link", "Secret link");
  page().wait_until("the card waiting to be asked",
                    "return [...document.querySelectorAll('.timeline .link-card')].some(c =>"
                    " c.innerText.includes('news.example/secret') && c.innerText.includes('Load preview'));");
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(stub_saw([](const testing::StubRequest& r) { return r.target == "/secret"; }));
  click_in_view("//div[contains(@class,'link-card')][contains(., 'news.example/secret')]"
                "//button[contains(., 'Load preview')]");
  wait_for_stub("the encrypted room's link after Load preview",
                [](const testing::StubRequest& r) { return r.host == "news.example" && r.target == "/secret"; });
}

// After a session with pictures, link cards and the player: whatever the program and its web
// processes wrote in the home (their folders, WebKit's stores, the GL library's shader cache) is
// the user's alone, although the session started with the usual mask that lets others read.
TEST_F(LinkCardsAndTrustedPlayer, FilesOfTheSessionAreClosedToOtherUsers) {
  // The run's own, made by the harness rather than the program.
  const std::vector<std::string> harness = {"homeserver", "trust", "hosts", "display"};
  std::vector<std::string> open_to_others;
  std::size_t looked_at = 0;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(home(), error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (it.depth() == 0 && std::find(harness.begin(), harness.end(), it->path().filename().string()) != harness.end()) {
      it.disable_recursion_pending();
      continue;
    }
    std::error_code status_error;
    const auto status = it->symlink_status(status_error);
    if (status_error || fs::is_symlink(status)) continue;  // a link's own mode means nothing
    ++looked_at;
    if ((status.permissions() & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none) {
      open_to_others.push_back(it->path().string());
    }
  }
  EXPECT_FALSE(error) << error.message();
  EXPECT_GT(looked_at, 20u) << "the session wrote hardly anything";
  std::string listed;
  for (const auto& path : open_to_others) listed += "\n  " + path;
  EXPECT_TRUE(open_to_others.empty()) << open_to_others.size() << " open to others:" << listed;
}

}  // namespace
}  // namespace tovan::test::e2e
