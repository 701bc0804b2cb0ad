// Which home each folder of the program lands in, as the core, the bridge and the host compute
// it: small settings in the configuration home, account data in the data home, what can be thrown
// away in the cache home.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>

#include "bridge/accounts/data_folders.h"
#include "core/account_lifecycle.h"
#include "core/config_files.h"
#include "desktop/media_access.h"

namespace tovan::desktop {
namespace {

namespace fs = std::filesystem;

// Sets the variables for one case and puts the earlier values back afterwards.
class Environment {
 public:
  // A value of nullopt removes the variable. The change is for the whole process, so no other
  // thread should be reading the environment while an instance is being made or destroyed.
  explicit Environment(std::map<std::string, std::optional<std::string>> values) {
    for (const auto& [name, value] : values) {
      const char* earlier = std::getenv(name.c_str());
      // Copied into a string before setenv, which may invalidate the pointer from getenv. nullopt
      // remembers that the variable was not set, so the destructor removes it again instead of
      // leaving it empty.
      saved_[name] = earlier ? std::optional<std::string>(earlier) : std::nullopt;
      if (value) ::setenv(name.c_str(), value->c_str(), 1); else ::unsetenv(name.c_str());
    }
  }
  ~Environment() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1); else ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

template <typename T>
fs::path or_empty(const base::Result<T>& result) {
  // A failure becomes an empty path, which matches no expected folder, so it shows up as a failed
  // comparison and the error is never dereferenced.
  return result ? fs::path(*result) : fs::path();
}

// Compares component by component, so /x/database is not inside /x/data although the text begins
// the same. A path equal to the home counts as inside.
bool inside(const fs::path& path, const fs::path& home) {
  auto p = path.begin();
  for (auto h = home.begin(); h != home.end(); ++h, ++p) {
    if (p == path.end() || *p != *h) return false;
  }
  return true;
}

// Runs the whole table of folders under each set of variables: homes given, homes unset, and
// relative homes, which must give the same result as unset ones.
TEST(FolderRules, EveryPathLandsInItsHome) {
  enum Home { config, data, cache };
  struct Case {
    std::string name;
    std::optional<std::string> config_home, data_home, cache_home;
    fs::path expected_config, expected_data, expected_cache;
  };
  const fs::path home = "/home/tester";
  for (const auto& c : std::initializer_list<Case>{
           {"set", "/x/config", "/x/data", "/x/cache", "/x/config", "/x/data", "/x/cache"},
           {"unset", std::nullopt, std::nullopt, std::nullopt, home / ".config", home / ".local/share", home / ".cache"},
           {"relative (ignored)", "x/config", "x/data", "x/cache", home / ".config", home / ".local/share",
            home / ".cache"}}) {
    SCOPED_TRACE(c.name);
    // Must come before the folder functions are called, since they are expected to follow these
    // variables. It lives for one pass of the loop, so each case starts from the original
    // environment.
    Environment environment({{"HOME", home.string()},
                             {"XDG_CONFIG_HOME", c.config_home},
                             {"XDG_DATA_HOME", c.data_home},
                             {"XDG_CACHE_HOME", c.cache_home}});
    const fs::path data_dir = or_empty(core::data_dir());
    const fs::path bridge_data = or_empty(bridge::local_data_dir());
    const fs::path bridge_cache = or_empty(bridge::local_cache_dir());
    const bridge::MediaFolders media = bridge::process_media_folders(bridge_cache);
    struct Rule {
      std::string what;
      fs::path path;
      Home home;
      fs::path below;  // the path relative to its home
    };
    // parent_path drops the last component where it depends on the account, the address or the
    // run, leaving the fixed part to compare.
    for (const auto& rule : std::initializer_list<Rule>{
             {"configuration files", or_empty(core::config_dir()), config, "korvane/config"},
             {"feature vaults", data_dir / core::kFeatureVaultFolder, data, "korvane/encrypted-features"},
             {"sign-in journal", data_dir / core::kLoginJournalFolder, data, "korvane/login-journal"},
             {"account stores", bridge::account_store_dir(bridge_data, "https://h/", "@u:h").parent_path(), data,
              "korvane/accounts"},
             {"instance lock", or_empty(desktop_data_dir()), data, "korvane"},
             // Not in the cache home, which the page's sandbox can write.
             {"avatars", bridge::avatar_cache_dir(bridge_cache, "mxc://h/a").parent_path(), data,
              "korvane/cache/avatars"},
             {"media", media.cache, data, "korvane/cache/media"},
             {"decrypted media", media.temporary.parent_path(), data, "korvane/temp"},
             {"media check roots", base::cache_roots(or_empty(desktop_cache_dir())).cache, data, "korvane/cache"},
         }) {
      // In the "unset" case, for example, the feature vaults belong to the data home and are
      // expected at /home/tester/.local/share/korvane/encrypted-features.
      const fs::path expected_home =
          rule.home == config ? c.expected_config : rule.home == data ? c.expected_data : c.expected_cache;
      EXPECT_EQ(rule.path, expected_home / rule.below) << rule.what;
      // Checks the other homes separately, so that a folder in the wrong one is reported with the
      // name of that home.
      for (const fs::path& other : {c.expected_config, c.expected_data, c.expected_cache}) {
        if (other != expected_home) {
          EXPECT_FALSE(inside(rule.path, other)) << rule.what << " in " << other;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tovan::desktop
