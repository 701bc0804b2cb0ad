/*
 * Takes the runtime out of the state, finds the command by name and runs its handler, either
 * directly or between a stop and a restart of sync. Handlers receive the runtime as an argument
 * because `state.runtime` is null while they run; a nested dispatch on the same state would fail
 * for that reason.
 */
#include "bridge/dispatcher.h"

#include <boost/json.hpp>

#include <string>

#include "bridge/accounts/commands.h"
#include "bridge/command_input.h"
#include "bridge/expressions/commands.h"
#include "bridge/live_sync.h"
#include "bridge/management/commands.h"
#include "bridge/metadata/commands.h"
#include "bridge/people/commands.h"
#include "bridge/polls/commands.h"
#include "bridge/rooms/commands.h"
#include "bridge/security/commands.h"
#include "bridge/sending/commands.h"
#include "bridge/timeline/commands.h"

namespace json = boost::json;

namespace tovan::bridge {
namespace {

// The sync task's own commands.
CommandList sync_commands() {
  static const Command commands[] = {
      {"startSync", [](BridgeState& s, BridgeRuntime& r, json::value) { return handle_start_sync(s, r); }},
      {"stopSync",
       [](BridgeState& s, BridgeRuntime&, json::value) -> base::Result<json::value> {
         stop_sync_task(s);
         return json::value(json::object());
       }},
  };
  return commands;
}

// A later warning replaces an earlier one: if both the single sync and the restart fail, the
// restart's text remains.
void set_sync_warning(base::Result<json::value>& result, const std::string& text) {
  if (!result) return;
  if (!result->is_object()) *result = json::object();  // a join or create answers with an object
  result->get_object()["syncWarning"] = text;
}

// Sync is restarted even after a failed command, whose own failure is then returned whatever the
// restart gives. If the command succeeds and the restart fails, the pause kind decides:
// `room_change` keeps the result and adds "syncWarning", while `metadata` and `keep_token` return
// the restart's failure although the command's work is done.
base::Result<json::value> run_paused(const Command& command, BridgeState& state, BridgeRuntime& runtime,
                                     json::value payload) {
  // Read before the stop, since the restart depends on how things stood before the command.
  const bool was_syncing = state.syncing;
  if (was_syncing) {
    stop_sync_task(state);
    // Reached only if sync was running; otherwise the token stays, whatever the pause kind.
    if (command.pause != SyncPause::keep_token) state.sync_token.reset();
  }
  base::Result<json::value> result = command.handler(state, runtime, std::move(payload));
  // This also runs when sync was idle. The room change has already happened, so a failure here
  // only adds a warning.
  if (result && command.pause == SyncPause::room_change) {
    if (auto synced = run_to_completion(runtime.executor(), sync_once(state)); !synced)
      set_sync_warning(result, synced.error());
  }
  if (!was_syncing) return result;
  if (auto& hook = dispatcher_test_hooks().before_sync_restart) hook(state);
  auto restarted = handle_start_sync(state, runtime);
  if (restarted || !result) return result;
  if (command.pause == SyncPause::room_change) {
    set_sync_warning(result, restarted.error());
    return result;
  }
  return restarted.failure();
}

}  // namespace

// The static is built on the first call, and a failed assembly is kept too, so later calls return
// the same failure.
const base::Result<CommandTable>& bridge_command_table() {
  static const base::Result<CommandTable> table = CommandTable::assemble({
      sync_commands(),
      accounts_commands(),
      rooms_commands(),
      timeline_commands(),
      sending_commands(),
      people_commands(),
      management_commands(),
      metadata_commands(),
      polls_commands(),
      expressions_commands(),
      security_commands(),
  });
  return table;
}

DispatcherTestHooks& dispatcher_test_hooks() {
  static DispatcherTestHooks hooks;
  return hooks;
}

base::Result<json::value> dispatch_bridge_command(BridgeState& state, std::string_view name, json::value payload) {
  std::unique_ptr<BridgeRuntime> runtime = std::move(state.runtime);
  if (!runtime) return base::fail("Bridge runtime is not available.");
  // The runtime goes back into the state on every outcome, an exception included.
  struct PutBack {
    // Both members are references, and `put_back` is declared after `runtime`, so it is destroyed
    // first and can still move the pointer back.
    BridgeState& state;
    std::unique_ptr<BridgeRuntime>& runtime;
    ~PutBack() { state.runtime = std::move(runtime); }
  } put_back{state, runtime};

  const base::Result<CommandTable>& table = bridge_command_table();
  if (!table) return table.failure();
  const Command* command = table->find(name);
  if (!command) {
    if (auto signed_in = require_client(state); !signed_in) return signed_in.failure();
    return base::fail("Unknown feature command '" + std::string(name) + "'");
  }
  if (command->pause != SyncPause::none) return run_paused(*command, state, *runtime, std::move(payload));
  return command->handler(state, *runtime, std::move(payload));
}

}  // namespace tovan::bridge
