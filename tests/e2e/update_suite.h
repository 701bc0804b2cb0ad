#pragma once
// What the update entries share: the per-user copy a user has after a release's first install (this
// build's program packed by scripts/package and laid out by the package's own install.sh in the run's
// throw-away home), the update server's stub under the build's update host, and the Updates section.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/e2e/program_session.h"
#include "tests/support/stub_server.h"

namespace tovan::test::e2e {

inline constexpr char kUpdateHost[] = TOVAN_E2E_UPDATE_HOST;
inline constexpr char kUpdateFolder[] = TOVAN_E2E_UPDATE_FOLDER;

// Packs the build's program as `version` into `out` (tovan-chat-<version>-linux-x86_64.tar.gz) and,
// given a minisign secret key, signs it with the trusted comment the updater asks for. Gives the
// archive; its signature lies beside it with ".minisig" added.
std::filesystem::path pack_program(const std::filesystem::path& out, const std::string& version,
                                   const std::string& secret_key = "");

// Unpacks `archive` and runs its install.sh with the run's home; gives the launcher
// ~/.local/bin/tovan-chat.
std::filesystem::path install_package(const std::filesystem::path& archive);

// ~/.local/lib/tovan-chat: versions/, current.
std::filesystem::path installed_root();
// The program of one installed version: versions/<version>/bin/tovan-chat.
std::filesystem::path installed_program(const std::string& version);

// The manifest of the update stub: `version` for linux-x86_64 at `url` with its minisign signature
// file's bytes, `size` bytes long, under user agreement `agreement`.
std::string update_manifest(const std::string& version, const std::string& notes, const std::string& url,
                            const std::string& signature_file, std::uint64_t size, int agreement);

class UpdateSuite : public ProgramSession {
 protected:
  // The stub's path of a package; the manifest's path is /updates/<folder>/stable.json.
  static std::string package_path(const std::string& version);
  static bool is_manifest_request(const testing::StubRequest& r);

  // How many requests to the update host ended in `suffix`; waits up to a minute for `count`.
  static std::size_t requests_ending(const std::string& suffix);
  static void wait_for_requests(const std::string& suffix, std::size_t count);

  // Settings → "Updates & what’s new".
  static void open_updates_section();
  static void wait_for_phase(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30));
  static void wait_for_text(const std::string& what, const std::string& selector, const std::string& text);
  static void click_button(const std::string& label);

  static inline std::unique_ptr<testing::StubServer> stubs_;
};

}  // namespace tovan::test::e2e
