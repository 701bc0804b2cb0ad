/*
 * Reports how far a room has been read and moves the user's own read position. The query reads
 * receipts from the room and makes no request of its own. The two commands that mark a message as
 * read differ in what they send, a public receipt or the private markers, and both then clear the
 * room's "marked unread" flag. That order matters: when the first request fails, the flag stays
 * set.
 */
#include "bridge/timeline/read_state.h"

#include <boost/json.hpp>

#include <string>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "bridge/command_input.h"
#include "bridge/payloads.h"
#include "bridge/sending/joined_room.h"
#include "matrix/client.h"
#include "matrix/client_operations.h"
#include "matrix/room_writes.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::bridge {
namespace {

constexpr std::string_view kMarkedUnreadType = "m.marked_unread";

// Absent, unreadable or malformed account data all count as not flagged, so trouble here skips the
// clearing instead of failing the command.
bool flagged_unread(const matrix::Room& room) {
  auto content = room.account_data(kMarkedUnreadType);
  // The first test catches a failed read, the second a room without this account data.
  if (!content || !*content) return false;
  auto parsed = base::parse_json(**content);
  if (!parsed || !parsed->is_object()) return false;
  const json::value* unread = parsed->get_object().if_contains("unread");
  return unread != nullptr && unread->is_bool() && unread->get_bool();
}

// Clears the user's "marked unread" flag of the room; no request when it is not set.
asio::awaitable<base::Status> clear_marked_unread(matrix::Client& client, const matrix::Room& room,
                                                  const matrix::RoomId& room_id) {
  if (!flagged_unread(room)) co_return base::ok();
  json::object cleared;
  // The flag is switched off by storing false, which flagged_unread then reads as not set.
  cleared["unread"] = false;
  co_return co_await matrix::set_room_account_data(client, room_id, kMarkedUnreadType, cleared);
}

// The room's public receipts grouped by the event they point at, in store order.
using ReadersByEvent = std::unordered_map<std::string, std::vector<matrix::UserReceipt>>;

base::Result<ReadersByEvent> public_receipts_by_event(const matrix::Room& room) {
  auto receipts = room.receipts("m.read");
  if (!receipts) return receipts.failure();
  ReadersByEvent by_event;
  // The event ID is used as the map key before push_back moves the receipt's contents out.
  for (auto& receipt : *receipts) by_event[receipt.event_id].push_back(std::move(receipt));
  return by_event;
}

}  // namespace

// The private receipt wins only when it is strictly newer or the public one has no time. Public
// 100 and private 200 give the private one; 100 and 100 give the public one. A private receipt
// without a time wins only when there is no public one.
std::optional<matrix::Receipt> own_read_position(std::optional<matrix::Receipt> public_receipt,
                                                 std::optional<matrix::Receipt> private_receipt) {
  if (!public_receipt) return private_receipt;
  if (private_receipt && private_receipt->ts && (!public_receipt->ts || *public_receipt->ts < *private_receipt->ts))
    return private_receipt;
  return public_receipt;
}

