/*
 * Follows the GIF key from the command into the credential store and out again, and checks that
 * searches and downloads respect the key and the account epoch. Some checks send JSON text through
 * dispatch_host_command; others call gif_search, gif_media and gif_animation directly, so that
 * they can pass a stub network and a cache folder. Request counts, the core's call log and the
 * files left in the cache show how far a refused call got.
 */
#include "desktop/gif_commands.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <optional>

#include "base/json.h"
#include "core/gif_search.h"
#include "desktop/desktop_state.h"
#include "desktop/host_commands.h"
#include "tests/desktop/fake_core.h"
#include "tests/desktop/fake_shell.h"
#include "tests/desktop/temp_folder.h"
#include "tests/previews/gif_pictures.h"
#include "tests/previews/stub_network.h"
#include "tests/support/memory_credential_store.h"

namespace tovan::desktop {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
namespace support = ::tovan::testing;

using support::kPublic;
const std::string kTarget = core::service_target(core::kKlipyServiceName);

// Gives the host an in-memory credential store, which a test can fill, read and make fail through
// the same pointer.
class CoreWithKeyring : public testing::FakeCore {
 public:
  using FakeCore::FakeCore;
  std::shared_ptr<core::CredentialStore> credentials() override { return store; }
  std::shared_ptr<support::MemoryCredentialStore> store = std::make_shared<support::MemoryCredentialStore>();
};

struct GifCommands : ::testing::Test {
  // The variable wins over the stored key, so a value from the developer's shell would change the
  // results. It is also removed afterwards, because a test that stops early could leave its own
  // value to the next.
  GifCommands() { ::unsetenv("TOVANCHAT_KLIPY_API_KEY"); }
  ~GifCommands() override { ::unsetenv("TOVANCHAT_KLIPY_API_KEY"); }

  testing::TempFolder folder;
  testing::FakeShell shell;
  std::shared_ptr<CoreWithKeyring> core = std::make_shared<CoreWithKeyring>(folder.path());
  DesktopState state{core, shell};
  // Members are built in the order they are declared: this reference needs core, and state needs
  // both core and shell, so the order must stay.
  support::MemoryCredentialStore& store = *core->store;

