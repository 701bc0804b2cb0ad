/*
 * Steps that clear account state: one drops the background tasks, the other ends the verification
 * flows before it resets the event queue.
 */
#include "bridge/bridge_state.h"

#include "bridge/timeline/history_record.h"

namespace tovan::bridge {

boost::json::value sync_history_record(std::string_view room_id, const boost::json::value& event, bool undecryptable) {
  return boost::json::value(history_record_from_event(room_id, event, undecryptable));
}

void abort_background_tasks(BridgeState& state) {
  for (const auto& task : state.tasks) task.abort();
  state.tasks.clear();
  state.avatar_fetch_keys.clear();
}

void begin_new_account(BridgeState& state) {
  state.sas_verification.reset();
  state.verification_request.reset();
  // The pointer is not checked, so `state.events` must be set by now.
  state.events->begin_account();
}

}  // namespace tovan::bridge
