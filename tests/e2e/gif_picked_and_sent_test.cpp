// A GIF chosen in the picker reaches the second user: without a key the picker leads to Playback
// settings, the key typed there lands in the Secret Service, the featured list then comes from the GIF
// service's stub under its real name, a tile animates while the pointer rests on it, and the picked
// GIF arrives as one image message whose bytes are the stub's.

#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/url.h"
#include "tests/e2e/program_session.h"
#include "tests/previews/gif_pictures.h"
#include "tests/support/http.h"
#include "tests/support/stub_server.h"
#include "tests/support/test_ca.h"

namespace tovan::test::e2e {
namespace {
namespace json = boost::json;
using namespace std::chrono_literals;

// The same key is typed in settings, looked up in the keyring and required by the stub, so one
// constant ties the three steps together.
constexpr char kKey[] = "e2e-klipy-key";
constexpr char kFullUrl[] = "https://static.klipy.com/full/cat.gif";
constexpr char kTinyUrl[] = "https://static.klipy.com/tiny/cat.gif";

// Three frames of 40 x 30 in two colours, and its small version.
std::string gif_of(int width, int height) {
  // The frames use colours 0, 1, 0, so neighbouring frames differ. At 40 x 30 each holds 1200
  // pixels, and the cast makes the product a `size_t` before it is used as a length.
  std::vector<testing::GifFrame> frames(3);
  for (int i = 0; i < 3; ++i) {
    frames[i].width = width;
    frames[i].height = height;
    frames[i].pixels.assign(static_cast<std::size_t>(width) * height, static_cast<GifPixelType>(i % 2));
    frames[i].delay = 10;
  }
  return testing::make_gif(width, height, frames, true);
}

// Built once and kept, so the bytes the stub serves and the bytes compared at the end come from
// one string. Initialisation of a local static is thread-safe, which matters if the stub answers
// from another thread.
const std::string& full_gif() {
  static const std::string bytes = gif_of(40, 30);
  return bytes;
}

// Picture files are named after the hash of their address, so the tests use this to work out which
// address a file came from.
std::string sha256_hex(const std::string& text) {
  const auto digest = base::sha256(text);
  return base::hex_encode(base::ByteView(digest.data(), digest.size()));
}

// The output of a command and whether it succeeded.
std::pair<bool, std::string> run(const std::string& command) {
  // The pipe is read to its end before `pclose`, whose result is 0 only when the command exited
  // with 0. Output is returned on failure too, and only standard output is captured.
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {false, output};
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  return {::pclose(pipe) == 0, output};
}

// The outside services are replaced by a stub for the whole suite, and the tests follow one user
// through it: no key, then a saved key, then a list and a sent GIF. The stub both answers and
// records, so a test can check what the program displayed as well as which requests it made and
// how often. The tests share the session and the saved key and must run in the order written.
class GifPickedAndSent : public ProgramSession {
 protected:
  static void SetUpTestSuite() {
    // These functions hide the base class's versions, so each must call its counterpart itself.
    // The stub starts after the session is set up and goes before it is torn down.
    ProgramSession::SetUpTestSuite();
    stubs_ = start_outside_services(answer);
  }
  static void TearDownTestSuite() {
    stubs_.reset();
    ProgramSession::TearDownTestSuite();
  }

  // The featured list only for a request that carries the saved key and the client's pairs in order.
  static testing::StubAction answer(const testing::StubRequest& r) {
    if (r.host == "api.klipy.com") {
      // Without a question mark `question` is `npos`: the query is then taken as empty, and
      // `substr(0, question)` below yields the whole target.
      const auto question = r.target.find('?');
      const auto pairs = base::parse_form_urlencoded(question == std::string::npos ? "" : r.target.substr(question + 1));
      const base::QueryPairs expected{{"key", kKey}, {"client_key", "tovan-chat"}, {"limit", "24"},
                                      {"media_filter", "tinygif,gif"}, {"contentfilter", "medium"}};
      // The pairs are compared after decoding, so "tinygif%2Cgif" equals "tinygif,gif" here. Any
      // other request gets a 403 and no list, and the wait for the tile then fails.
      if (r.target.substr(0, question) != "/v2/featured" || pairs != expected) {
        return testing::respond(403, "application/json", R"({"error":"bad key"})");
      }
      // The title returns in the tile's label as "Send GIF: Stub cat", and the two formats point
      // to different addresses so that their downloads can be told apart.
      const json::object item{{"id", 7},
                              {"title", "Stub cat"},
                              {"media_formats", json::object{{"gif", json::object{{"url", kFullUrl}}},
                                                             {"tinygif", json::object{{"url", kTinyUrl}}}}}};
      return testing::respond(200, "application/json", json::serialize(json::object{{"results", json::array{item}}}));
    }
    if (r.host == "static.klipy.com" && r.target == "/full/cat.gif") return testing::respond(200, "image/gif", full_gif());
    // At 20 x 15 the small version differs from the full one, so sending the wrong file would show
    // in the final comparison of bytes.
    if (r.host == "static.klipy.com" && r.target == "/tiny/cat.gif") return testing::respond(200, "image/gif", gif_of(20, 15));
    return testing::respond(404, "text/plain", "no such stub");
  }

  static int stub_count(const std::string& host, const std::string& target) {
    int count = 0;
    // The target must match whole, query included. Each comparison adds 1 or 0 to the count.
    for (const auto& r : stubs_->requests()) count += r.host == host && r.target == target;
    return count;
  }

  static void open_picker() {
    page().click(page().find("button[aria-label=\"GIF picker\"]"));
    page().wait_until("the GIF picker", "return !!document.querySelector('dialog .gif-picker');");
  }

