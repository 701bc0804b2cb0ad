/*
 * Fetches a room's state and sorts it into the snapshot that the commands decide on, refusing
 * whenever something needed for permissions is missing or unreadable. Events are kept whole in
 * their order and also indexed: members by user ID, other state by type. The power levels in force
 * are worked out last, from the indexed content together with the version and creators known from
 * sync. The small readers below serve the commands once the snapshot exists.
 */
#include "bridge/management/room_state.h"

#include <boost/json.hpp>

#include "base/json.h"
#include "bridge/accounts/data_folders.h"
#include "bridge/rooms/room_commands.h"
#include "bridge/rooms/room_creation.h"
#include "bridge/sending/joined_room.h"
#include "bridge/sign_in_text.h"
#include "matrix/client.h"
#include "matrix/power_levels.h"
#include "matrix/timeline_requests.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::bridge {
namespace {

json::value content_or_null(const json::object& event) { return base::member_or_null(event, "content"); }

}  // namespace

asio::awaitable<base::Result<RoomManagementState>> load_room_management_state(std::shared_ptr<matrix::Client> client,
                                                                              std::string_view room_id) {
  if (!client) co_return base::fail(std::string(kSignInFirstText));
  // The local look-up comes before the request, so a room it refuses costs no network traffic.
  auto room = joined_room(client.get(), room_id);
  if (!room) co_return room.failure();
  auto id = matrix::parse_room_id(room->room_id());
  if (!id) co_return id.failure();
  auto events = co_await matrix::fetch_room_state(client->api(), *id);
  if (!events) co_return events.failure();
  auto own = client->user_id();
  if (!own) co_return base::fail("Not signed in");

  std::vector<json::value> state_events;
  std::map<std::string, json::value, std::less<>> state_contents;
  std::map<std::string, json::value, std::less<>> member_contents;
  bool owner_marked = false;
  state_events.reserve(events->size());
  for (json::value& event : *events) {
    // The event is moved into the list first and then read from there, as the moved-from `event`
    // no longer holds it.
    state_events.push_back(std::move(event));
    const json::value& stored = state_events.back();
    const json::object* object = stored.if_object();
    const json::string* type = object ? base::string_member(*object, "type") : nullptr;
    // An entry that is not a JSON object ends up here too. One unreadable event fails the whole
    // load instead of being left out, so no decision rests on partial state.
    if (!type) co_return base::fail("Room state event type is missing");
    const json::string* state_key = base::string_member(*object, "state_key");
    // Handled before the empty-key test because a member event carries the user ID as its state
    // key and would be skipped there.
    if (*type == "m.room.member") {
      if (!state_key) co_return base::fail("Member ID is missing");
      auto user = matrix::parse_user_id(*state_key);
      if (!user) co_return user.failure();
      member_contents.insert_or_assign(user->text(), content_or_null(*object));
      continue;
    }
    // State with a non-empty key is left out of the index but stays in `state_events`. Without
    // this, two events of one type with different keys would overwrite each other.
    if (!state_key || !state_key->empty()) continue;
    if (*type == kOwnerMarkerType && parse_owner_marker(stored, *own)) owner_marked = true;
    state_contents.insert_or_assign(std::string(*type), content_or_null(*object));
  }

  auto name = state_contents.find("m.room.name");
  // Both signs are needed: a room that merely has the reserved name, or merely carries the marker,
  // can still be managed.
  if (owner_marked && is_metadata_room_name(name == state_contents.end() ? nullptr : &name->second))
    co_return base::fail("The personal metadata room cannot be managed as a chat room.");
  // Checked again on the fetched state, because the local view that let the room through above can
  // lag behind a kick or ban.
  auto own_member = member_contents.find(*own);
  if (own_member == member_contents.end() || base::text_member(own_member->second, "membership") != "join")
    co_return base::fail("You are no longer joined to this room.");
  // The version and creators as sync delivered them, not as the fetched state claims.
  auto rules = rules_for_room_version(room->room_version());
  if (!rules) co_return base::fail("Unknown room version; cannot safely determine permissions");
  std::vector<std::string> creators = room->creators();
  if (creators.empty()) co_return base::fail("Room creator information is unavailable");
  std::optional<matrix::PowerLevels> content;
  // No event leaves `content` empty and the defaults apply, whereas an event that cannot be read
  // stops the load rather than passing for defaults.
  if (auto levels = state_contents.find("m.room.power_levels"); levels != state_contents.end()) {
    auto read = matrix::read_power_levels(levels->second);
    if (!read) co_return read.failure();
    content = std::move(*read);
  }
  // The moves come after the last use of `room`, `id`, `client` and `own`. The version and
  // creators were read from `room` before it is given away.
  co_return RoomManagementState{std::move(state_events),
                                std::move(*room),
                                std::move(*id),
                                std::move(client),
                                std::move(*own),
                                std::move(state_contents),
                                std::move(member_contents),
                                effective_power_levels(content, *rules, creators)};
}

// The result is a view into `payload`, valid only as long as that value lives unchanged. An empty
// string counts as present, so callers that need more must check it themselves.
base::Result<std::string_view> require_string_field(const json::value& payload, std::string_view key) {
  if (const json::string* text = base::string_member(payload, key)) return std::string_view(*text);
  return base::fail(std::string(key) + " is required");
}

// Absence and an empty content give the same result, and therefore the same revision.
json::value state_content_or_empty(const RoomManagementState& state, std::string_view event_type) {
  auto found = state.state_contents.find(event_type);
  return found == state.state_contents.end() ? json::value(json::object()) : found->second;
}

// Meant to be compared for equality only. It covers the whole content, so a change to any key,
// even one unrelated to the pending action, makes an older revision stale.
std::string content_revision(const json::value& content) { return store_dir_name(base::write_compact(content)); }

// Accepts a null pointer, which is how the loader passes a room without a name event.
bool is_metadata_room_name(const json::value* content) {
  const json::string* name = content ? base::string_member(*content, "name") : nullptr;
  return name && *name == ".tovanchat";
}

bool is_confirmed(const json::value& payload) {
  const json::value* confirmed = base::member(payload, "confirmed");
  return confirmed && confirmed->is_bool() && confirmed->get_bool();
}

bool can_send_setting_state(const RoomManagementState& state, std::string_view event_type) {
  return may_send_state(state.power_levels, state.own_user_id, event_type);
}

}  // namespace tovan::bridge
