/*
 * Binds the timeline's command names to their handlers and gathers what a page request needs from
 * the bridge state. A "timeline" or "timelinePage" payload is flagged if need be and given a
 * context built for that one command; a coroutine then parses it and passes both to
 * handle_timeline. The other names go straight to handlers of their own, mostly through signed_in.
 * The relation map is shared state, and the callbacks placed in the context take its lock whenever
 * they touch it.
 */
#include "bridge/timeline/commands.h"

#include <boost/json.hpp>

#include "bridge/accounts/data_folders.h"
#include "bridge/command_input.h"
#include "bridge/payloads.h"
#include "bridge/relations.h"
#include "bridge/rooms/commands.h"
#include "bridge/sending/media_download.h"
#include "bridge/timeline/event_preview.h"
#include "bridge/timeline/history_pages.h"
#include "bridge/timeline/library_thumbnail.h"
#include "bridge/timeline/message_edits.h"
#include "bridge/timeline/read_state.h"
#include "bridge/timeline/timeline_commands.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::bridge {
namespace {

// Gives none when there is no local cache folder, the same answer as for a file that is not
// cached, so an item then simply shows no local path.
std::optional<std::string> cached_media_file(std::string_view uri, std::string_view name, std::string_view type,
                                             bool encrypted) {
  auto cache_dir = local_cache_dir();
  if (!cache_dir) return std::nullopt;
  return cached_media_path_string(process_media_folders(*cache_dir), uri, name, type, encrypted);
}

// Builds a fresh context per command. The avatar and media lookups find their cache folder when
// they are called, not here, so they follow the folder in use at that moment.
TimelineCommandContext timeline_context(BridgeState& state, BridgeRuntime& runtime) {
  TimelineCommandContext context;
  context.client = state.client;
  context.encryption = state.encryption;
  context.own_user_id = own_user_id(state);
  context.cached_avatar = [](std::string_view uri) { return cached_avatar_path(account_avatar_cache(), uri); };
  context.cached_media = [](std::string_view uri, std::string_view name, std::string_view type, bool encrypted) {
    return cached_media_file(uri, name, type, encrypted);
  };
  // The callback captures its own copy of the `relations` handle and not the state reference.
  context.record_page_relations = [relations = state.relations](std::string_view room_id,
                                                                const std::vector<json::value>& events)
      -> base::Result<std::vector<json::value>> {
    // One lock spans both steps: the page's events are recorded first and the room's relations
    // read after, so the answer takes in this page and no other holder of the lock can change the
    // map in between.
    auto map = relations->lock(kRelationsBrokenText);
    if (!map) return map.failure();
    for (const auto& event : events) record_event_relation(**map, room_id, event, false);
    return relations_for_room(**map, room_id);
  };
  context.relation_redacted = [relations = state.relations](std::string_view room_id,
                                                            std::string_view event_id) -> base::Result<bool> {
    // A lock that cannot be had is a failure, not `false`, so the caller can tell it from an event
    // that is not in the set.
    auto map = relations->lock(kRelationsBrokenText);
    if (!map) return map.failure();
    return relation_set_contains(**map, room_id, event_id);
  };
  context.schedule_avatar_fetch = avatar_scheduler(state, runtime);
  return context;
}

// The payload is read first; one that does not fit ends the command with the reader's text.
asio::awaitable<base::Result<json::value>> timeline_command(TimelineCommandContext context, json::value payload) {
  // Context and payload are by-value parameters, so the coroutine frame owns them for as long as
  // handle_timeline is suspended.
  auto read = read_timeline_payload(payload);
  if (!read) co_return read.failure();
  TimelineRequest request;
  request.room_id = std::move(read->room_id);
  request.limit = read->limit;
  request.event_id = std::move(read->event_id);
  request.from = std::move(read->from);
  request.paged = read->paged;
  co_return co_await handle_timeline(context, std::move(request));
}

// "timelinePage" is "timeline" with `paged` set, whatever the payload said.
CommandHandler timeline_route(bool force_paged) {
  return [force_paged](BridgeState& s, BridgeRuntime& r, json::value payload) -> base::Result<json::value> {
    // The flag is written into the payload itself, so this has to come before timeline_command
    // parses it. If it cannot be set, the command ends here and no context is built.
    if (force_paged)
      if (auto set = set_payload_flag(payload, "paged", "TimelinePayload"); !set) return set.failure();
    return run_to_completion(r.executor(), timeline_command(timeline_context(s, r), std::move(payload)));
  };
}

}  // namespace

CommandList timeline_commands() {
  // The table is static: it is built on the first call and kept until the program ends, so the
  // returned list may refer to its entries without owning them.
  static const Command commands[] = {
      {"timeline", timeline_route(false)},
      {"timelinePage", timeline_route(true)},
      // Read before the sign-in check: a malformed payload is refused also while signed out.
      {"markRead",
       [](BridgeState& s, BridgeRuntime& r, json::value payload) {
         return run_to_completion(r.executor(), handle_mark_read(std::move(payload), s));
       }},
      {"readState", signed_in([](SignedInCommand c) { return handle_read_state(c.payload, c.state, c.client); })},
      {"publicReceipt", signed_in([](SignedInCommand c) { return handle_public_receipt(c.payload, c.state); })},
      {"editMessage", signed_in([](SignedInCommand c) { return handle_edit_message(c.payload, c.state, c.client); })},
      // history pages for indexing
      {"historyPage", signed_in([](SignedInCommand c) { return handle_history_page(c.payload, c.state, c.client); })},
      // the message of a saved item
      {"eventPreview",
       signed_in([](SignedInCommand c) { return handle_event_preview(c.payload, c.state, c.client); })},
      // media library tiles
      {"libraryThumbnail",
       signed_in([](SignedInCommand c) { return handle_library_thumbnail(c.payload, c.state, c.client); })},
  };
  return commands;
}

}  // namespace tovan::bridge
