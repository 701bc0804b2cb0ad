// The user's GIF service key on the real Secret Service (the throw-away gnome-keyring of the test
// run): saved trimmed, refused without touching the stored key, removed by a blank value.

#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>

#include "core/gif_search.h"
#include "desktop/platform/secret_service_store.h"

namespace tovan::testing {
namespace {

// Reads the entry itself through `read_entry`, so the test sees what the keyring holds,
// independent of how resolve_gif_api_key picks a key. A failed read is a test failure, not a
// missing key.
class Keyring : public desktop::platform::SecretServiceStore {
 public:
  std::optional<std::string> peek() {
    auto entry = read_entry(core::service_target(core::kKlipyServiceName));
    EXPECT_NE(entry.outcome, core::KeyringEntry::Outcome::failed) << entry.reason;
    if (entry.outcome != core::KeyringEntry::Outcome::found) return std::nullopt;
    return std::string(entry.blob.reveal_text());
  }
};

TEST(GifKeyKeyring, SavedRefusedAndRemoved) {
  // Stops before anything is written unless the run has its own keyring.
  ASSERT_STREQ(std::getenv("TOVAN_TEST_KEYRING"), "1") << "run under dbus-run-session -- scripts/lib/with-keyring";
  ::unsetenv("TOVANCHAT_KLIPY_API_KEY");
  Keyring keyring;
  struct Case {
    std::string value;
    std::string answer;  // "ok" or the failure text
    std::optional<std::string> stored;
  };
  // The longest key accepted: 512 characters are saved, 513 are refused.
  const std::string full(512, 'k');
  // The rows build on each other in one keyring: after a refusal the full key must still be there.
  // Spaces around a key are trimmed, but a trailing tab is refused. The repeated blank row shows
  // that removing an absent key also succeeds.
  for (const auto& [value, answer, stored] : std::initializer_list<Case>{
           {full, "ok", full},
           {full + "k", "Invalid GIF provider key", full},
           {"new-key\t", "Invalid GIF provider key", full},
           {"  new-key  ", "ok", "new-key"},
           {"   ", "ok", std::nullopt},
           {"   ", "ok", std::nullopt},
       }) {
    auto saved = core::save_gif_api_key(keyring, value);
    EXPECT_EQ(saved ? "ok" : saved.error(), answer) << value.size();
    EXPECT_EQ(keyring.peek(), stored) << value.size();
  }
  ASSERT_TRUE(core::save_gif_api_key(keyring, "from-keyring"));
  ::setenv("TOVANCHAT_KLIPY_API_KEY", "   ", 1);
  // A variable holding only spaces counts as unset, so the stored key is used.
  EXPECT_EQ(core::resolve_gif_api_key(keyring, "").reveal_text(), "from-keyring");
  ::unsetenv("TOVANCHAT_KLIPY_API_KEY");
  ASSERT_TRUE(core::save_gif_api_key(keyring, ""));
  EXPECT_EQ(core::resolve_gif_api_key(keyring, "").reveal_text(), "");
}

}  // namespace
}  // namespace tovan::testing
