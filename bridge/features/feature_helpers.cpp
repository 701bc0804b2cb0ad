/*
 * Turns lookups in a payload or the bridge state into a usable value or the error text a command
 * hands back, and opens an encrypted edit attached to an event. The string views and the client
 * pointer are borrowed, so they must not outlive the payload or the client they came from.
 */
#include "bridge/features/feature_helpers.h"

#include <boost/json/value.hpp>

#include <string>

#include "base/json.h"
#include "bridge/sending/joined_room.h"
#include "bridge/sign_in_text.h"
#include "bridge/timeline/event_json.h"
#include "matrix/encryption.h"

namespace json = boost::json;

namespace tovan::bridge {

base::Result<std::string_view> required_string(const json::value& payload, std::string_view key) {
  if (const json::string* text = base::string_member(payload, key)) return std::string_view(*text);
  return base::fail(std::string(key) + " is required");
}

base::Result<matrix::Client*> require_client(const BridgeState& state) {
  if (!state.client) return base::fail(std::string(kSignInFirstText));
  return state.client.get();
}

base::Result<PayloadRoom> payload_joined_room(const json::value& payload, const matrix::Client* client) {
  auto room_id = required_string(payload, "roomId");
  if (!room_id) return room_id.failure();
  auto room = joined_room(client, *room_id);
  if (!room) return room.failure();
  // joined_room has checked the ID already, so this parse cannot fail.
  auto parsed = matrix::parse_room_id(room->room_id());
  if (!parsed) return parsed.failure();
  // The room is moved only now, after its ID has been read for the parse.
  return PayloadRoom{std::move(*room), std::move(*parsed)};
}

AttachedEdit open_attached_edit(matrix::Encryption* encryption, std::string_view room_id, json::value& event) {
  // These pointers reach into `event` itself, so the later assignment changes the caller's value.
  // A level that is absent or no object ends the walk with `none`.
  json::object* fields = event.if_object();
  json::value* unsigned_part = fields ? fields->if_contains("unsigned") : nullptr;
  json::value* relations =
      unsigned_part && unsigned_part->is_object() ? unsigned_part->as_object().if_contains("m.relations") : nullptr;
  json::value* attached =
      relations && relations->is_object() ? relations->as_object().if_contains("m.replace") : nullptr;
  if (!attached) return AttachedEdit::none;
  if (event_type_or_unknown(*attached) != "m.room.encrypted") return AttachedEdit::clear;
  if (!encryption) return AttachedEdit::sealed;
  matrix::DecryptedEvent opened = encryption->decrypt_room_event(room_id, *attached);
  if (opened.undecryptable) return AttachedEdit::sealed;
  auto parsed = base::parse_json(opened.json);
  // Checked before the assignment, so an edit whose decrypted text does not parse keeps its
  // encrypted form.
  if (!parsed) return AttachedEdit::sealed;
  *attached = std::move(*parsed);
  return AttachedEdit::opened;
}

}  // namespace tovan::bridge
