#pragma once
// What the desktop calls on the core: the command channel, the event collection and the
// account lifecycle (restore, sign-in, sign-out, stop-and-save). Every function may block and
// runs on a blocking worker, never on the GUI thread.

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/secret.h"

namespace tovan::core {

class Application;

// The `command` channel: checks the account, the epoch, the size and the name, then answers a
// core command itself or forwards it to the bridge.
base::Result<boost::json::value> dispatch_command(Application& app, std::string_view name,
                                                  boost::json::value payload, std::uint64_t epoch);
// The same answer as the page receives it, the compact JSON text base::write_compact gives for
// it; "search" writes its page straight from the history instead of building it first.
base::Result<std::string> dispatch_command_text(Application& app, std::string_view name,
                                                boost::json::value payload, std::uint64_t epoch);

// One pass of event collection for the event forwarder; returns within about half a second.
base::Result<std::vector<boost::json::value>> next_events(Application& app);

// The interface's starting state: account, epoch, hasSavedSession, sidebarName.
base::Result<boost::json::object> build_snapshot(Application& app);

// Restores the saved account (or answers the snapshot without one when none is saved).
base::Result<boost::json::object> restore_saved_account(Application& app);

// Password sign-in through the pending-login journal.
base::Result<boost::json::object> sign_in_account(Application& app, std::string_view homeserver,
                                                  std::string_view user_id, base::SecretView password);

// Sign-out that keeps every file; the answer is the snapshot without an account.
base::Result<boost::json::object> disconnect_current_account(Application& app, std::uint64_t epoch);

// Stops sync and writes history and vault (quit and sign-out).
base::Status stop_sync_and_save(Application& app);

// Clears the paused flag and starts sync again after a failed stop-and-save at quit.
base::Status resume_sync(Application& app);

}  // namespace tovan::core
