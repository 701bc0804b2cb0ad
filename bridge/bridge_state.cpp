#include "bridge/bridge_state.h"

namespace tovan::bridge {

void abort_background_tasks(BridgeState& state) {
  for (const auto& task : state.tasks) task.abort();
  state.tasks.clear();
  state.avatar_fetch_keys.clear();
}

void begin_new_account(BridgeState& state) {
  state.sas_verification.reset();
  state.verification_request.reset();
  state.events->begin_account();
}

}  // namespace tovan::bridge
