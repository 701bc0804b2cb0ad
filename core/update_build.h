#pragma once
// What the build gives the updater: the running version, its release notes and user agreement
// (repository files embedded at build), and the update server and its public key (build settings,
// empty in copies that are updated the way they were installed).

#include "core/update_check.h"
#include "core/updates.h"

namespace tovan::core {

// The version, release notes and agreement of this build; `self_updating` when it names an update
// server, a release folder and a key.
ShippedUpdateData shipped_update_data();

// The update server and key of this build, on the system's network.
UpdaterSettings built_in_updater_settings();

}  // namespace tovan::core
