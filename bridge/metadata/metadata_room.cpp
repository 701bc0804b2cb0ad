/*
 * Finds or creates the encrypted, single-member room that holds an account's records, and reads
 * and writes those records as messages in it. ensure_metadata_room tries three sources in order:
 * the pointer in account data, a joined room that validates, and a new room; the last two store
 * the pointer only after validation. The page and write handlers both pass through
 * locate_metadata_room before they touch the timeline. A write stamps the record with version 1,
 * and a page returns only records with that version that arrived encrypted from the user's own ID.
 */
#include "bridge/metadata/metadata_room.h"

#include <boost/json.hpp>

#include <algorithm>

#include "base/json.h"
#include "bridge/accounts/store_damage.h"
#include "bridge/command_input.h"
#include "bridge/live_sync.h"
#include "bridge/rooms/room_commands.h"
#include "bridge/rooms/room_creation.h"
#include "bridge/runtime.h"
#include "bridge/sending/joined_room.h"
#include "bridge/sign_in_text.h"
#include "matrix/client.h"
#include "matrix/client_operations.h"
#include "matrix/encryption.h"
#include "matrix/identifiers.h"
#include "matrix/timeline_requests.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::bridge {
namespace {

// Syncs after creating the room before its state must be complete.
constexpr int kCreatedRoomSyncs = 3;

// The pointer's room ID: none when the account has no pointer or its content holds no text
// `roomId`; a failed read (a time-out, a server error) is the library's text.
asio::awaitable<base::Result<std::optional<std::string>>> read_pointer(matrix::Client& client) {
  auto content = co_await matrix::fetch_account_data(client, kMetadataPointerType);
  // A failed read must stay distinct from an absent pointer: taken for absence, it would send
  // ensure_metadata_room on to adopt or create another room.
  if (!content) co_return content.failure();
  if (!*content) co_return std::optional<std::string>();
  const json::string* room_id = base::string_member(**content, "roomId");
  if (!room_id) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::string(*room_id));
}

asio::awaitable<base::Status> store_pointer(matrix::Client& client, const json::object& content) {
  co_return co_await matrix::set_account_data(client, kMetadataPointerType, content);
}

// A joined ".tovanchat" room that passes validation, in the client's order.
asio::awaitable<base::Result<std::optional<matrix::Room>>> adoptable_room(const matrix::Client& client) {
  auto joined = client.list_rooms(matrix::Membership::joined);
  if (!joined) co_return joined.failure();
  for (matrix::Room& room : *joined) {
    // The name is compared first because validation has to load the members and the encryption
    // state. A room that fails validation, for whatever reason, is passed over and the search goes
    // on.
    if (room.name() != kMetadataRoomName) continue;
    if (co_await validate_metadata_room(client, room)) co_return std::optional<matrix::Room>(room);
  }
  co_return std::optional<matrix::Room>();
}

// The room the page and write commands work in: located, joined and validated once more.
struct LocatedRoom {
  matrix::Room room;
  matrix::RoomId id;
};

// ensure_metadata_room answers only with JSON holding the ID, so the room handle is looked up from
// it and the ID parsed into the typed form that the requests take.
asio::awaitable<base::Result<LocatedRoom>> locate_metadata_room(BridgeState& state, const matrix::Client& client) {
  auto located = co_await ensure_metadata_room(state);
  if (!located) co_return located.failure();
  const json::string* room_id = base::string_member(*located, "roomId");
  if (!room_id) co_return base::fail(std::string(kMissingMetadataRoom));
  auto room = joined_room(&client, *room_id);
  if (!room) co_return room.failure();
  if (auto valid = co_await validate_metadata_room(client, *room); !valid) co_return valid.failure();
  auto id = matrix::parse_room_id(*room_id);
  if (!id) co_return id.failure();
  co_return LocatedRoom{std::move(*room), std::move(*id)};
}

// Boost.JSON keeps signed, unsigned and floating numbers as separate kinds, so both integer kinds
// are tested. The 1 that handle_metadata_write stores is a signed integer.
bool is_version_one(const json::value* version) {
  if (!version) return false;
  if (version->is_int64()) return version->get_int64() == 1;
  if (version->is_uint64()) return version->get_uint64() == 1;
  return false;  // 1.0, "1", true
}

// The page request and the decryption of its events: what the time limit covers.
struct FetchedMetadataPage {
  std::vector<MetadataPageEvent> events;
  std::optional<std::string> end;
};

