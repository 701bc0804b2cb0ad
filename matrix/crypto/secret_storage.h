#pragma once
// Secret storage (m.secret_storage.v1.aes-hmac-sha2): the account's secrets
// kept in its account data, each encrypted under a secret storage key. No I/O:
// the caller fetches and writes the account data.

#include <boost/json/object.hpp>

#include <array>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"

namespace tovan::matrix::crypto {

inline constexpr std::string_view kSecretStorageAlgorithm = "m.secret_storage.v1.aes-hmac-sha2";
inline constexpr std::string_view kDefaultKeyType = "m.secret_storage.default_key";
inline constexpr std::string_view kKeyDescriptionPrefix = "m.secret_storage.key.";

// The secrets this library keeps and shares.
inline constexpr std::string_view kMasterKeySecret = "m.cross_signing.master";
inline constexpr std::string_view kSelfSigningKeySecret = "m.cross_signing.self_signing";
inline constexpr std::string_view kUserSigningKeySecret = "m.cross_signing.user_signing";
inline constexpr std::string_view kBackupKeySecret = "m.megolm_backup.v1";
inline constexpr std::array<std::string_view, 4> kKnownSecrets{kMasterKeySecret, kSelfSigningKeySecret,
                                                               kUserSigningKeySecret, kBackupKeySecret};

inline constexpr std::string_view kWrongSecretStorageKey = "The recovery key does not open the account's secret storage";

// Checks a key against its description (m.secret_storage.key.<id> content).
// A description without iv and mac cannot be checked and counts as valid; the
// secrets' own MACs then catch a wrong key.
base::Status check_secret_storage_key(const boost::json::object& description, base::SecretView key);
// The description of a new key: algorithm, iv and mac of its check.
boost::json::object describe_secret_storage_key(base::SecretView key);

// {iv, ciphertext, mac}, unpadded base64, for one secret under one key; the
// secret's name is bound in.
boost::json::object encrypt_secret(base::SecretView key, std::string_view name, base::SecretView value);
// The secret's value; fails with kWrongSecretStorageKey when the MAC does not match.
base::Result<base::Secret> decrypt_secret(base::SecretView key, std::string_view name,
                                          const boost::json::object& encrypted);

}  // namespace tovan::matrix::crypto
