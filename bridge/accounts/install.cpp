/*
 * Swaps the bridge over to a newly signed-in or restored account: the per-account maps and the
 * sync token are rebuilt from the first sync, or emptied without one, before the old tasks are
 * stopped and the new client, encryption and session take their places.
 */
#include "bridge/accounts/install.h"

#include "bridge/accounts/store_damage.h"

#include "matrix/client.h"
#include "matrix/encryption.h"

namespace tovan::bridge {

void install_account(BridgeState& state, std::shared_ptr<matrix::Client> client,
                     std::shared_ptr<matrix::Encryption> encryption, SavedSession session,
                     const std::optional<matrix::SyncResponse>& first_sync) {
  if (auto latest = state.latest_activity->lock()) (*latest)->clear();
  if (auto map = state.relations->lock()) {
    **map = RelationMap{};
    if (first_sync) apply_sync_relations(**map, *first_sync);
  }
  if (first_sync) {
    (void)build_sync_delta(*first_sync, *state.latest_activity, state.history_record);
    state.sync_token = first_sync->next_batch;
  } else {
    // Without a first sync the token is cleared, so the previous account's position is not carried
    // into this one.
    state.sync_token.reset();
  }
  abort_background_tasks(state);
  begin_new_account(state);
  state.encryption = std::move(encryption);
  state.client = std::move(client);
  state.session = std::move(session);
  // Runs last because it registers on the new encryption and captures the account that is current
  // at this moment.
  report_store_damage(state);
}

}  // namespace tovan::bridge
