#pragma once
// The last step of sign-in and restore: the new client becomes the bridge's,
// with the maps rebuilt from its first sync.

#include <memory>
#include <optional>

#include "bridge/bridge_state.h"

namespace tovan::matrix {
struct SyncResponse;
}

namespace tovan::bridge {

void install_account(BridgeState& state, std::shared_ptr<matrix::Client> client,
                     std::shared_ptr<matrix::Encryption> encryption, SavedSession session,
                     const std::optional<matrix::SyncResponse>& first_sync);

}  // namespace tovan::bridge
