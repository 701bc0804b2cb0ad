/*
 * Maps command names to handlers for redactions, reactions and typing notices. The redaction and
 * reaction routes copy what they need out of the bridge state, start a coroutine on the runtime's
 * executor, and that coroutine reads the payload before handing over to the function that does the
 * sending. Reactions also get a pair of callbacks onto the shared relations map, so the sending
 * code can record and read relations without knowing about the map or its lock. Typing takes the
 * signed-in wrapper instead.
 */
#include "bridge/sending/commands.h"

#include <boost/json.hpp>

#include "bridge/command_input.h"
#include "bridge/payloads.h"
#include "bridge/relations.h"
#include "bridge/sending/reactions.h"
#include "bridge/sending/redaction.h"
#include "bridge/sending/typing.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::bridge {
namespace {

// Both callbacks hold their own copy of the shared pointer and the room ID, so they stay usable
// for as long as the reaction work keeps them, across any wait.
RoomRelations room_relations(std::shared_ptr<SharedRelations> relations, std::string room_id) {
  RoomRelations access;
  access.record = [relations, room_id](const json::value& event, bool replace) -> base::Status {
    // The lock is taken inside each call and let go on return, so it is not held between calls. A
    // lock that fails ends the call with that failure and leaves the map untouched.
    auto map = relations->lock(kRelationsBrokenText);
    if (!map) return map.failure();
    record_event_relation(**map, room_id, event, replace);
    return base::ok();
  };
  access.copy = [relations, room_id]() -> base::Result<std::vector<json::value>> {
    auto map = relations->lock(kRelationsBrokenText);
    if (!map) return map.failure();
    return relations_for_room(**map, room_id);
  };
  return access;
}

// Each handler reads its payload first; a payload that does not fit ends the command
// with the reader's text before anything else happens.
asio::awaitable<base::Result<json::value>> redact_command(std::shared_ptr<matrix::Client> client, json::value payload) {
  auto read = read_event_action_payload(payload);
  if (!read) co_return read.failure();
  co_return co_await redact_room_event(std::move(client), std::move(read->room_id), std::move(read->event_id));
}

template <auto ReactionWork>
asio::awaitable<base::Result<json::value>> reaction_command(std::shared_ptr<matrix::Client> client,
                                                            std::shared_ptr<matrix::Encryption> encryption,
                                                            std::optional<std::string> own_user,
                                                            std::shared_ptr<SharedRelations> relations,
                                                            json::value payload) {
  auto read = read_reaction_payload(payload);
  if (!read) co_return read.failure();
  // The room ID is copied here, not moved, because the same field is moved into the work a few
  // lines down.
  RoomRelations access = room_relations(std::move(relations), read->room_id);
  co_return co_await ReactionWork(std::move(client), std::move(encryption), std::move(own_user),
                                  std::move(read->room_id), std::move(read->event_id), std::move(read->emoji),
                                  std::move(access));
}

template <auto ReactionWork>
CommandHandler reaction_route() {
  return [](BridgeState& s, BridgeRuntime& r, json::value payload) {
    // The arguments are taken from the state now and passed by value, so the coroutine keeps its
    // own handles and does not read the state again after a wait.
    return run_to_completion(r.executor(), reaction_command<ReactionWork>(s.client, s.encryption, own_user_id(s),
                                                                          s.relations, std::move(payload)));
  };
}

}  // namespace

CommandList sending_commands() {
  static const Command commands[] = {
      {"redactEvent",
       [](BridgeState& s, BridgeRuntime& r, json::value payload) {
         return run_to_completion(r.executor(), redact_command(s.client, std::move(payload)));
       }},
      {"sendReaction", reaction_route<send_reaction>()},
      {"removeReaction", reaction_route<remove_reaction>()},
      {"typing", signed_in([](SignedInCommand c) { return handle_typing(c.payload, c.state, c.client); })},
  };
  return commands;
}

}  // namespace tovan::bridge
