#pragma once
// Finding an account's existing store folder under every equivalent form of its
// homeserver URL, and the strict check restore makes before opening it. Neither
// creates, renames nor deletes anything.

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"
#include "matrix/store_passphrase.h"

namespace tovan::bridge {

inline constexpr std::string_view kCannotInspectStoreText =
    "Cannot inspect the saved Matrix store; account files preserved.";

// None, the one existing folder, or an error text.
base::Result<std::optional<std::filesystem::path>> select_account_store(const std::filesystem::path& data_dir,
                                                                        std::string_view homeserver,
                                                                        std::string_view user_id);
// The folder, which must hold both store databases with content.
base::Result<std::filesystem::path> check_saved_store(const std::filesystem::path& data_dir,
                                                      std::string_view homeserver, std::string_view user_id);

// The core draws every store passphrase as the Base64 text of 32 random bytes and
// keeps it in the Secret Service: a passphrase of that form needs no stretching.
// Any other text is of unknown origin and keeps the slow derivation.
matrix::PassphraseOrigin store_passphrase_origin(base::SecretView passphrase);

// Whether anything (a link included) is at the path: true, false, or "cannot inspect".
base::Result<bool> path_exists(const std::filesystem::path& path);

}  // namespace tovan::bridge
