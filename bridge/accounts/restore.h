#pragma once
// "restoreSession": the saved session on the account's existing store, after
// the saved device has been checked; never creates encryption state.

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "base/result.h"
#include "bridge/bridge_state.h"

namespace tovan::bridge {

boost::asio::awaitable<base::Result<boost::json::value>> handle_restore_session(BridgeState& state,
                                                                               boost::json::value payload);

}  // namespace tovan::bridge
