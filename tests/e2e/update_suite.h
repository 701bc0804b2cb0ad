#pragma once
// The per-user copy a user has after a release's first install: this build's program packed by
// scripts/package and laid out by the package's own install.sh in the run's throw-away home.

#include <filesystem>
#include <string>

namespace tovan::test::e2e {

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

}  // namespace tovan::test::e2e
