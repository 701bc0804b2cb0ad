// What the GIF key command leaves in the memory it frees: the user's key arrives from the page as a
// member of the command's arguments, and no block freed while the command runs may still hold it,
// whichever way the command ends.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/credentials.h"
#include "core/gif_search.h"
#include "desktop/desktop_state.h"
#include "desktop/host_commands.h"
#include "tests/core_freed_memory/freed_blocks.h"
#include "tests/desktop/fake_core.h"
#include "tests/desktop/fake_shell.h"
#include "tests/desktop/temp_folder.h"
#include "tests/support/memory_credential_store.h"

namespace tovan::desktop {
namespace {

namespace json = boost::json;

class CoreWithKeyring : public testing::FakeCore {
 public:
  using FakeCore::FakeCore;
  std::shared_ptr<core::CredentialStore> credentials() override { return store; }
  std::shared_ptr<::tovan::testing::MemoryCredentialStore> store;
};

TEST(GifKeyMemory, TheKeyIsWipedOnEveryPath) {
  const std::string key = "gif-key-7f3a9c2e-look-for-me-0b1d";
  struct Case {
    std::string name;
    std::string value;  // what the page sends: the key with what makes the path
    bool keyring;
    std::string answer;
  };
  const std::vector<Case> cases{
      {"saved", "  " + key + "  ", true, "true"},
      {"refused for a control character", key + "\t", true, "error: Invalid GIF provider key"},
      {"refused for its length", key + std::string(600, 'k'), true, "error: Invalid GIF provider key"},
      {"refused for bad UTF-8", key + "\xff", true, "error: Invalid GIF provider key"},
      {"no keyring", key, false, "error: Credential store unavailable"},
  };
  for (const Case& c : cases) {
    testing::TempFolder folder;
    testing::FakeShell shell;
    auto core = std::make_shared<CoreWithKeyring>(folder.path());
    if (c.keyring) core->store = std::make_shared<::tovan::testing::MemoryCredentialStore>();
    DesktopState state{core, shell};
    json::value args = json::object{{"value", c.value}};
    std::optional<std::string> answer;

    ::tovan::testing::watch_freed_blocks(
        std::span(reinterpret_cast<const unsigned char*>(key.data()), key.size()));
    dispatch_host_command(state, "gif_key", std::move(args), [&](base::Result<json::value> result) {
      answer = result ? base::write_compact(*result) : "error: " + result.error();
    });
    const int found = ::tovan::testing::stop_watching_freed_blocks();

    EXPECT_EQ(answer, c.answer) << c.name;
    EXPECT_EQ(found, 0) << c.name << ": freed blocks held the key";
    if (c.keyring && c.answer == "true") {
      EXPECT_EQ(core->store->peek(core::service_target(core::kKlipyServiceName)), key);
    }
  }
}

}  // namespace
}  // namespace tovan::desktop