  // The callback writes to a local variable, so it has to run before dispatch_host_command
  // returns; FakeShell's run_blocking sees to that for blocking work. The arguments must be valid
  // JSON, since the parse result is dereferenced unchecked.
  std::string run(std::string_view name, const std::string& args) {
    std::optional<std::string> answer;
    dispatch_host_command(state, name, *base::parse_json(args), [&](base::Result<json::value> result) {
      answer = result ? base::write_compact(*result) : "error: " + result.error();
    });
    EXPECT_TRUE(answer) << name << " gave no answer";
    return answer.value_or("none");
  }
  // Builds the arguments with the serializer, so that control characters and quotes in the key are
  // escaped properly.
  std::string key(const std::string& value) { return run("gif_key", json::serialize(json::object{{"value", value}})); }
};

TEST_F(GifCommands, TheKeyIsSavedTrimmedAndReadinessFollowsIt) {
  // This build configures no key of its own.
  EXPECT_EQ(core::default_gif_api_key(), "");
  // Without a value, or with null, the command only asks whether a key is ready.
  EXPECT_EQ(run("gif_key", "{}"), "false");
  EXPECT_EQ(run("gif_key", R"({"value":null})"), "false");
  struct Case {
    std::string value, answer;
    std::optional<std::string> stored;
  };
  // The longest key accepted; one more letter is refused.
  const std::string full(512, 'k');
  // The rows share one store and depend on their order: the refused rows expect the 512 letters
  // saved by the second row to be still there. Spaces at the ends are trimmed, but a tab or line
  // break there is refused. The bytes C2 85 are U+0085, a control character outside ASCII, and the
  // literal is split after them so that the b is not read as part of the hex escape. A blank value
  // removes the stored key.
  for (const auto& [value, answer, stored] : std::initializer_list<Case>{
           {"  my-key  ", "true", "my-key"},
           {full, "true", full},
           {full + "k", "error: Invalid GIF provider key", full},
           {"other\t", "error: Invalid GIF provider key", full},
           {"\nother", "error: Invalid GIF provider key", full},
           {"a\xC2\x85" "b", "error: Invalid GIF provider key", full},
           {"   ", "false", std::nullopt},
           {"", "false", std::nullopt},
       }) {
    EXPECT_EQ(key(value), answer) << value.size();
    EXPECT_EQ(store.peek(kTarget), stored) << value.size();
  }
  EXPECT_EQ(run("gif_key", R"({"value":7})"), "error: Command gif_key: invalid argument value");
}

// The environment comes first, then the store, then the default passed in; each is trimmed before
// use.
TEST_F(GifCommands, KeySourcesInOrder) {
  store.plant(kTarget, "  stored  ");
  // Blank in the environment: the stored key is used.
  ::setenv("TOVANCHAT_KLIPY_API_KEY", "   ", 1);
  EXPECT_EQ(core::resolve_gif_api_key(store, "default").reveal_text(), "stored");
  ::setenv("TOVANCHAT_KLIPY_API_KEY", " from-env ", 1);
  EXPECT_EQ(core::resolve_gif_api_key(store, "default").reveal_text(), "from-env");
  ::unsetenv("TOVANCHAT_KLIPY_API_KEY");
  // A keyring that cannot be read is passed over for the default key.
  store.set_failure("the keyring is locked");
  EXPECT_EQ(core::resolve_gif_api_key(store, " default ").reveal_text(), "default");
  EXPECT_EQ(core::resolve_gif_api_key(store, "").reveal_text(), "");
  // The planted key is still in the store, so it is used again once reading works.
  store.set_failure("");
  EXPECT_EQ(core::resolve_gif_api_key(store, "default").reveal_text(), "stored");
}

TEST_F(GifCommands, SearchWithoutAKeyMakesNoRequest) {
  // The same stub serves both searches. The count going from 0 to 1 after a key is planted shows
  // that the handler does count, so the earlier 0 means something.
  int asked = 0;
  support::StubNetwork net({{core::kKlipyApiHost, kPublic}}, [&](const support::StubRequest&) {
    ++asked;
    return support::respond_json(200, R"({"results":[{"id":1,"media_formats":{"gif":{"url":"https://static.klipy.com/a.gif"}}}]})");
  });
  auto none = gif_search(store, "", net.network());
  EXPECT_EQ(none.error(), "Add a Klipy API key in Playback settings to use GIF search");
  EXPECT_EQ(asked, 0);
  store.plant(kTarget, "key");
  auto featured = gif_search(store, "", net.network());
  ASSERT_TRUE(featured) << featured.error();
  EXPECT_EQ(featured->as_array().size(), 1u);
  EXPECT_EQ(asked, 1);
}

TEST_F(GifCommands, AnOldEpochFetchesNothing) {
  int asked = 0;
  support::StubNetwork net({{"static.klipy.com", kPublic}}, [&](const support::StubRequest&) {
    ++asked;
    return support::respond(200, "image/gif", support::make_gif(10, 10, {support::GifFrame{}}));
  });
  support::TestFolder cache;
  // The calls below pass epoch 4 against a current 5. Still, full GIF and animation must each be
  // refused before a request is made or the gifs folder is created.
  core->epoch_value = 5;
  const std::string url = "https://static.klipy.com/a.gif";
  EXPECT_EQ(gif_media(*core, cache.path(), url, true, 4, net.network()).error(), "The active account changed");
  EXPECT_EQ(gif_media(*core, cache.path(), url, false, 4, net.network()).error(), "The active account changed");
  EXPECT_EQ(gif_animation(*core, cache.path(), url, 4, net.network()).error(), "The active account changed");
  // No stub network can be passed by this road, so the refusal has to come before any download.
  EXPECT_EQ(run("gif_media", R"({"url":"https://static.klipy.com/a.gif","still":true,"epoch":4})"),
            "error: The active account changed");
  EXPECT_EQ(run("gif_animation", R"({"url":"https://static.klipy.com/a.gif","epoch":4})"),
            "error: The active account changed");
  EXPECT_EQ(asked, 0);
  EXPECT_FALSE(fs::exists(cache.path() / "gifs"));
  // Uses the current epoch, so the missing argument is the only reason left for a refusal.
  EXPECT_EQ(run("gif_media", R"({"url":"https://static.klipy.com/a.gif","epoch":5})"),
            "error: Command gif_media: missing argument still");

  // With the current epoch the still and the animation are files in the cache.
  auto still = gif_media(*core, cache.path(), url, true, 5, net.network());
  ASSERT_TRUE(still) << still.error();
  EXPECT_TRUE(std::string(still->as_string()).ends_with(".png"));
  auto animation = gif_animation(*core, cache.path(), url, 5, net.network());
  ASSERT_TRUE(animation) << animation.error();
  EXPECT_TRUE(std::string(animation->as_string()).ends_with(".preview.gif"));
}

TEST_F(GifCommands, ASignOutDuringTheDownloadStagesNothingAndKeepsTheFile) {
  const std::string gif = support::make_gif(10, 10, {support::GifFrame{}});
  support::StubNetwork net({{"static.klipy.com", kPublic}}, [&](const support::StubRequest&) {
    // Moves the epoch from inside the request: the check before the download passes with 7, and
    // only a second check after it can notice 8.
    core->epoch_value = 8;  // the account signs out while the GIF is on its way
    return support::respond(200, "image/gif", gif);
  });
  support::TestFolder cache;
  core->epoch_value = 7;
  auto picked = gif_media(*core, cache.path(), "https://static.klipy.com/full.gif", false, 7, net.network());
  EXPECT_EQ(picked.error(), "The active account changed");
  // The fake logs a staging call before it checks the epoch, so the lack of an entry shows that
  // the host itself stopped and did not rely on the core to refuse.
  for (const auto& call : core->calls()) EXPECT_EQ(call.rfind("stage_file:", 0), std::string::npos) << call;
  // The finished download stays in the cache although the call failed.
  const auto files = support::entries_below(cache.path() / "gifs");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].ends_with(".gif"));

  // Picked again under the new epoch: the cached file is staged without another download.
  auto staged = gif_media(*core, cache.path(), "https://static.klipy.com/full.gif", false, 8, net.network());
  ASSERT_TRUE(staged) << staged.error();
  // Still the one request from the first pick.
  EXPECT_EQ(net.stub().requests().size(), 1u);
}

}  // namespace
}  // namespace tovan::desktop
