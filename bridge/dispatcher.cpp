#include "bridge/dispatcher.h"

#include <boost/json.hpp>

#include <functional>

#include "bridge/accounts/restore.h"
#include "bridge/accounts/sign_in.h"
#include "bridge/live_sync.h"
#include "matrix/client.h"
#include "matrix/encryption.h"

namespace json = boost::json;

namespace tovan::bridge {
namespace {

using Handler = std::function<base::Result<json::value>(BridgeState&, BridgeRuntime&, json::value)>;

// How a command treats a running sync task.
enum class SyncPause {
  none,
  room_change,   // stop, clear the token, run, then sync once (warning on failure), restart
  metadata,      // stop, clear the token, run, restart; a failed restart fails the command
  keep_token,    // stop, run, restart; the token survives
};

struct Route {
  std::string_view name;
  Handler handler;
  SyncPause pause = SyncPause::none;
};

template <typename Work>
Handler on_runtime(Work work) {
  return [work](BridgeState& state, BridgeRuntime& runtime, json::value payload) {
    return run_to_completion(runtime.executor(), work(state, std::move(payload)));
  };
}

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

const std::vector<Route>& routes() {
  static const std::vector<Route> table = {
      {"login", on_runtime(handle_login)},
      {"restoreSession", on_runtime(handle_restore_session)},
      {"resetSession", reset_session},
      {"startSync", [](BridgeState& s, BridgeRuntime& r, json::value) { return handle_start_sync(s, r); }},
      {"stopSync",
       [](BridgeState& s, BridgeRuntime&, json::value) -> base::Result<json::value> {
         stop_sync_task(s);
         return json::value(json::object());
       }},
      {"joinRoom", nullptr, SyncPause::room_change},
      {"createRoom", nullptr, SyncPause::room_change},
      {"metadataRoom", nullptr, SyncPause::metadata},
      {"metadataPage", nullptr, SyncPause::metadata},
      {"metadataWrite", nullptr, SyncPause::metadata},
      {"verificationStatus", nullptr, SyncPause::keep_token},
  };
  return table;
}

void set_sync_warning(base::Result<json::value>& result, const std::string& text) {
  if (!result) return;
  if (!result->is_object()) *result = json::object();  // a join or create answers with an object
  result->get_object()["syncWarning"] = text;
}

base::Result<json::value> run_paused(const Route& route, BridgeState& state, BridgeRuntime& runtime,
                                     json::value payload) {
  const bool was_syncing = state.syncing;
  if (was_syncing) {
    stop_sync_task(state);
    if (route.pause != SyncPause::keep_token) state.sync_token.reset();
  }
  base::Result<json::value> result = route.handler ? route.handler(state, runtime, std::move(payload))
                                                   : run_feature_command(state, runtime, route.name, std::move(payload));
  if (result && route.pause == SyncPause::room_change) {
    if (auto synced = run_to_completion(runtime.executor(), sync_once(state)); !synced)
      set_sync_warning(result, synced.error());
  }
  if (!was_syncing) return result;
  auto restarted = handle_start_sync(state, runtime);
  if (restarted || !result) return result;
  if (route.pause == SyncPause::room_change) {
    set_sync_warning(result, restarted.error());
    return result;
  }
  return restarted.failure();
}

}  // namespace

base::Result<json::value> run_feature_command(BridgeState&, BridgeRuntime&, std::string_view name, json::value) {
  return base::fail("Unknown feature command '" + std::string(name) + "'");
}

base::Result<json::value> dispatch_bridge_command(BridgeState& state, std::string_view name, json::value payload) {
  std::unique_ptr<BridgeRuntime> runtime = std::move(state.runtime);
  if (!runtime) return base::fail("Bridge runtime is not available.");
  // The runtime goes back into the state on every outcome, an exception included.
  struct PutBack {
    BridgeState& state;
    std::unique_ptr<BridgeRuntime>& runtime;
    ~PutBack() { state.runtime = std::move(runtime); }
  } put_back{state, runtime};

  for (const Route& route : routes()) {
    if (route.name != name) continue;
    if (route.pause != SyncPause::none) return run_paused(route, state, *runtime, std::move(payload));
    return route.handler(state, *runtime, std::move(payload));
  }
  return run_feature_command(state, *runtime, name, std::move(payload));
}

}  // namespace tovan::bridge