// Everything is taken by value, so the coroutine's own frame keeps the client, the encryption
// object and the ID alive for as long as it runs.
asio::awaitable<base::Result<FetchedMetadataPage>> fetch_metadata_page(std::shared_ptr<matrix::Client> client,
                                                                       std::shared_ptr<matrix::Encryption> encryption,
                                                                       matrix::RoomId room_id,
                                                                       std::optional<std::string> from) {
  matrix::MessagesRequest request;
  request.dir = matrix::PageDirection::backward;
  // Without a token, a backward Matrix request starts at the newest event.
  request.from = std::move(from);
  request.limit = kMetadataPageSize;
  auto page = co_await matrix::fetch_messages(client->api(), room_id, std::move(request));
  if (!page) co_return page.failure();
  FetchedMetadataPage fetched;
  fetched.end = std::move(page->end);
  fetched.events.reserve(page->chunk.size());
  for (const json::value& raw : page->chunk) {
    matrix::DecryptedEvent decrypted = encryption->decrypt_room_event(room_id.text(), raw);
    auto parsed = base::parse_json(decrypted.json);
    // Each raw event yields exactly one entry, even when its decrypted text does not parse: the
    // JSON is then null but the flags are kept. metadata_page_result depends on this, since it
    // takes an empty list to mean that the server returned no events.
    fetched.events.push_back(
        {parsed ? std::move(*parsed) : json::value(nullptr), decrypted.encrypted, decrypted.undecryptable,
         decrypted.store_damaged});
  }
  co_return fetched;
}

}  // namespace

// The room must have the user as its only member, be encrypted and carry an owner marker that
// parses for this user. Failed requests return their own error, so a caller can tell a room that
// was refused from one that could not be checked.
asio::awaitable<base::Status> validate_metadata_room(const matrix::Client& client, matrix::Room room) {
  auto members = co_await room.load_members();
  if (!members) co_return members.failure();
  // This test also guarantees that front() below has an element.
  if (members->size() != 1) co_return base::fail(std::string(kMetadataRoomRefused));
  auto own = client.user_id();
  if (!own) co_return base::fail("Not signed in");
  if (members->front().user_id != *own) co_return base::fail(std::string(kMetadataRoomRefused));
  auto encryption = co_await room.request_encryption_state();
  if (!encryption) co_return encryption.failure();
  if (*encryption != matrix::EncryptionState::encrypted) co_return base::fail(std::string(kMetadataRoomRefused));
  auto markers = room.state_events(kOwnerMarkerType);
  if (!markers) co_return markers.failure();
  // One valid marker is enough; markers that do not parse or do not match the user are passed
  // over.
  for (const std::string& text : *markers) {
    auto marker = base::parse_json(text);
    if (marker && parse_owner_marker(*marker, *own)) co_return base::ok();
  }
  co_return base::fail(std::string(kOwnerMarkerMissing));
}

asio::awaitable<base::Result<json::value>> ensure_metadata_room(BridgeState& state) {
  if (auto signed_in = require_client(state); !signed_in) co_return signed_in.failure();
  // A copy of the pointer keeps this client alive across the awaits, even if state.client is
  // replaced meanwhile.
  std::shared_ptr<matrix::Client> client = state.client;

  auto pointer = co_await read_pointer(*client);
  if (!pointer) co_return pointer.failure();
  if (*pointer) {
    // The pointed room is the one, whatever state it is in: it is never replaced from here.
    auto room = joined_room(client.get(), **pointer);
    if (!room) co_return room.failure();
    if (auto valid = co_await validate_metadata_room(*client, *room); !valid) co_return valid.failure();
    co_return json::value(json::object{{"roomId", **pointer}});
  }

  auto adopted = co_await adoptable_room(*client);
  if (!adopted) co_return adopted.failure();
  if (*adopted) {
    // Storing the pointer lets later calls take the branch above and skip the search. If storing
    // fails, the command fails too, and the next call can adopt the same room again.
    json::object content{{"roomId", (*adopted)->room_id()}};
    if (auto stored = co_await store_pointer(*client, content); !stored) co_return stored.failure();
    co_return json::value(std::move(content));
  }

  auto created = co_await create_room(state, json::object(), true);
  if (!created) co_return created.failure();
  // Until a sync brings its state the new room cannot be validated; without a pointer a later
  // call adopts it. The server may answer this sync from its cache of an identical request that the
  // running sync made while the room was being made: then the room's state lacks the owner marker
  // it was made with, and the next sync (from the position that answer gave) brings the rest.
  const json::string* room_id = base::string_member(*created, "roomId");
  if (!room_id || !created->is_object()) co_return base::fail("roomId is required");
  base::Result<matrix::Room> room = base::fail(std::string(kMissingMetadataRoom));
  // Stops early once the room is joined and shows an owner marker. For example, the first sync may
  // not bring the room, the second may bring it without the marker, and the third is the last try.
  // Running out of tries is no error in itself: the validation below decides.
  for (int attempt = 0; attempt < kCreatedRoomSyncs; ++attempt) {
    if (auto synced = co_await sync_once(state); !synced) co_return synced.failure();
    room = joined_room(client.get(), *room_id);
    if (!room) continue;
    auto markers = room->state_events(kOwnerMarkerType);
    if (markers && !markers->empty()) break;
  }
  if (!room) co_return room.failure();
  if (auto valid = co_await validate_metadata_room(*client, *room); !valid) co_return valid.failure();
  // Stored last, so a failure in any earlier step leaves no pointer to a room that was never
  // validated. The whole create_room result becomes the pointer content, not just its roomId.
  if (auto stored = co_await store_pointer(*client, created->get_object()); !stored) co_return stored.failure();
  co_return std::move(*created);
}

