#pragma once
// The desktop's one updater: its state, loaded at start, the routines on the build's update server,
// and the background schedule, started once when this copy updates itself.

#include <boost/json/fwd.hpp>

#include <memory>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "core/update_check.h"
#include "core/updates.h"

namespace tovan::desktop {

struct DesktopState;

struct UpdaterHost {
  std::unique_ptr<core::Updates> updates;
  std::unique_ptr<core::Updater> updater;
};

// Loads the update state from the configuration folder, sends every change to the page as
// "update-status", ties the quit flow's restart flag to it, and starts the schedule when the
// settings name an update server, a release folder and a key.
void start_updater(DesktopState& state, core::UpdaterSettings settings);

// The update_action command.
base::Result<boost::json::value> update_action(DesktopState& state, std::string_view action,
                                               std::optional<bool> enabled, std::optional<bool> accept);

}  // namespace tovan::desktop
