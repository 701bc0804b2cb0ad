#include "bridge/accounts/commands.h"

#include <boost/json.hpp>

#include "bridge/accounts/restore.h"
#include "bridge/accounts/sign_in.h"
#include "bridge/live_sync.h"
#include "matrix/client.h"
#include "matrix/encryption.h"

namespace json = boost::json;

namespace tovan::bridge {
namespace {

base::Result<json::value> reset_session(BridgeState& state, BridgeRuntime&, json::value) {
  stop_sync_task(state);
  abort_background_tasks(state);
  state.encryption.reset();
  state.client.reset();
  state.session.reset();
  state.sync_token.reset();
  // Relations and verification flows belong to the account that is signing out.
  state.sas_verification.reset();
  state.verification_request.reset();
  state.typing_notices.reset();
  if (auto map = state.relations->lock()) **map = RelationMap{};
  {
    auto latest = state.latest_activity->lock("Account unavailable");
    if (!latest) return latest.failure();
    (*latest)->clear();
  }
  // Events a stopping task still pushes belong to the account that is gone.
  state.events->begin_account();
  if (auto cleared = state.events->clear(); !cleared) return cleared.failure();
  return json::value(nullptr);
}

}  // namespace

CommandList accounts_commands() {
  static const Command commands[] = {
      {"login", on_runtime(handle_login)},
      {"restoreSession", on_runtime(handle_restore_session)},
      {"resetSession", reset_session},
  };
  return commands;
}

}  // namespace tovan::bridge
