#pragma once
// The state of this device's encryption safety net: whether it is cross-signed by its owner
// ("verificationStatus") and whether the account's key backup and recovery are in place
// ("accountHealth"), setting recovery up ("recoveryEnable") and restoring with a recovery key
// ("restoreRecoveryKey").

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <chrono>

#include "base/result.h"
#include "bridge/bridge_state.h"

namespace tovan::bridge {

// How long the server's backup check may take before the command gives up.
inline constexpr std::chrono::seconds kBackupCheckLimit{10};
inline constexpr std::string_view kBackupCheckTimedOut = "Backup check timed out";

// {isVerified, hasMasterKey, hasSelfSigningKey, hasUserSigningKey, deviceId}. Signs this device and
// uploads the signature when it is not signed yet but the self-signing key is held here.
boost::asio::awaitable<base::Result<boost::json::value>> cross_signing_status(BridgeState& state);

// One sync request first, so the answer sees the newest device lists and keys.
boost::asio::awaitable<base::Result<boost::json::value>> handle_verification_status(BridgeState& state);

// {backupEnabled, backupExists, recoveryState}.
boost::asio::awaitable<base::Result<boost::json::value>> handle_account_health(BridgeState& state);

inline constexpr std::string_view kRecoveryConfirmationRequired = "Explicit recovery setup confirmation is required";
inline constexpr std::string_view kRestoreExistingRecovery =
    "Existing or unknown recovery state: restore your existing recovery key instead";

// Sets recovery up for an account that has none and answers {recoveryKey} once; the bridge keeps
// no copy. A set-up left unfinished on this device is finished instead, with the same key.
boost::asio::awaitable<base::Result<boost::json::value>> handle_recovery_enable(const boost::json::value& payload,
                                                                                BridgeState& state);

inline constexpr std::string_view kMissingRecoveryKey = "Missing recovery key.";

// Opens the account's secret storage with the payload's `recoveryKey`, takes its keys into this
// device, and answers the cross-signing status read right after. The key's text in `payload` is
// zeroed and emptied before anything else, on every outcome; the bridge keeps no copy.
boost::asio::awaitable<base::Result<boost::json::value>> handle_restore_recovery_key(BridgeState& state,
                                                                                     boost::json::value& payload);

}  // namespace tovan::bridge
