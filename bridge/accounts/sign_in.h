#pragma once
// "login": password sign-in that creates the account's new device and its
// encrypted store. A new device is never set up over an existing store.

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "base/result.h"
#include "bridge/bridge_state.h"

namespace tovan::bridge {

inline constexpr std::string_view kExistingStoreText =
    "An existing Matrix device store was found. Restore the saved account to preserve its keys; the store was not "
    "reset.";

boost::asio::awaitable<base::Result<boost::json::value>> handle_login(BridgeState& state, boost::json::value payload);

// Overwrites the payload's secret members (password, passphrase, tokens) in place.
void wipe_payload_secrets(boost::json::value& payload);

}  // namespace tovan::bridge
