#pragma once
// What the feature commands share: reading a required text key of a payload and
// finding the signed-in client.

#include <boost/json/fwd.hpp>

#include <string_view>

#include "base/result.h"
#include "bridge/bridge_state.h"

namespace tovan::bridge {

// The key's string value as a view into the payload; "<key> is required" when the payload is no
// object, or the key is absent or not a JSON string. An empty string is a value.
base::Result<std::string_view> required_string(const boost::json::value& payload, std::string_view key);

// The client held in the state (no new reference), or "Sign in before using the Matrix bridge.".
base::Result<matrix::Client*> require_client(const BridgeState& state);

}  // namespace tovan::bridge
