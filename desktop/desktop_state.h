#pragma once
// The desktop's one state record, shared by every host handler and the event forwarder.

#include <boost/json/object.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/lockable.h"
#include "base/result.h"
#include "desktop/core_port.h"
#include "desktop/window_placement.h"

namespace tovan::core {
class SoundPlayer;
}

namespace tovan::desktop {

class HostShell;
class EventForwarder;
struct UpdaterHost;
class Notifications;

// Installing a downloaded update at quit; set up by start_updater. Until then there is nothing to
// install.
struct QuitUpdater {
  std::function<void()> clear_restart_pending = [] {};
  // True when the update was put in place (the program then restarts into it), false when there was
  // nothing to install, or the updater's text.
  std::function<base::Result<bool>()> install_ready_update = [] { return base::Result<bool>(false); };
};

// The answer of the bootstrap begun at program start, until the page's first bootstrap takes it.
struct FirstBootstrap {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<base::Result<boost::json::object>> answer;
  bool taken = false;
};

struct DesktopState {
  DesktopState(std::shared_ptr<CorePort> core, HostShell& shell) : core(std::move(core)), shell(shell) {}

  std::shared_ptr<CorePort> core;
  HostShell& shell;
  // Set once the core has saved at quit; the forwarder stops at its next pass.
  std::shared_ptr<std::atomic<bool>> exit_flag = std::make_shared<std::atomic<bool>>(false);
  // -1 until the first report, so that the first one always draws.
  std::atomic<std::int64_t> last_unread_count{-1};
  base::Lockable<std::optional<Placement>> placement{"Window state unavailable"};
  std::atomic<std::uint64_t> placement_generation{0};
  std::atomic<std::uint64_t> quit_nonce{0};
  std::atomic<bool> quit_pending{false};
  QuitUpdater updater;
  std::shared_ptr<EventForwarder> forwarder;
  std::shared_ptr<FirstBootstrap> first_bootstrap;  // none until start_first_bootstrap
  std::shared_ptr<UpdaterHost> updates;  // none until start_updater
  std::shared_ptr<core::SoundPlayer> sounds;  // none: no sound
  std::shared_ptr<Notifications> notifications;  // none: popups are not shown
};

}  // namespace tovan::desktop