// Turns a page into records and a count of events that could not be decrypted. With one
// undecryptable event, one from another sender and one valid record, entries holds one item and
// missingKeys is 1.
json::object metadata_page_result(const std::vector<MetadataPageEvent>& events, const std::optional<std::string>& end,
                                  std::string_view own_user_id) {
  json::array entries;
  std::int64_t missing_keys = 0;
  for (const MetadataPageEvent& event : events) {
    // Tested before the other filters, which need readable content; such an event is counted
    // whoever sent it, and the caller learns that records may be missing.
    if (event.undecryptable) {
      ++missing_keys;
      continue;
    }
    // A plaintext event in the encrypted room did not come from one of the account's devices
    // (the homeserver can place one under the user's name): never a record.
    if (!event.encrypted || !event.json.is_object()) continue;
    if (base::optional_text_member(event.json, "sender") != own_user_id) continue;
    const json::object* content = base::object_member(event.json, "content");
    const json::object* record = content ? base::object_member(*content, kMetadataRecordKey) : nullptr;
    if (!record || !is_version_one(record->if_contains("version"))) continue;
    entries.push_back(json::object{{"id", base::member_or_null(event.json, "event_id")},
                                   {"timestamp", base::member_or_null(event.json, "origin_server_ts")},
                                   {"data", *record}});
  }
  json::value next = nullptr;
  // The token depends on the raw events, not on the entries: a page whose events were all filtered
  // out still leads on to older ones, while an empty page ends the paging even if the server gave
  // a token.
  if (!events.empty() && end) next = *end;
  return json::object{{"entries", std::move(entries)}, {"next", std::move(next)}, {"missingKeys", missing_keys}};
}

// One event marked store_damaged refuses the whole page, so damage is not passed off as a missing
// key or a shorter list. An empty page is readable.
base::Status metadata_page_readable(const std::vector<MetadataPageEvent>& events) {
  if (std::any_of(events.begin(), events.end(), [](const MetadataPageEvent& e) { return e.store_damaged; }))
    return base::fail(std::string(kStoreDamageText));
  return base::ok();
}

asio::awaitable<base::Result<json::value>> handle_metadata_page(const json::value& payload, BridgeState& state,
                                                               std::shared_ptr<matrix::Client> client) {
  std::shared_ptr<matrix::Encryption> encryption = state.encryption;
  if (!encryption) co_return base::fail(std::string(kSignInFirstText));
  auto located = co_await locate_metadata_room(state, *client);
  if (!located) co_return located.failure();
  auto own = client->user_id();
  if (!own) co_return base::fail("Not signed in");
  std::optional<std::string> from;
  // A from that is not text counts as absent, so reading starts at the newest event.
  if (const json::string* text = base::string_member(payload, "from")) from = std::string(*text);
  // The limit covers the request and the decryption only; locating the room above runs outside it.
  auto fetched = co_await with_time_limit(fetch_metadata_page(client, encryption, located->id, std::move(from)),
                                          std::chrono::steady_clock::duration(kMetadataPageTimeLimit));
  // Two layers of failure: the outer one means that time ran out and gets its own text, the inner
  // one carries the error of the request itself.
  if (!fetched) co_return base::fail(std::string(kMetadataPageTimedOut));
  if (!*fetched) co_return fetched->failure();
  if (auto readable = metadata_page_readable((*fetched)->events); !readable) co_return readable.failure();
  co_return json::value(metadata_page_result((*fetched)->events, (*fetched)->end, *own));
}

asio::awaitable<base::Result<json::value>> handle_metadata_write(const json::value& payload, BridgeState& state,
                                                                std::shared_ptr<matrix::Client> client) {
  std::shared_ptr<matrix::Encryption> encryption = state.encryption;
  if (!encryption) co_return base::fail(std::string(kSignInFirstText));
  auto located = co_await locate_metadata_room(state, *client);
  if (!located) co_return located.failure();

  json::object record;
  if (const json::value* data = base::member(payload, "data"); data && !data->is_null()) {
    // No caller sends anything else; a record that is not an object would be unreadable elsewhere.
    if (!data->is_object()) co_return base::fail(std::string(kMetadataRecordNotObject));
    record = data->get_object();
  }
  // Set after the copy, so it overrides a version sent by the caller: {"version": 7, "a": 1} is
  // stored with version 1. Missing or null data gives a record holding nothing but the version.
  record["version"] = 1;
  json::object content{{"msgtype", "m.text"}, {"body", kMetadataMessageBody}, {kMetadataRecordKey, std::move(record)}};

  // The ID comes from the caller so that a retry can reuse it: a Matrix homeserver treats a
  // repeated transaction ID from the same device as the same request and does not add a second
  // event.
  auto transaction_id = required_string(payload, "transactionId");
  if (!transaction_id) co_return transaction_id.failure();
  auto sent = co_await encryption->send_room_event(located->id, "m.room.message", std::move(content),
                                                   std::string(*transaction_id));
  if (!sent) co_return sent.failure();
  co_return json::value(json::object{{"roomId", located->id.text()}, {"eventId", sent->text()}});
}

}  // namespace tovan::bridge
