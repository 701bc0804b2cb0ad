#pragma once
// Routes a bridge command by name to its handler, with the state lock held by the caller, and
// runs the handler's work to completion on the bridge runtime. The names come from the one
// command table, joined from the lists of the topic folders (their commands.cpp).

#include <boost/json/fwd.hpp>

#include <functional>
#include <string_view>

#include "base/result.h"
#include "bridge/bridge_state.h"
#include "bridge/command_table.h"

namespace tovan::bridge {

// A name no list holds: "Sign in before using the Matrix bridge." without a client, else
// "Unknown feature command '<name>'".
base::Result<boost::json::value> dispatch_bridge_command(BridgeState& state, std::string_view name,
                                                         boost::json::value payload);

// The bridge's command table, joined once; a name that two lists claim fails it, and with it the
// bridge's start.
const base::Result<CommandTable>& bridge_command_table();

// Where a test makes the restart after a paused command fail, which nothing outside the program can
// bring about: called with the state just before the restart. Unset in the program.
struct DispatcherTestHooks {
  std::function<void(BridgeState&)> before_sync_restart;
};
DispatcherTestHooks& dispatcher_test_hooks();

}  // namespace tovan::bridge
