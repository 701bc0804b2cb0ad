#include "desktop/updater_host.h"

#include <boost/json.hpp>

#include <optional>
#include <thread>

#include "core/update_build.h"
#include "core/update_install.h"
#include "desktop/desktop_state.h"
#include "desktop/host_shell.h"

namespace tovan::desktop {

void start_updater(DesktopState& state, core::UpdaterSettings settings) {
  auto host = std::make_shared<UpdaterHost>();
  // Only a per-user copy replaces itself; any other copy is updated the way it was installed, so it
  // neither checks nor downloads.
  const std::optional<core::InstallLayout> layout = core::find_install_layout("/proc/self/exe");
  if (!layout) settings = core::UpdaterSettings{};
  core::ShippedUpdateData shipped = core::shipped_update_data();
  shipped.self_updating = !settings.server.host.empty() && !settings.server.folder.empty() && !settings.public_key.empty();
  shipped.update_host = settings.server.host;
  host->updates = core::Updates::load(state.core->config_dir(), shipped);
  HostShell& shell = state.shell;
  host->updater = std::make_unique<core::Updater>(
      *host->updates, std::move(settings),
      [&shell](const boost::json::value& status) { shell.emit("update-status", status); });
  core::Updates* updates = host->updates.get();
  core::Updater* updater = host->updater.get();
  updater->request_exit = [&shell] { shell.request_exit(0); };
  if (layout) {
    core::clean_interrupted_installs(layout->root);
    updater->installer = [layout = *layout](const core::UpdateRecord& record, base::ByteView package) {
      return core::install_update_package(layout, package, record.version);
    };
  }
  state.updater.clear_restart_pending = [updates] { updates->restart_pending.store(false); };
  state.updater.install_ready_update = [updater] { return updater->install_ready_update(); };
  state.updates = host;
  if (!host->updater->self_updating()) return;
  try {
    // Holds the updater for the rest of the run; the process ends it.
    std::thread([host] { host->updater->run_loop(); }).detach();
  } catch (...) {
    // Without a thread the copy still checks and downloads when asked.
  }
}

base::Result<boost::json::value> update_action(DesktopState& state, std::string_view action,
                                               std::optional<bool> enabled, std::optional<bool> accept) {
  auto host = state.updates;
  if (!host) return base::fail("Update unavailable");
  return host->updater->action(action, enabled, accept);
}

}  // namespace tovan::desktop
