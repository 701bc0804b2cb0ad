#pragma once
// A bridge state of its own with no client yet: a runtime, an event queue and the stand-ins an
// open account replaces, for the dispatcher's checks that come before any request.

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "bridge/bridge_state.h"

namespace tovan::bridge::testing {

// Without a runtime (where it could not start) the caller's own check fails.
inline BridgeState state_without_client() {
  BridgeState state;
  auto runtime = BridgeRuntime::create(2);
  EXPECT_TRUE(runtime) << (runtime ? "" : runtime.error());
  if (runtime) state.runtime = std::move(*runtime);
  state.events = std::make_shared<EventQueue>();
  state.latest_activity = std::make_shared<LatestActivity>("Account unavailable");
  state.relations = std::make_shared<SharedRelations>("Relations unavailable");
  return state;
}

}  // namespace tovan::bridge::testing
