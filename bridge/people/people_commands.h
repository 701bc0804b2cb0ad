#pragma once
// The commands about people and spaces: the own profile, reader profiles for read
// receipts and the joined spaces, found by name for the feature dispatcher.

#include <boost/json/fwd.hpp>

#include <string_view>

#include "base/result.h"
#include "bridge/bridge_state.h"

namespace tovan::bridge {

using PeopleCommand = base::Result<boost::json::value> (*)(BridgeState&, BridgeRuntime&, boost::json::value);

// "getProfile", "setDisplayName", "uploadAvatar", "removeAvatar", "receiptProfiles", "spaces" and "spaceList"; null for any
// other name. Each checks the sign-in itself, at its own step.
PeopleCommand people_command(std::string_view name);

}  // namespace tovan::bridge
