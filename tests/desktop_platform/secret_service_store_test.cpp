#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "desktop/platform/secret_service_store.h"
#include "tests/support/credential_contract.h"
#include "tests/support/test_folder.h"

extern char** environ;

namespace tovan::testing {
namespace {

// The real store, with its keyring calls opened up for planting and peeking.
class ExposedSecretServiceStore : public desktop::platform::SecretServiceStore {
 public:
  using SecretServiceStore::delete_entry;
  using SecretServiceStore::read_entry;
  using SecretServiceStore::write_entry;
};

class SecretServiceKeyring final : public KeyringUnderTest {
 public:
  core::CredentialStore& store() override { return store_; }
  void plant(const std::string& target, std::string_view blob) override {
    ASSERT_TRUE(store_.write_entry(target, base::SecretView(blob)).ok) << target;
  }
  std::optional<std::string> peek(const std::string& target) override {
    auto entry = store_.read_entry(target);
    EXPECT_NE(entry.outcome, core::KeyringEntry::Outcome::failed) << entry.reason;
    if (entry.outcome != core::KeyringEntry::Outcome::found) return std::nullopt;
    return std::string(entry.blob.reveal_text());
  }

 private:
  ExposedSecretServiceStore store_;
};

std::unique_ptr<KeyringUnderTest> make_secret_service_keyring() {
  // Only ever the throw-away keyring of scripts/lib/with-keyring, never a user's own.
  EXPECT_STREQ(std::getenv("TOVAN_TEST_KEYRING"), "1") << "run under dbus-run-session -- scripts/lib/with-keyring";
  if (std::getenv("TOVAN_TEST_KEYRING") == nullptr) std::abort();
  return std::make_unique<SecretServiceKeyring>();
}

INSTANTIATE_TEST_SUITE_P(SecretService, CredentialContract,
                         ::testing::Values(KeyringKind{"SecretService", &make_secret_service_keyring}), keyring_name);

// Output of a command, and whether it succeeded.
std::pair<bool, std::string> run(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {false, output};
  std::array<char, 4096> buffer{};
  while (std::size_t got = std::fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), got);
  return {::pclose(pipe) == 0, output};
}

TEST(SecretServiceStore, ItemsCarryTheSchemaAndTargetAttributes) {
  make_secret_service_keyring();
  ExposedSecretServiceStore store;
  const auto account = fresh_name("visible-");
  ASSERT_TRUE(store.write_secrets(account, make_secrets("tok", std::nullopt, "pw")));
  // Another Secret Service client finds the item by its attributes alone.
  auto [found, secret] = run("secret-tool lookup xdg:schema io.tovanchat.Credential target 'TovanChat.Matrix/" +
                             account + "'");
  ASSERT_TRUE(found);
  EXPECT_EQ(secret, R"({"version":2,"accessToken":"tok","refreshToken":null,"storePassphrase":"pw","isLegacy":false})");

  ASSERT_TRUE(store.write_service_key("klipy-" + account, base::SecretView(std::string_view("key"))));
  EXPECT_EQ(run("secret-tool lookup target 'TovanChat.Service/klipy-" + account + "'").second, "key");
  ASSERT_TRUE(store.write_service_key("klipy-" + account, base::SecretView(std::string_view())));
  EXPECT_FALSE(run("secret-tool lookup target 'TovanChat.Service/klipy-" + account + "'").first);
}

// Runs this test program again as a child, for a test that needs a process of
// its own (a process keeps its first bus connection). `wrapper` comes before
// the program; `replaced` are set in the child's environment (an empty value
// removes the variable). Answers whether the child's run passed.
bool run_in_child(const std::string& test, std::vector<std::string> wrapper,
                  const std::vector<std::pair<std::string, std::string>>& replaced) {
  std::vector<std::string> environment;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    std::string entry = *variable;
    bool keep = true;
    for (const auto& [name, value] : replaced) keep = keep && entry.rfind(name + "=", 0) != 0;
    if (keep) environment.push_back(entry);
  }
  for (const auto& [name, value] : replaced) {
    if (!value.empty()) environment.push_back(name + "=" + value);
  }
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> arguments = std::move(wrapper);
  arguments.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
  arguments.push_back("--gtest_filter=" + test);
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return false;
  int status = 0;
  if (waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(SecretServiceStore, WithoutAServiceGivesTheTextsAndWritesNoFile) {
  if (std::getenv("TOVAN_CHILD_WITHOUT_SECRET_SERVICE") != nullptr) {
    desktop::platform::SecretServiceStore store;
    expect_unavailable_keyring_texts(store, core::kNoSecretService);
    return;
  }
  // The child's home and data folders are empty and its bus address leads
  // nowhere; it even asks libsecret for its file backend, which the store
  // must never use.
  TestFolder root;
  for (const char* folder : {"home", "data", "config", "cache", "run", "tmp"}) {
    std::filesystem::create_directories(root.path() / folder);
  }
  EXPECT_TRUE(run_in_child("SecretServiceStore.WithoutAServiceGivesTheTextsAndWritesNoFile", {},
                           {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root.path() / "no-bus").string()},
                            {"HOME", (root.path() / "home").string()},
                            {"XDG_DATA_HOME", (root.path() / "data").string()},
                            {"XDG_CONFIG_HOME", (root.path() / "config").string()},
                            {"XDG_CACHE_HOME", (root.path() / "cache").string()},
                            {"XDG_RUNTIME_DIR", (root.path() / "run").string()},
                            {"TMPDIR", (root.path() / "tmp").string()},
                            {"SECRET_BACKEND", "file"},
                            {"TOVAN_CHILD_WITHOUT_SECRET_SERVICE", "1"}}))
      << "the child's checks failed (see its output above)";
  EXPECT_EQ(entries_below(root.path()), (std::vector<std::string>{"cache", "config", "data", "home", "run", "tmp"}));
}

