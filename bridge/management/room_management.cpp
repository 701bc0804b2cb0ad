/*
 * Runs one room-management command from start to finish: it reads the room ID, loads a fresh
 * snapshot of that room, and picks the operation by name. Nothing is kept between commands, so
 * each one judges permissions on state fetched for it. Leaving the room is handled here, and the
 * other operations receive the snapshot.
 */
#include "bridge/management/room_management.h"

#include <boost/json.hpp>

#include "base/json.h"
#include "bridge/management/operations.h"
#include "matrix/client.h"
#include "matrix/client_operations.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::bridge {
namespace {

// Borrows the snapshot from the dispatcher, whose frame outlives this call because it awaits the
// result. Without confirmation it fails before any request to leave.
asio::awaitable<base::Result<json::value>> handle_room_leave(RoomManagementState& state, const json::value& payload) {
  if (!is_confirmed(payload)) co_return base::fail("Confirm leaving this room first.");
  // The library leaves the rooms this one replaced in upgrades too.
  auto left = co_await matrix::leave_room(*state.client, state.room_id);
  if (!left) co_return left.failure();
  co_return json::value(json::object());
}

}  // namespace

// One instance for the whole process, created on first use and returned by reference, so a hook
// set through it stays set until it is cleared.
RoomManagementTestHooks& room_management_test_hooks() {
  static RoomManagementTestHooks hooks;
  return hooks;
}

asio::awaitable<base::Result<json::value>> handle_room_management_command(std::shared_ptr<matrix::Client> client,
                                                                          std::shared_ptr<matrix::Encryption> encryption,
                                                                          std::string_view name,
                                                                          const json::value& payload) {
  auto room_id = require_string_field(payload, "roomId");
  if (!room_id) co_return room_id.failure();
  auto state = co_await load_room_management_state(std::move(client), *room_id);
  if (!state) co_return state.failure();
  if (name == "roomManagement") co_return build_room_management_view(*state);
  // Moving the snapshot out is fine because just one branch runs and none reads `state`
  // afterwards.
  if (name == "roomUpdate") co_return co_await handle_room_update(std::move(*state), payload, std::move(encryption));
  if (name == "roomLeave") co_return co_await handle_room_leave(*state, payload);
  if (name == "roomMemberAction") co_return co_await handle_room_member_action(std::move(*state), payload);
  co_return base::fail("Unknown room-management operation");
}

}  // namespace tovan::bridge
