#pragma once
// Routes a bridge command by name to its handler, with the state lock held by
// the caller, and runs the handler's work to completion on the bridge runtime.
// Names without a handler here go to the feature dispatcher (feature_dispatcher.cpp).

#include <boost/json/fwd.hpp>

#include <functional>
#include <string_view>

#include "base/result.h"
#include "bridge/bridge_state.h"

namespace tovan::bridge {

base::Result<boost::json::value> dispatch_bridge_command(BridgeState& state, std::string_view name,
                                                         boost::json::value payload);

// The feature commands' dispatcher: "Sign in before using the Matrix bridge."
// without a client, whatever the name; "Unknown feature command '<name>'" for a name it lacks.
base::Result<boost::json::value> run_feature_command(BridgeState& state, BridgeRuntime& runtime,
                                                     std::string_view name, boost::json::value payload);

// Where a test makes the restart after a paused command fail, which nothing outside the program can
// bring about: called with the state just before the restart. Unset in the program.
struct DispatcherTestHooks {
  std::function<void(BridgeState&)> before_sync_restart;
};
DispatcherTestHooks& dispatcher_test_hooks();

}  // namespace tovan::bridge
