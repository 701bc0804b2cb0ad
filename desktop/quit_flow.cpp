/*
 * Runs quitting as a handshake over atomics in DesktopState. handle_exit_requested claims
 * quit_pending, raises quit_nonce and emits the new nonce; finish_quit with that nonce saves, sets
 * exit_flag and asks for the exit again. A failed save releases quit_pending, so a later request
 * can start afresh. The nonce tells a stale answer or timer from the current attempt.
 */
#include "desktop/quit_flow.h"

#include <boost/json.hpp>

#include "core/config_files.h"
#include "desktop/desktop_state.h"
#include "desktop/event_forwarder.h"
#include "desktop/host_shell.h"

namespace tovan::desktop {

namespace {

void quit_watchdog(DesktopState& state, std::uint64_t nonce) {
  // The timer is not cancelled when its attempt ends, so it has to check that its own nonce is
  // still pending. finish_quit moves the nonce on before saving, which keeps a slow save from
  // being called off here.
  if (!state.quit_pending.load() || state.quit_nonce.load() != nonce) return;
  state.updater.clear_restart_pending();
  state.quit_pending.store(false);
  state.shell.show_window(false, true);
  state.shell.emit("storage-error",
                   boost::json::value("Quit was cancelled because the interface did not finish saving. "
                                      "Try again once it is ready."));
}

void call_off(DesktopState& state) {
  state.updater.clear_restart_pending();
  state.quit_pending.store(false);
}

}  // namespace

bool handle_exit_requested(DesktopState& state, std::optional<int> code) {
  if (state.exit_flag->load()) return true;
  // An empty code compares unequal, so a plain quit is held back while a restart goes ahead at
  // once.
  const bool allowed = code == restart_exit_code;
  // The exchange lets one request start the attempt; repeats while it is pending send no second
  // event and start no second timer.
  if (state.quit_pending.exchange(true)) return allowed;
  const std::uint64_t nonce = state.quit_nonce.fetch_add(1) + 1;
  boost::json::object payload;
  payload["nonce"] = nonce;
  state.shell.emit("prepare-quit", payload);
  state.shell.run_after(quit_watchdog_delay, [&state, nonce] { quit_watchdog(state, nonce); });
  return allowed;
}

base::Status finish_quit(DesktopState& state, std::uint64_t nonce, bool cancel) {
  if (!state.quit_pending.load() || state.quit_nonce.load() != nonce) {
    return base::fail("Quit request expired; please retry");
  }
  if (cancel) {
    call_off(state);
    return {};
  }
  std::uint64_t expected = nonce;
  // Claims the attempt: with nonce 5 the stored value becomes 6, so a second answer carrying 5 no
  // longer matches.
  if (!state.quit_nonce.compare_exchange_strong(expected, nonce + 1)) return base::fail("Quit request expired");
  {
    auto slot = state.placement.lock();
    if (!slot) {
      call_off(state);
      return slot.failure();
    }
    if (const auto& placement = **slot) {
      auto written = core::write_config_json(state.core->config_dir(), window_placement_file,
                                             placement_to_json(*placement));
      if (!written) {
        call_off(state);
        return written.failure();
      }
    }
  }
  // Starts as a failure, so an exception swallowed below cancels the quit.
  base::Status saved = base::fail("Background operation failed");
  try {
    saved = state.core->stop_sync_and_save();
  } catch (...) {
  }
  if (!saved) {
    call_off(state);
    state.shell.show_window(false, true);
    return base::fail("Quit cancelled: account data could not be saved. " + saved.error());
  }
  // Must precede request_exit: with the flag set, handle_exit_requested returns true at once
  // instead of starting another handshake.
  state.exit_flag->store(true);
  auto installed = state.updater.install_ready_update();
  if (installed && *installed) {
    state.shell.request_exit(restart_exit_code);
    return {};
  }
  if (installed) {
    state.shell.request_exit(0);
    return {};
  }
  // Both flags fall before the forwarder is restarted, since one that still saw exit_flag could
  // end again.
  state.exit_flag->store(false);
  state.quit_pending.store(false);
  // The forwarder may have seen the flag and ended; the program carries on, so it must run again.
  if (state.forwarder) state.forwarder->ensure_running();
  try {
    (void)state.core->resume_sync();
  } catch (...) {
  }
  state.shell.show_window(false, false);
  return installed.failure();
}

void handle_tray_menu(DesktopState& state, std::string_view item) {
  if (item == "quit") {
    state.shell.request_exit(0);
  } else if (item == "show") {
    state.shell.show_window(true, true);
  }
}

}  // namespace tovan::desktop
