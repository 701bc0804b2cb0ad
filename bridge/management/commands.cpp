/*
 * Pairs the room management names with their handlers in two forms: one passes just the client and
 * the payload, the other a SignedInCommand that also reaches the state for its encryption.
 */
#include "bridge/management/commands.h"

#include <boost/json.hpp>

#include "bridge/management/room_management.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::bridge {
namespace {

template <auto Work>
CommandHandler with_client() {
  // The client is passed on without a sign-in check at this step.
  return [](BridgeState& s, BridgeRuntime& r, json::value payload) {
    return run_to_completion(r.executor(), Work(s.client, std::move(payload)));
  };
}

// Four names share one handler, so the name travels along to tell it which action to run.
asio::awaitable<base::Result<json::value>> room_management(SignedInCommand c, std::string_view name) {
  return handle_room_management_command(c.client, c.state.encryption, name, c.payload);
}

}  // namespace

CommandList management_commands() {
  static const Command commands[] = {
      {"inviteUser", with_client<handle_invite_user>()},
      {"pinEvent", with_client<handle_pin_event>()},
      {"roomManagement", signed_in([](SignedInCommand c) { return room_management(c, "roomManagement"); })},
      {"roomUpdate", signed_in([](SignedInCommand c) { return room_management(c, "roomUpdate"); })},
      {"roomLeave", signed_in([](SignedInCommand c) { return room_management(c, "roomLeave"); })},
      {"roomMemberAction", signed_in([](SignedInCommand c) { return room_management(c, "roomMemberAction"); })},
  };
  return commands;
}

}  // namespace tovan::bridge