asio::awaitable<base::Result<json::value>> handle_read_state(const json::value& payload, BridgeState& state,
                                                            std::shared_ptr<matrix::Client> client) {
  auto found = payload_joined_room(payload, state.client.get());
  if (!found) co_return found.failure();
  // Points into `found`, which must therefore outlive every use of `room`.
  const matrix::Room* room = &found->room;
  const std::optional<std::string> own = client->user_id();
  if (!own) co_return base::fail("No active user");

  auto shown = room->read_receipt("m.read", *own);
  if (!shown) co_return shown.failure();
  auto hidden = room->read_receipt("m.read.private", *own);
  if (!hidden) co_return hidden.failure();
  auto position = own_read_position(std::move(*shown), std::move(*hidden));
  const json::value read_event_id = position ? json::value(position->event_id) : json::value(nullptr);

  const json::value* listed = payload.as_object().if_contains("eventIds");
  // A missing list, a value that is no list and a list that is too long all get the same text.
  if (listed == nullptr || !listed->is_array() || listed->get_array().size() > kMaxVisibleEvents)
    co_return base::fail("At most 100 visible events are supported");

  std::optional<ReadersByEvent> readers_by_event;  // read at the first entry that needs it
  json::array readers;
  // Readers come out in the order of the listed events, and within an event in store order. An ID
  // listed twice yields its readers twice, and one invalid entry fails the whole command. An empty
  // list never reads the room's receipts.
  for (const json::value& entry : listed->get_array()) {
    if (!entry.is_string()) co_return base::fail("Invalid event ID");
    auto event_id = matrix::parse_event_id(entry.get_string());
    if (!event_id) co_return event_id.failure();
    if (!readers_by_event) {
      auto read = public_receipts_by_event(*room);
      if (!read) co_return read.failure();
      readers_by_event = std::move(*read);
    }
    // This `found` hides the outer one; `room` still points into the outer one.
    auto found = readers_by_event->find(event_id->text());
    if (found == readers_by_event->end()) continue;
    for (const matrix::UserReceipt& receipt : found->second) {
      // The user's own position is already given as readEventId, so it is left out of the readers.
      if (receipt.user_id == *own) continue;
      // A missing or negative time is reported as 0.
      readers.push_back(json::object{{"roomId", room->room_id()},
                                     {"eventId", event_id->text()},
                                     {"userId", receipt.user_id},
                                     {"timestamp", receipt.ts && *receipt.ts > 0 ? *receipt.ts : 0}});
    }
  }
  co_return json::value(json::object{{"readEventId", read_event_id}, {"readers", std::move(readers)}});
}

asio::awaitable<base::Result<json::value>> handle_public_receipt(const json::value& payload, BridgeState& state) {
  auto room = payload_joined_room(payload, state.client.get());
  if (!room) co_return room.failure();
  auto event_text = required_string(payload, "eventId");
  if (!event_text) co_return event_text.failure();
  auto event_id = matrix::parse_event_id(*event_text);
  if (!event_id) co_return event_id.failure();

  // Holding a copy keeps the client alive across both requests, even if the state lets go of it
  // meanwhile.
  std::shared_ptr<matrix::Client> client = state.client;
  auto sent = co_await matrix::send_receipt(client->api(), room->id, matrix::ReceiptType::read, *event_id);
  if (!sent) co_return sent.failure();
  // An error here is returned although the receipt has already been sent.
  if (auto cleared = co_await clear_marked_unread(*client, room->room, room->id); !cleared) co_return cleared.failure();
  co_return json::value(json::object());
}

// The payload is taken by value, so the coroutine owns it for as long as it is suspended.
asio::awaitable<base::Result<json::value>> handle_mark_read(json::value payload, BridgeState& state) {
  auto read = read_event_action_payload(payload);
  if (!read) co_return read.failure();
  auto room = joined_room(state.client.get(), read->room_id);
  if (!room) co_return room.failure();
  auto event_id = matrix::parse_event_id(read->event_id);
  if (!event_id) co_return event_id.failure();
  // joined_room gives the room without a parsed ID, which both requests below need.
  auto parsed_room = matrix::parse_room_id(room->room_id());
  if (!parsed_room) co_return parsed_room.failure();

  std::shared_ptr<matrix::Client> client = state.client;
  // Sets the fully-read marker and the private receipt to the same event. The public receipt is
  // left unset, so other members are not shown that the user has read this far.
  matrix::ReadMarkers markers;
  markers.fully_read = *event_id;
  markers.read_private = *event_id;
  auto moved = co_await matrix::set_read_markers(client->api(), *parsed_room, markers);
  if (!moved) co_return moved.failure();
  if (auto cleared = co_await clear_marked_unread(*client, *room, *parsed_room); !cleared) co_return cleared.failure();
  co_return json::value(json::object());
}

}  // namespace tovan::bridge
