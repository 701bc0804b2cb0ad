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
    EXPECT_NE(entry.outcome, core::KeyringEntry::Outcome::failed) << entry.code;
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

INSTANTIATE_TEST_SUITE_P(SecretService, CredentialContract, ::testing::Values(&make_secret_service_keyring));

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

// Runs in a child process whose session bus does not exist (see below).
void check_store_without_service() {
  desktop::platform::SecretServiceStore store;
  expect_unavailable_keyring_texts(store);
}

TEST(SecretServiceStore, WithoutAServiceGivesTheTextsAndWritesNoFile) {
  if (std::getenv("TOVAN_CHILD_WITHOUT_SECRET_SERVICE") != nullptr) {
    check_store_without_service();
    return;
  }
  // A child process, because a process keeps its first bus connection. Its
  // home and data folders are empty and its bus address leads nowhere; it even
  // asks libsecret for the file backend, which the store must not use.
  TestFolder root;
  std::vector<std::string> environment;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    std::string entry = *variable;
    for (const char* replaced : {"DBUS_SESSION_BUS_ADDRESS=", "HOME=", "XDG_DATA_HOME=", "XDG_CONFIG_HOME=",
                                 "XDG_CACHE_HOME=", "XDG_RUNTIME_DIR=", "TMPDIR=", "SECRET_BACKEND="}) {
      if (entry.rfind(replaced, 0) == 0) entry.clear();
    }
    if (!entry.empty()) environment.push_back(entry);
  }
  for (const char* folder : {"home", "data", "config", "cache", "run", "tmp"}) {
    std::filesystem::create_directories(root.path() / folder);
  }
  environment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root.path() / "no-bus").string());
  environment.push_back("HOME=" + (root.path() / "home").string());
  environment.push_back("XDG_DATA_HOME=" + (root.path() / "data").string());
  environment.push_back("XDG_CONFIG_HOME=" + (root.path() / "config").string());
  environment.push_back("XDG_CACHE_HOME=" + (root.path() / "cache").string());
  environment.push_back("XDG_RUNTIME_DIR=" + (root.path() / "run").string());
  environment.push_back("TMPDIR=" + (root.path() / "tmp").string());
  environment.push_back("SECRET_BACKEND=file");
  environment.push_back("TOVAN_CHILD_WITHOUT_SECRET_SERVICE=1");
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=SecretServiceStore.WithoutAServiceGivesTheTextsAndWritesNoFile";
  std::vector<char*> argv{self.data(), filter.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's checks failed (see its output above)";
  EXPECT_EQ(entries_below(root.path()),
            (std::vector<std::string>{"cache", "config", "data", "home", "run", "tmp"}));
}

}  // namespace
}  // namespace tovan::testing
