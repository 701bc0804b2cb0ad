#pragma once
// Installing an account and the pending-login journal: the pieces that sign-in,
// restore, sign-out and stop-and-save share.

#include <string_view>

#include "base/result.h"
#include "core/session.h"
#include "core/vault.h"

namespace tovan::core {

class Application;

// Installs a new Account under a new epoch and asks the bridge to start syncing.
base::Status start_account_sync(Application& app, Session session, AccountVault vault);

// Finishes a sign-in that was interrupted between the network login and the local
// records. Runs before every account operation; with nothing pending it returns at once.
base::Status recover_pending_login(Application& app);

// Where the pending sign-in is journaled: the credential account name of the pending
// credential, the journal vault's folder and its key context (16 ASCII characters
// without NUL, so it can never equal an account's context).
inline constexpr std::string_view kPendingLoginAccount = "TovanChat.PendingLogin";
inline constexpr std::string_view kLoginJournalFolder = "login-journal";
inline constexpr std::string_view kLoginJournalContext = "tovan-login-jrnl";
inline constexpr std::string_view kFeatureVaultFolder = "encrypted-features";

// The key context of an account's feature vault: account ID, NUL, device ID.
std::string account_key_context(const Session& session);

}  // namespace tovan::core
