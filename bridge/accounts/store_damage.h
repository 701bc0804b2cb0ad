#pragma once
// A crypto store that a decryption finds damaged: the account's status line says so once, with
// what the user can do, and the messages it could not check never claim a missing key.

#include <string_view>

#include "bridge/bridge_state.h"

namespace tovan::bridge {

inline constexpr std::string_view kStoreDamageText =
    "This device's encryption store is damaged, so some messages cannot be decrypted. Restore keys from the "
    "key backup in Security settings, or sign out and sign in again.";
inline constexpr std::string_view kStoreDamageItemReason =
    "This device's encryption store is damaged, so this message cannot be decrypted here.";

// From now on the account's encryption reports the first damaged decryption as one
// "storageError" event of this account.
void report_store_damage(BridgeState& state);

}  // namespace tovan::bridge