  static std::string tile_picture() {
    return std::string(page()
                           .execute("const i = document.querySelector('button.gif-tile img');"
                                    "return i && i.complete && i.naturalWidth > 0 ? decodeURIComponent(i.src) : '';")
                           .as_string());
  }

  static inline std::unique_ptr<testing::StubServer> stubs_;
};

TEST_F(GifPickedAndSent, SignIn) { sign_in(); }

TEST_F(GifPickedAndSent, ThePickerShowsTheNoticeAndLeadsToPlayback) {
  open_room("Demo lounge");
  open_picker();
  // While the notice is absent, `?.` gives undefined, which counts as not yet, so the wait goes on
  // without a script error.
  page().wait_until("the key notice",
                    "return document.querySelector('.gif-key-notice')?.textContent.includes("
                    "'GIF search needs a provider key. Set it once in Playback settings.');");
  page().click(page().find_xpath("//button[normalize-space()='Configure GIF search']"));
  page().wait_until("the Playback section",
                    "return [...document.querySelectorAll('.settings-content h1')].some((h) => h.textContent === 'Playback')"
                    " && document.body.textContent.includes('GIF search is unavailable.');");
  EXPECT_EQ(stubs_->requests().size(), 0u) << "nothing is asked of the GIF service without a key";
}

TEST_F(GifPickedAndSent, AKeyTypedInPlaybackLandsInTheKeyring) {
  page().click(page().find_xpath("//summary[normalize-space()='Advanced GIF settings']"));
  const std::string field = page().find("input[type=\"password\"]");
  page().type(field, kKey);
  page().click(page().find_xpath("//button[normalize-space()='Save custom key']"));
  page().wait_until("the saved key",
                    "const s = document.querySelector('.settings-status');"
                    "return !!s && s.textContent === 'Custom GIF provider key saved'"
                    " && document.body.textContent.includes('GIF search is ready.');");
  // The lookup goes through a separate program, which shows that the key reached the keyring and
  // is not merely held by the page. The comparison is exact, so even an added line break would
  // fail it.
  const auto [found, stored] = run("secret-tool lookup target 'TovanChat.Service/klipy'");
  EXPECT_TRUE(found);
  EXPECT_EQ(stored, kKey);
  page().click(page().find_xpath("//button[normalize-space()='← Back to chat']"));
  page().wait_until("the chat", "return !document.querySelector('nav[aria-label=\"Settings categories\"]');");
}

TEST_F(GifPickedAndSent, TheFeaturedListAnimatesOnHoverAndThePickedGifArrives) {
  open_room("Demo lounge");
  open_picker();
  page().wait_until("the featured GIF's still",
                    "const i = document.querySelector('button.gif-tile[aria-label=\"Send GIF: Stub cat\"] img');"
                    "return !!i && i.complete && i.naturalWidth > 0;");
  // This checks the raw target, with the comma still encoded, and that the list was asked for
  // exactly once. The stub's own check of the decoded pairs would accept either spelling.
  ASSERT_EQ(stub_count("api.klipy.com", std::string("/v2/featured?key=") + kKey +
                                            "&client_key=tovan-chat&limit=24&media_filter=tinygif%2Cgif&contentfilter=medium"),
            1);
  const std::string still = tile_picture();
  // The name is the hash of the small GIF's address, so the still was made from the small version
  // and the full one was not needed for it.
  EXPECT_TRUE(still.ends_with(sha256_hex(kTinyUrl) + ".png")) << still;

  page().hover(page().find("button.gif-tile"));
  page().wait_until("the animation", "const i = document.querySelector('button.gif-tile img');"
                                     "return !!i && i.complete && i.naturalWidth > 0 && decodeURIComponent(i.src).endsWith('.preview.gif');");
  // The small GIF was fetched twice: once for the still, once for the animation.
  EXPECT_EQ(stub_count("static.klipy.com", "/tiny/cat.gif"), 2);

  page().click(page().find("button.gif-tile"));
  // The sent picture is named after the full GIF's address, unlike the tile's still, so this name
  // finds the right message in the room.
  const std::string name = sha256_hex(kFullUrl) + ".gif";
  std::vector<json::object> seen;
  // Waits up to about 30 seconds for the download, upload and message to go through, and stops at
  // the first sighting.
  for (int i = 0; i < 150 && seen.empty(); ++i) {
    seen = friend_sees(lounge_, name);
    if (seen.empty()) std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(seen.size(), 1u) << "the second user receives the GIF once";
  const auto& content = seen[0].at("content").as_object();
  EXPECT_EQ(content.at("msgtype"), "m.image");
  EXPECT_EQ(content.at("info").at("mimetype"), "image/gif");
  const std::string mxc(content.at("url").as_string());
  // `rfind` from position 0 can match only at the start, so this is a prefix test.
  ASSERT_EQ(mxc.rfind("mxc://", 0), 0u) << mxc;
  const std::string media = mxc.substr(6);
  // After the prefix is cut, "server/abc" splits at the slash into server name and media ID, each
  // encoded on its own for the path.
  const auto slash = media.find('/');
  ASSERT_NE(slash, std::string::npos) << mxc;
  auto download = must(client_request(server_, friend_, "GET",
                                      "/_matrix/client/v1/media/download/" + encode_path_segment(media.substr(0, slash)) +
                                          "/" + encode_path_segment(media.substr(slash + 1))),
                       "download the GIF as the second user");
  EXPECT_EQ(download.status, 200);
  EXPECT_TRUE(download.body == full_gif()) << "the downloaded bytes differ from the stub's GIF";
  page().wait_until("the picker to close", "return !document.querySelector('dialog .gif-picker');");
}

}  // namespace
}  // namespace tovan::test::e2e