TEST(SecretServiceStore, LockedKeyringFailsWithoutPromptingAndKeepsEntries) {
  if (std::getenv("TOVAN_CHILD_LOCKED_KEYRING") == nullptr) {
    // A keyring of its own: locking it must not disturb other tests.
    EXPECT_TRUE(run_in_child("SecretServiceStore.LockedKeyringFailsWithoutPromptingAndKeepsEntries",
                             {"dbus-run-session", "--", TOVAN_SOURCE_DIR "/scripts/lib/with-keyring"},
                             {{"TOVAN_CHILD_LOCKED_KEYRING", "1"}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}))
        << "the child's checks failed (see its output above)";
    return;
  }
  make_secret_service_keyring();
  ExposedSecretServiceStore store;
  ASSERT_TRUE(store.write_secrets("locked", make_secrets("tok", std::nullopt, "pw")));
  ASSERT_TRUE(store.write_service_key("locked", base::SecretView(std::string_view("key"))));
  ASSERT_TRUE(run("gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
                  "--method org.freedesktop.Secret.Service.Lock "
                  "\"['/org/freedesktop/secrets/collection/login']\" >/dev/null")
                  .first);

  EXPECT_EQ(error_of(store.read_secrets("locked")),
            "Keyring read failed: the keyring is locked; saved credentials preserved");
  EXPECT_EQ(error_of(store.read_service_key("locked")), "Unlock the keyring to use this service");
  // A locked item is not "already gone".
  EXPECT_EQ(error_of(store.write_service_key("locked", base::SecretView(std::string_view()))),
            "Could not clear the service key in the keyring");
  // Writing asks the keyring to unlock; with no one to answer, it fails.
  EXPECT_EQ(error_of(store.write_service_key("locked", base::SecretView(std::string_view("other")))),
            "Could not save service key in the keyring");
  EXPECT_EQ(error_of(store.write_secrets("locked", make_secrets("new", std::nullopt, "pw"))),
            "Keyring write failed: the keyring is locked");
}

}  // namespace
}  // namespace tovan::testing
