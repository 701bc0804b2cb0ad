#pragma once
// The sync task ("startSync"/"stopSync") and the one-shot sync inside commands.
// The task long-polls with a 30 s server time-out once a sync has succeeded (its first
// sync and the first after a failure answer at once) and always continues from the
// position the library recorded with the last stored response, so a restarted
// task neither replays nor notifies anything twice.

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <chrono>

#include "base/result.h"
#include "bridge/bridge_state.h"

namespace tovan::bridge {

inline constexpr std::chrono::seconds kSyncLongPoll{30};
inline constexpr std::chrono::seconds kSyncRequestTimeout{45};  // above the long-poll
inline constexpr std::chrono::seconds kSyncRetryPause{5};

// {"running": true}, or "Sign in before using the Matrix bridge." / the event cache's text.
base::Result<boost::json::value> handle_start_sync(BridgeState& state, BridgeRuntime& runtime);
// Sets the stop flag and aborts the task without waiting for it.
void stop_sync_task(BridgeState& state);
// One sync with a zero server time-out; pushes its change set, then moves `sync_token`.
boost::asio::awaitable<base::Status> sync_once(BridgeState& state);

}  // namespace tovan::bridge
