#include "bridge/security/encryption_status.h"

#include <boost/json.hpp>

#include <optional>
#include <string>

#include "base/crypto.h"
#include "base/secret.h"
#include "base/unicode.h"
#include "bridge/command_input.h"
#include "bridge/live_sync.h"
#include "bridge/runtime.h"
#include "bridge/sign_in_text.h"
#include "matrix/client.h"
#include "matrix/encryption.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::bridge {

asio::awaitable<base::Result<json::value>> cross_signing_status(BridgeState& state) {
  auto client = require_client(state);
  if (!client) co_return client.failure();
  // Held for the whole call: a sign-out meanwhile must not take the encryption away under us.
  std::shared_ptr<matrix::Encryption> encryption = state.encryption;
  std::optional<matrix::crypto::OwnDeviceRecord> own;
  matrix::crypto::CrossSigningStatus keys;
  if (encryption) {
    own = encryption->own_device();
    keys = encryption->cross_signing_status();
  }
  // Only the library's check counts: it needs a valid owner signature and an identity trusted here.
  bool verified = own && own->owner_known && own->cross_signed_by_owner;
  if (!verified && encryption && keys.has_self_signing && own) {
    auto signed_now = co_await encryption->verify_own_device();
    if (!signed_now) co_return signed_now.failure();
    verified = true;
  }
  json::object status;
  status["isVerified"] = verified;
  status["hasMasterKey"] = encryption && keys.has_master;
  status["hasSelfSigningKey"] = encryption && keys.has_self_signing;
  status["hasUserSigningKey"] = encryption && keys.has_user_signing;
  status["deviceId"] = (*client)->device_id().value_or(std::string());
  co_return json::value(std::move(status));
}

asio::awaitable<base::Result<json::value>> handle_verification_status(BridgeState& state) {
  if (auto synced = co_await sync_once(state); !synced) co_return synced.failure();
  co_return co_await cross_signing_status(state);
}

namespace {

// The server's answer on whether it holds a backup, within kBackupCheckLimit.
asio::awaitable<base::Result<bool>> checked_backup_exists(matrix::Encryption& encryption) {
  auto answer = co_await with_time_limit(encryption.backup_exists_on_server(), kBackupCheckLimit);
  if (!answer) co_return base::fail(std::string(kBackupCheckTimedOut));
  co_return std::move(*answer);
}

}  // namespace

asio::awaitable<base::Result<json::value>> handle_account_health(BridgeState& state) {
  std::shared_ptr<matrix::Encryption> encryption = state.encryption;
  if (!encryption) co_return base::fail(std::string(kSignInFirstText));
  auto exists = co_await checked_backup_exists(*encryption);
  if (!exists) co_return exists.failure();
  json::object health;
  health["backupEnabled"] = encryption->backups_enabled();
  health["backupExists"] = *exists;
  health["recoveryState"] = std::string(matrix::recovery_state_word(encryption->recovery_state()));
  co_return json::value(std::move(health));
}

asio::awaitable<base::Result<json::value>> handle_recovery_enable(const json::value& payload, BridgeState& state) {
  const json::object* fields = payload.if_object();
  const json::value* confirmed = fields ? fields->if_contains("confirmed") : nullptr;
  if (confirmed == nullptr || !confirmed->is_bool() || !confirmed->get_bool())
    co_return base::fail(std::string(kRecoveryConfirmationRequired));
  std::shared_ptr<matrix::Encryption> encryption = state.encryption;
  if (!encryption) co_return base::fail(std::string(kSignInFirstText));
  // What an earlier, failed run of this device made is ours: the checks below must not refuse it.
  auto unfinished = encryption->recovery_set_up_unfinished();
  if (!unfinished) co_return unfinished.failure();
  auto exists = co_await checked_backup_exists(*encryption);
  if (!exists) co_return exists.failure();
  if (!*unfinished && (*exists || encryption->recovery_state() != matrix::RecoveryState::disabled))
    co_return base::fail(std::string(kRestoreExistingRecovery));
  auto key = co_await encryption->enable_recovery();
  if (!key) co_return key.failure();
  co_return json::value(json::object{{"recoveryKey", key->reveal_text()}});
}

namespace {

// The payload's key, trimmed, as a secret; the payload's own text is zeroed and emptied. A missing
// member, another JSON type or a payload that is not an object give the empty secret.
base::Secret take_recovery_key(json::value& payload) {
  json::object* fields = payload.if_object();
  json::value* member = fields ? fields->if_contains("recoveryKey") : nullptr;
  if (member == nullptr || !member->is_string()) return {};
  json::string& text = member->get_string();
  base::Secret key = base::Secret::from_text(base::trim_white_space(std::string_view(text.data(), text.size())));
  base::secure_zero(text.data(), text.size());
  text.clear();
  return key;
}

}  // namespace

asio::awaitable<base::Result<json::value>> handle_restore_recovery_key(BridgeState& state, json::value& payload) {
  base::Secret key = take_recovery_key(payload);
  auto client = require_client(state);
  if (!client) co_return client.failure();
  if (key.empty()) co_return base::fail(std::string(kMissingRecoveryKey));
  std::shared_ptr<matrix::Encryption> encryption = state.encryption;
  if (!encryption) co_return base::fail(std::string(kSignInFirstText));
  auto recovered = co_await encryption->recover(key);
  if (!recovered) co_return base::fail(recovered.error());
  // Fetches that failed for want of the backup key may now succeed: they start again when asked.
  abort_background_tasks(state);
  co_return co_await cross_signing_status(state);
}

}  // namespace tovan::bridge
