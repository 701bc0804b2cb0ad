/*
 * Binds room command names to their handlers. The room list, summaries, room info and member
 * commands get a RoomCommandContext, built anew for each call by room_context, and run as
 * coroutines on the runtime's executor; the others go through signed_in or on_runtime. Joining,
 * creating and declining a room are marked SyncPause::room_change, since they change which rooms
 * the account is in.
 */
#include "bridge/rooms/commands.h"

#include <boost/json.hpp>

#include "bridge/avatar_fetch.h"
#include "bridge/live_sync.h"
#include "bridge/payloads.h"
#include "bridge/rooms/joining.h"
#include "bridge/rooms/notification_modes.h"
#include "bridge/rooms/public_directory.h"
#include "bridge/rooms/room_creation.h"
#include "bridge/rooms/space_hierarchy.h"
#include "matrix/client.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::bridge {
namespace {

// The result must not outlive the command it is built for: its avatar scheduler holds a reference
// to the state.
RoomCommandContext room_context(BridgeState& state, BridgeRuntime& runtime) {
  RoomCommandContext context;
  context.client = state.client;
  context.avatar_cache = account_avatar_cache();
  // The lambda captures its own copy of latest_activity and takes the lock for each lookup. A
  // failed lock and a room without an entry both give no time instead of an error.
  context.last_message_time = [latest = state.latest_activity](std::string_view room_id) -> std::optional<std::uint64_t> {
    auto guard = latest->lock();
    if (!guard) return std::nullopt;
    auto found = (*guard)->find(room_id);
    if (found == (*guard)->end()) return std::nullopt;
    return found->second;
  };
  context.schedule_avatar_fetch = avatar_scheduler(state, runtime);
  return context;
}

// Each handler reads its payload first; a payload that does not fit ends the command
// with the reader's text before anything else happens.
asio::awaitable<base::Result<json::value>> rooms_command(BridgeState& state, RoomCommandContext context) {
  // While the sync task runs it keeps the room list current; otherwise one sync first.
  if (!state.syncing)
    if (auto synced = co_await sync_once(state); !synced) co_return synced.failure();
  // With no sync task running, this is reached only after a successful sync, so a failed one gives
  // its error and not an outdated list.
  co_return co_await handle_rooms(context);
}

asio::awaitable<base::Result<json::value>> room_summaries_command(RoomCommandContext context, json::value payload) {
  auto read = read_room_summaries_payload(payload);
  if (!read) co_return read.failure();
  co_return co_await handle_room_summaries(context, read->room_ids);
}

asio::awaitable<base::Result<json::value>> room_info_command(RoomCommandContext context, json::value payload) {
  auto read = read_room_payload(payload);
  if (!read) co_return read.failure();
  co_return co_await handle_room_info(context, read->room_id);
}

asio::awaitable<base::Result<json::value>> members_command(RoomCommandContext context, json::value payload) {
  auto read = read_room_payload(payload);
  if (!read) co_return read.failure();
  co_return co_await handle_members(context, read->room_id);
}

// Adapts a coroutine function to the handler shape of the table. Context and payload are passed by
// value, so they live in the coroutine's own frame across suspensions and not in the handler's
// locals.
CommandHandler room_route(asio::awaitable<base::Result<json::value>> (*work)(RoomCommandContext, json::value)) {
  return [work](BridgeState& s, BridgeRuntime& r, json::value payload) {
    return run_to_completion(r.executor(), work(room_context(s, r), std::move(payload)));
  };
}

}  // namespace

AvatarCachePath account_avatar_cache() { return account_avatar_cache_file; }

ScheduleAvatarFetch avatar_scheduler(BridgeState& state, BridgeRuntime& runtime) {
  // Only the state is captured by reference; the executor is copied, and the cache function is
  // made anew for each call.
  return [&state, executor = runtime.executor()](std::string key, bool fetch_room_keys, std::vector<std::string> uris) {
    schedule_avatar_fetch(state, executor, account_avatar_cache(), std::move(key), fetch_room_keys, std::move(uris));
  };
}

CommandList rooms_commands() {
  // Static, so the table is built on the first call and stays in place until the program ends; a
  // list that merely refers to it remains valid.
  static const Command commands[] = {
      {"rooms",
       [](BridgeState& s, BridgeRuntime& r, json::value) {
         // The payload is ignored, and the state goes in beside the context because this command
         // may have to sync first.
         return run_to_completion(r.executor(), rooms_command(s, room_context(s, r)));
       }},
      {"roomSummaries", room_route(room_summaries_command)},
      {"roomInfo", room_route(room_info_command)},
      {"members", room_route(members_command)},
      // Runs beside the sync task; the m.direct it writes is kept at once, so a repeat finds the room.
      {"openOrCreateDirectRoom", on_runtime(handle_open_or_create_direct_room)},
      {"joinRoom", signed_in([](SignedInCommand c) { return handle_join_room(c.payload, c.client); }),
       SyncPause::room_change},
      {"createRoom", signed_in([](SignedInCommand c) { return create_room(c.state, c.payload, false); }),
       SyncPause::room_change},
      {"rejectInvitation",
       signed_in([](SignedInCommand c) { return handle_reject_invitation(c.payload, c.state, c.client); }),
       SyncPause::room_change},
      {"invitations", signed_in([](SignedInCommand c) { return handle_invitations(c.client); })},
      {"publicDirectory", signed_in([](SignedInCommand c) { return handle_public_directory(c.payload, c.client); })},
      // the rooms of a space, page by page
      {"spaceHierarchy", signed_in([](SignedInCommand c) { return handle_space_hierarchy(c.payload, c.client); })},
      {"notificationMode",
       signed_in([](SignedInCommand c) { return handle_notification_mode(c.payload, c.client); })},
  };
  return commands;
}

}  // namespace tovan::bridge
