#pragma once
// The names the room commands answer: the room list and its summaries, members, joining,
// creating and declining rooms, the public directory, spaces and notification modes. And the
// avatar hooks the room list shares with the timeline.

#include "bridge/command_table.h"
#include "bridge/rooms/avatars.h"
#include "bridge/rooms/room_commands.h"

namespace tovan::bridge {

CommandList rooms_commands();

// The account's avatar cache files.
AvatarCachePath account_avatar_cache();

// Schedules avatar fetches on the runtime; to be called only while the command that received it
// runs, under the state lock.
ScheduleAvatarFetch avatar_scheduler(BridgeState& state, BridgeRuntime& runtime);

}  // namespace tovan::bridge
