#pragma once
// Account secrets and service keys in the system keyring. The rules (target
// names, size limits, texts) live here; a platform supplies the three keyring
// calls on one entry. Secrets never reach a file: there is no fallback store.

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"

namespace tovan::core {

// The credential record of an account.
struct Secrets {
  std::uint32_t version = 2;  // usable only from 2 on
  base::Secret access_token;
  std::optional<base::Secret> refresh_token;
  std::optional<base::Secret> store_passphrase;  // usable only when present and not empty
  bool is_legacy = false;

  Secrets clone() const;
};

// The record as compact JSON with its members in field order (version,
// accessToken, refreshToken, storePassphrase, isLegacy); absent tokens as null.
base::Secret secrets_to_json_text(const Secrets& secrets);
// Parses that text. Fails with "This legacy credential requires an explicit
// account recovery; it has been preserved" when it is not such a record.
base::Result<Secrets> secrets_from_json_text(std::string_view text);
// The same five members as a JSON value, for records kept inside the vault.
boost::json::object secrets_to_json(const Secrets& secrets);
base::Result<Secrets> secrets_from_json(const boost::json::value& value);

// Target names: "TovanChat.Matrix/{account}", "Korvane.Matrix/{account}"
// (legacy, read only), "TovanChat.Service/{name}".
std::string account_target(std::string_view account);
std::string legacy_account_target(std::string_view account);
std::string service_target(std::string_view service);

// What the keyring answered for one entry.
struct KeyringEntry {
  enum class Outcome { found, missing, failed };
  Outcome outcome = Outcome::missing;
  base::Secret blob;   // the stored bytes when found
  std::string reason;  // why, when failed: one of the kKeyring... texts or the service's message
};

// Success, or why not (as KeyringEntry::reason).
struct KeyringStatus {
  bool ok = true;
  std::string reason;
};

// The reasons a platform gives for the two failures the user can act on.
inline constexpr std::string_view kKeyringLocked = "the keyring is locked";
inline constexpr std::string_view kNoSecretService = "no Secret Service is running";

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The account's Secrets: the current target first, then the legacy one;
  // nullopt when neither exists.
  base::Result<std::optional<Secrets>> read_secrets(std::string_view account);
  // Replaces the current target's record as a whole.
  base::Status write_secrets(std::string_view account, const Secrets& secrets);

  // Reads and checks one account entry.
  base::Result<std::optional<Secrets>> read_credential(const std::string& target);

  // A user's key for an outside service; nullopt when none is stored.
  base::Result<std::optional<base::Secret>> read_service_key(std::string_view service);
  // Stores the key; an empty text removes it.
  base::Status write_service_key(std::string_view service, base::SecretView key);

 protected:
  // The platform's keyring: one generic entry per target name.
  virtual KeyringEntry read_entry(const std::string& target) = 0;
  // Creates or replaces the entry as a whole.
  virtual KeyringStatus write_entry(const std::string& target, base::SecretView blob) = 0;
  // Removes the entry; a missing entry counts as done.
  virtual KeyringStatus delete_entry(const std::string& target) = 0;
};

}  // namespace tovan::core
