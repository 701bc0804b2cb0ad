#pragma once
// Routes a bridge command by name to its handler, with the state lock held by the caller, and
// runs the handler's work to completion on the bridge runtime. The names come from the one
// command table, joined from the lists of the topic folders (their commands.cpp):
//   accounts/     signing in, restoring and signing out; the data folders and the store
//   rooms/        the room list, summaries, members, joining and invitations, room creation, the
//                 public directory, spaces and notification modes
//   timeline/     pages of events, history pages, edits, event previews, library thumbnails and
//                 the read position
//   sending/      durable sends, media transfers, reactions, redactions and typing notices
//   people/       the own profile, reader profiles and invite suggestions
//   management/   room settings, members' roles, invitations and pins
//   metadata/     the personal metadata room
//   polls/        polls and their pages
//   expressions/  images, stickers, image packs and profile cosmetics
//   security/     device verification, cross-signing, key backup and recovery
// The files at the top of bridge/ hold this dispatcher, above every topic, and the shared readers
// below them; topic folders include each other one way only (tests/bridge_layout checks it).

#include <boost/json/fwd.hpp>

#include <functional>
#include <string_view>

#include "base/result.h"
#include "bridge/bridge_state.h"
#include "bridge/command_table.h"

namespace tovan::bridge {

// A name no list holds: "Sign in before using the Matrix bridge." without a client, else
// "Unknown feature command '<name>'".
base::Result<boost::json::value> dispatch_bridge_command(BridgeState& state, std::string_view name,
                                                         boost::json::value payload);

// The bridge's command table, joined once; a name that two lists claim fails it, and with it the
// bridge's start.
const base::Result<CommandTable>& bridge_command_table();

// Where a test makes the restart after a paused command fail, which nothing outside the program can
// bring about: called with the state just before the restart. Unset in the program.
struct DispatcherTestHooks {
  std::function<void(BridgeState&)> before_sync_restart;
};
DispatcherTestHooks& dispatcher_test_hooks();

}  // namespace tovan::bridge
