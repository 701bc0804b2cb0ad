// The bridge commands "inviteUser" and "pinEvent".

#include <boost/json.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "bridge/management/room_management.h"
#include "bridge/management/room_state.h"
#include "bridge/payloads.h"
#include "bridge/sending/joined_room.h"
#include "matrix/client.h"
#include "matrix/client_operations.h"
#include "matrix/membership.h"
#include "matrix/timeline_requests.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::bridge {
namespace {

constexpr std::string_view kPinnedType = "m.room.pinned_events";
// Sends after the first when another change to the list landed between a read and a send.
constexpr int kPinRetries = 3;

std::string_view membership_name(matrix::Membership membership) {
  switch (membership) {
    case matrix::Membership::joined: return "Joined";
    case matrix::Membership::invited: return "Invited";
    case matrix::Membership::left: return "Left";
    case matrix::Membership::knocked: return "Knocked";
    case matrix::Membership::banned: return "Banned";
  }
  return "Left";
}

// The `pinned` list of a pinned-events content, read as the content's decoder reads it.
base::Result<std::vector<std::string>> read_pinned(const json::value& event) {
  const json::object* content = base::object_member(event, "content");
  if (!content) return base::fail("missing field `content`");
  const json::value* pinned = base::member(*content, "pinned");
  if (!pinned) return base::fail("missing field `pinned`");
  const json::array* items = pinned->if_array();
  if (!items) return base::fail("invalid type: " + base::describe_json_value(*pinned) + ", expected a sequence");
  std::vector<std::string> out;
  out.reserve(items->size());
  for (const json::value& item : *items) {
    auto text = base::read_string(item);
    if (!text) return text.failure();
    out.push_back(std::move(*text));
  }
  return out;
}


}  // namespace

asio::awaitable<base::Result<json::value>> handle_invite_user(std::shared_ptr<matrix::Client> client,
                                                              json::value payload) {
  auto read = read_user_action_payload(payload);
  if (!read) co_return read.failure();
  auto room = joined_room(client.get(), read->room_id);
  if (!room) co_return room.failure();
  auto room_id = matrix::parse_room_id(room->room_id());
  if (!room_id) co_return room_id.failure();
  auto user = matrix::parse_user_id(read->user_id);
  if (!user) co_return user.failure();
  auto invited = co_await matrix::invite_user(client->api(), *room_id, *user);
  if (!invited) co_return invited.failure();
  co_return json::value(json::object());
}

// The list is read from the homeserver, never from this device's copy, which may lack a pin made
// elsewhere. The send replaces the whole list, so what the sent event replaced (`replaces_state`,
// else `prev_content`, else the list read once more) shows whether another change landed between
// the read and the send; the list is then rebuilt from that change.
asio::awaitable<base::Result<json::value>> handle_pin_event(std::shared_ptr<matrix::Client> client,
                                                            json::value payload) {
  auto read = read_event_action_payload(payload);
  if (!read) co_return read.failure();
  auto room = joined_room(client.get(), read->room_id);
  if (!room) co_return room.failure();
  auto room_id = matrix::parse_room_id(room->room_id());
  if (!room_id) co_return room_id.failure();
  auto event_id = matrix::parse_event_id(read->event_id);
  if (!event_id) co_return event_id.failure();
  // The room role decides before anything is read or sent, as for the room's other settings.
  auto state = co_await load_room_management_state(client, read->room_id);
  if (!state) co_return state.failure();
  if (!can_send_setting_state(*state, kPinnedType)) co_return base::fail(std::string(kRoomRoleRefusedText));

  auto current = co_await matrix::fetch_state_event(client->api(), *room_id, kPinnedType, "");
  if (!current) co_return current.failure();
  std::optional<std::string> based_on;  // the list's event that the send replaces
  std::vector<std::string> list;        // and its entries
  if (*current) {
    auto pinned = read_pinned(**current);
    if (!pinned) co_return pinned.failure();
    list = std::move(*pinned);
    based_on = std::string(base::text_member(**current, "event_id"));
  }
  if (std::find(list.begin(), list.end(), event_id->text()) != list.end()) co_return json::value(json::object());
  std::vector<std::string> wanted = list;
  wanted.push_back(event_id->text());
  if (auto& hook = room_management_test_hooks().after_pin_list_read) hook();

  for (int attempt = 0; attempt <= kPinRetries; ++attempt) {
    if (room->membership() != matrix::Membership::joined)
      co_return base::fail("wrong room state: expected: Joined, got: " + std::string(membership_name(room->membership())));
    json::array pinned;
    for (const auto& id : wanted) pinned.emplace_back(id);
    json::object content;
    content["pinned"] = std::move(pinned);
    auto sent = co_await matrix::send_state_event(*client, *room_id, kPinnedType, "", content);
    if (!sent) co_return sent.failure();
    // A send equal to the current state is answered with that state's own event.
    if (based_on && sent->text() == *based_on) co_return json::value(json::object());
    auto sent_event = co_await matrix::fetch_room_event(client->api(), *room_id, *sent);
    if (!sent_event) co_return sent_event.failure();
    const json::value* unsigned_part = base::member(*sent_event, "unsigned");
    const json::value* replaced_value = base::member(unsigned_part, "replaces_state");
    const json::string* replaced = replaced_value ? replaced_value->if_string() : nullptr;
    const json::value* previous = replaced ? nullptr : base::member(unsigned_part, "prev_content");

    // The list that another change left, which this send overwrote or which replaced this send;
    // and the event, with its entries, that the next send replaces.
    std::vector<std::string> between;
    std::optional<std::string> next_based_on;
    std::vector<std::string> next_list;
    if (replaced) {
      if (based_on && *replaced == *based_on) co_return json::value(json::object());
      auto between_id = matrix::parse_event_id(*replaced);
      if (!between_id) co_return between_id.failure();
      auto fetched = co_await matrix::fetch_room_event(client->api(), *room_id, *between_id);
      if (!fetched) co_return fetched.failure();
      auto entries = read_pinned(*fetched);
      if (!entries) co_return entries.failure();
      between = std::move(*entries);
      next_based_on = sent->text();
      next_list = wanted;
    } else if (previous) {
      auto entries = read_pinned(json::object{{"content", *previous}});
      if (!entries) co_return entries.failure();
      if (based_on && *entries == list) co_return json::value(json::object());
      between = std::move(*entries);
      next_based_on = sent->text();
      next_list = wanted;
    } else {
      // Nothing says what the send replaced: the list as it stands now tells whether the pin holds.
      auto now = co_await matrix::fetch_state_event(client->api(), *room_id, kPinnedType, "");
      if (!now) co_return now.failure();
      if (*now) {
        auto entries = read_pinned(**now);
        if (!entries) co_return entries.failure();
        if (std::find(entries->begin(), entries->end(), event_id->text()) != entries->end())
          co_return json::value(json::object());
        between = std::move(*entries);
        next_based_on = std::string(base::text_member(**now, "event_id"));
        next_list = between;
      }
    }
    if (attempt == kPinRetries) break;
    // Another change landed in between: rebuild from it. The next send goes out even when that
    // change holds the pin already, since this send overwrote it.
    list = std::move(next_list);
    based_on = std::move(next_based_on);
    if (std::find(between.begin(), between.end(), event_id->text()) == between.end()) between.push_back(event_id->text());
    wanted = std::move(between);
  }
  co_return base::fail("The pinned messages changed elsewhere while pinning. Try pinning the message again.");
}

}  // namespace tovan::bridge
