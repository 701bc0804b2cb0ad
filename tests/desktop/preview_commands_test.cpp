#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <optional>

#include "base/json.h"
#include "desktop/desktop_state.h"
#include "desktop/host_commands.h"
#include "tests/desktop/fake_core.h"
#include "tests/desktop/fake_shell.h"
#include "tests/desktop/temp_folder.h"
#include "tests/support/test_folder.h"

namespace tovan::desktop {
namespace {

namespace json = boost::json;

constexpr char kConsent[] = "error: This playback host needs consent in Playback settings";

struct PreviewCommands : ::testing::Test {
  testing::TempFolder folder;
  testing::FakeShell shell;
  std::shared_ptr<testing::FakeCore> core = std::make_shared<testing::FakeCore>(folder.path());
  DesktopState state{core, shell};

  std::string run(std::string_view name, const std::string& args) {
    std::optional<std::string> answer;
    dispatch_host_command(state, name, *base::parse_json(args), [&](base::Result<json::value> result) {
      answer = result ? base::write_compact(*result) : "error: " + result.error();
    });
    EXPECT_TRUE(answer) << name << " gave no answer";
    return answer.value_or("none");
  }
  std::string url(std::string_view name, const std::string& address) {
    return run(name, json::serialize(json::object{{"url", address}}));
  }
};

TEST_F(PreviewCommands, ArgumentsAndAnswersThatNeedNoNetwork) {
  struct Case {
    std::string name, args, answer;
  };
  for (const auto& [name, args, answer] : std::vector<Case>{
           {"link_preview", "{}", "error: Command link_preview: missing argument url"},
           {"preview_image", R"({"url":7})", "error: Command preview_image: invalid argument url"},
           {"link_preview", R"({"url":"https://youtu.be/abcdef1"})",
            R"({"description":"","embed":"https://www.youtube-nocookie.com/embed/abcdef1","image":"https://i.ytimg.com/vi/abcdef1/hqdefault.jpg","site":"YouTube","title":"YouTube video","url":"https://youtu.be/abcdef1"})"},
           {"link_preview", R"({"url":"https://10.0.0.1/"})", "error: Private preview addresses are blocked"},
           {"link_preview", R"({"url":"http://news.example/"})", "error: Only public HTTPS addresses are supported"},
           {"preview_image", R"({"url":"https://[::1]/a.png"})", "error: Private preview addresses are blocked"},
           {"preview_video", R"({"url":"https://pbs.twimg.com/a.mp4"})", "error: Only X's public video CDN is supported"},
           {"preview_video", R"({"url":"https://x.com/a/status/12"})", "error: Only X's public video CDN is supported"},
       }) {
    EXPECT_EQ(run(name, args), answer) << name << " " << args;
  }
}

TEST_F(PreviewCommands, PlaybackUrlReadsPreferencesAfreshEachTime) {
  const std::string embed = "https://www.youtube-nocookie.com/embed/abcdef1";
  EXPECT_EQ(url("playback_url", embed), "\"" + embed + "\"");  // no preferences file at all
  EXPECT_EQ(url("playback_url", "https://WWW.youtube-nocookie.com:443"), "\"https://www.youtube-nocookie.com/\"");
  for (const char* refused : {"https://player.example/v", "http://player.example/v", "https://me@player.example/v",
                              "https://player.example:8443/v", "https://10.0.0.1/v", "not a url"}) {
    EXPECT_EQ(url("playback_url", refused), kConsent) << refused;
  }
  tovan::testing::write_bytes(folder.path() / "preferences.json",
                       R"({"embeddedPlaybackHosts":["player.example","CAPS.example"],"other":1})");
  EXPECT_EQ(url("playback_url", "https://player.example/v?x=1"), "\"https://player.example/v?x=1\"");
  EXPECT_EQ(url("playback_url", "https://caps.example/v"), kConsent);
  EXPECT_EQ(url("playback_url", "https://10.0.0.1/v"), kConsent);

  // A file that is not JSON fails every call, built-in hosts too, and stays as it is.
  const std::string broken = "{\"embeddedPlaybackHosts\": [";
  tovan::testing::write_bytes(folder.path() / "preferences.json", broken);
  const std::string answer = url("playback_url", embed);
  EXPECT_TRUE(answer.starts_with("error: ")) << answer;
  EXPECT_NE(answer, kConsent);
  EXPECT_EQ(tovan::testing::read_bytes(folder.path() / "preferences.json"), broken);
}

}  // namespace
}  // namespace tovan::desktop

#include "desktop/navigation_policy.h"

namespace tovan::desktop {
namespace {

TEST(NavigationPolicy, SubFramesMayLoadHttpsWhileTheMainFrameStaysOnTheApp) {
  struct Case {
    const char* uri;
    bool navigation, main_frame;
  };
  for (auto [uri, navigation, main_frame] : std::vector<Case>{
           {"asset://localhost/index.html", true, true},
           {"about:blank", true, true},
           {"https://www.youtube-nocookie.com/embed/abcdef1", true, false},
           {"https://player.example:8443/v", true, false},
           {"http://player.example/v", false, false},
           {"https://user:pw@player.example/v", false, false},
           {"javascript:alert(1)", false, false},
           {"file:///etc/passwd", false, false},
           {"data:text/html,<p>x</p>", false, false},
           {"ipc://localhost/x", false, false},
       }) {
    EXPECT_EQ(navigation_allowed(uri), navigation) << uri;
    EXPECT_EQ(main_frame_document_allowed(uri), main_frame) << uri;
  }
}

}  // namespace
}  // namespace tovan::desktop
