/*
 * Creates rooms from the creation form, as the personal metadata room, or as a direct chat that
 * reuses an existing room where possible. Each path requires a signed-in client, fills one
 * CreateRoomRequest and sends it once, returning the new room's ID. The form is checked before
 * anything is sent, so an invalid field creates no room. Encryption is part of the initial state
 * and therefore holds from the start.
 */
#include "bridge/rooms/room_creation.h"

#include <boost/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "base/unicode.h"
#include "bridge/command_input.h"
#include "bridge/payloads.h"
#include "matrix/client.h"
#include "matrix/client_operations.h"
#include "matrix/identifiers.h"
#include "matrix/membership.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::bridge {
namespace {

constexpr std::string_view kNameText =
    "Choose a room name of 1–255 characters. .tovanchat is reserved for personal data.";

// Rooms are encrypted from their first event; keys rotate weekly or every 100 messages.
matrix::InitialStateEvent encryption_event() {
  // The period is in milliseconds: 7 × 24 × 60 × 60 × 1000 = 604800000. Rotation follows whichever
  // of the two limits is reached first.
  return {"m.room.encryption", "",
          json::object{{"algorithm", "m.megolm.v1.aes-sha2"},
                       {"rotation_period_ms", 604800000},
                       {"rotation_period_msgs", 100}}};
}

// A payload that is not an object reads as having no fields, so the form then fails with "name is
// required".
const json::value* member(const json::value& payload, std::string_view key) {
  const json::object* object = payload.if_object();
  return object ? object->if_contains(key) : nullptr;
}

// The checks of the creation form, in their order; fills the request's name, topic, preset,
// encryption and invitations.
base::Status read_creation_form(const json::value& payload, const matrix::UserId& own,
                                matrix::CreateRoomRequest& request) {
  // An explicit JSON null counts as present and fails the type checks below, unlike a missing key.
  // With several bad fields, the order of the checks decides which text the user sees.
  const json::value* is_public = member(payload, "public");
  const json::value* encrypted = member(payload, "encrypted");
  const json::value* topic = member(payload, "topic");
  const json::value* name = member(payload, "name");
  const json::value* invites = member(payload, "invites");
  if (is_public && !is_public->is_bool()) return base::fail("public must be true or false");
  if (encrypted && !encrypted->is_bool()) return base::fail("encrypted must be true or false");
  if (topic && !topic->is_string()) return base::fail("Topic must be text");
  if (!name || !name->is_string()) return base::fail("name is required");
  // The reserved name is compared after trimming, so surrounding spaces do not get round it.
  // Length is counted in Unicode scalar values, not bytes: 255 two-byte letters fit although they
  // take 510 bytes.
  const std::string_view trimmed = base::trim_white_space(name->get_string());
  if (trimmed.empty() || base::count_scalar_values(trimmed) > kMaxRoomNameLength || trimmed == kMetadataRoomName)
    return base::fail(std::string(kNameText));
  // The topic is counted and stored untrimmed, unlike the name.
  if (topic && base::count_scalar_values(topic->get_string()) > kMaxRoomTopicLength)
    return base::fail("Room topics must be 4096 characters or fewer.");
  if (invites) {
    if (!invites->is_array()) return base::fail("Invites must be a list of Matrix user IDs");
    // The limit applies to the raw list, before the own ID and repeats are dropped: 21 copies of
    // one ID are refused although they would lead to one invitation.
    if (invites->get_array().size() > kMaxCreationInvites)
      return base::fail("Invite up to 20 people when creating a room.");
    for (const json::value& entry : invites->get_array()) {
      if (!entry.is_string()) return base::fail("Invalid invitee");
      auto user = matrix::parse_user_id(entry.get_string());
      if (!user) return user.failure();
      // The own ID is skipped silently, since the creator joins the room anyway.
      if (user->text() == own.text()) continue;
      const bool repeated = std::any_of(request.invite.begin(), request.invite.end(),
                                        [&](const matrix::UserId& accepted) { return accepted.text() == user->text(); });
      if (!repeated) request.invite.push_back(std::move(*user));
    }
  }
  request.name = std::string(trimmed);
  if (topic) request.topic = std::string(topic->get_string());
  request.preset = is_public && is_public->get_bool() ? "public_chat" : "private_chat";
  // A missing "encrypted" means encrypted, for public rooms too; only an explicit false leaves the
  // event out.
  if (!encrypted || encrypted->get_bool()) request.initial_state.push_back(encryption_event());
  return base::ok();
}

// Exactly one direct-chat target, and that is `user`.
bool direct_room_with(const matrix::Room& room, std::string_view user) {
  // A failed look-up counts as no match. Requiring exactly one target keeps a direct room shared
  // with several people from being reused for one of them.
  auto targets = room.direct_targets();
  return targets && targets->size() == 1 && targets->front() == user;
}

}  // namespace

asio::awaitable<base::Result<json::value>> create_room(BridgeState& state, const json::value& payload,
                                                       bool for_metadata_room) {
  auto signed_in = require_client(state);
  if (!signed_in) co_return signed_in.failure();
  matrix::Client& client = **signed_in;
  auto own = matrix::own_user_id(client);
  if (!own) co_return own.failure();
  matrix::CreateRoomRequest request;
  // The payload is not read on this path; the name that the form refuses is set here directly.
  if (for_metadata_room) {
    request.name = std::string(kMetadataRoomName);
    request.preset = "private_chat";
    request.initial_state.push_back(encryption_event());
    // The empty state key, the own user ID and version 1 are what parse_owner_marker checks, so a
    // change here must be made there as well, or the room would show up in the room list.
    request.initial_state.push_back({std::string(kOwnerMarkerType), "", json::object{{"userId", own->text()}, {"version", 1}}});
  } else if (auto read = read_creation_form(payload, *own, request); !read) {
    co_return read.failure();
  }
  auto created = co_await matrix::create_room(client, request);
  if (!created) co_return created.failure();
  co_return json::value(json::object{{"roomId", created->text()}});
}

// The payload is taken by value, so it stays alive in the coroutine while the request is pending.
asio::awaitable<base::Result<json::value>> handle_open_or_create_direct_room(BridgeState& state, json::value payload) {
  auto read = read_direct_room_payload(payload);
  if (!read) co_return read.failure();
  auto signed_in = require_client(state);
  if (!signed_in) co_return signed_in.failure();
  matrix::Client& client = **signed_in;
  auto user = matrix::parse_user_id(read->user_id);
  if (!user) co_return user.failure();
  // The first matching joined room is returned without a server request. Rooms where the own user
  // is merely invited are not searched, so a pending invitation from this person does not prevent
  // a new room.
  for (const matrix::Room& room : client.rooms(matrix::Membership::joined)) {
    if (direct_room_with(room, user->text())) co_return json::value(json::object{{"roomId", room.room_id()}});
  }
  matrix::CreateRoomRequest request;
  request.preset = "trusted_private_chat";
  request.is_direct = true;
  request.invite.push_back(*user);
  // Direct chats are encrypted without an option to turn it off.
  request.initial_state.push_back(encryption_event());
  auto created = co_await matrix::create_room(client, request);
  if (!created) co_return created.failure();
  co_return json::value(json::object{{"roomId", created->text()}});
}

}  // namespace tovan::bridge
