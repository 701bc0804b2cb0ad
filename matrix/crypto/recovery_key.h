#pragma once
// The recovery key as the user sees it: the 32-byte secret storage key behind
// the prefix 0x8B 0x01 and a parity byte, in base58, in groups of four.

#include <string_view>

#include "base/result.h"
#include "base/secret.h"

namespace tovan::matrix::crypto {

inline constexpr std::size_t kRecoveryKeyLength = 32;

// Refusal texts, one per fault, so that the user can tell a typing slip from a
// key of another kind.
inline constexpr std::string_view kRecoveryKeyBadCharacter =
    "The recovery key contains a character that cannot be in a recovery key";
inline constexpr std::string_view kRecoveryKeyBadLength = "The recovery key has the wrong length";
inline constexpr std::string_view kRecoveryKeyBadPrefix = "This is not a recovery key";
inline constexpr std::string_view kRecoveryKeyBadParity = "The recovery key has a typing error";

// The text form of a 32-byte key ("EsTc 5rr1 ..."); the caller wipes it.
base::Secret encode_recovery_key(base::SecretView key);
// The 32-byte key; white space anywhere is ignored.
base::Result<base::Secret> decode_recovery_key(std::string_view text);

}  // namespace tovan::matrix::crypto
