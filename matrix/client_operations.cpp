/*
 * Pairs server requests with the store changes they imply. The coroutines take a Client, get the
 * own user ID from it where the endpoint needs one, and await a lower-level call on client.api(),
 * often the overload of the same name. When the server has accepted a join, a creation, a
 * forgotten room or a state event, the matching Client method then updates the store. Those
 * methods hold sync_mutex around one transaction, and the membership and state ones tell
 * subscribers after the lock is released. What a request will overwrite, such as an invitation,
 * has to be read from the store before it is recorded.
 */
#include "matrix/client_operations.h"

#include <boost/json.hpp>

#include <chrono>
#include <set>

#include "base/json.h"
#include "matrix/account_data.h"
#include "matrix/detail/client_calls.h"
#include "matrix/detail/client_core.h"
#include "matrix/endpoints/direct_chats.h"
#include "matrix/profiles.h"
#include "matrix/detail/room_record.h"
#include "matrix/room_writes.h"
#include "matrix/endpoints/account_data.h"
#include "matrix/endpoints/membership.h"
#include "matrix/endpoints/profiles.h"
#include "matrix/endpoints/room_writes.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::matrix {
namespace {

// Wall-clock time, for stamping an event composed locally. The clock can be set back, so two
// readings do not measure elapsed time.
std::int64_t now_unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Every miss gives the same nullopt: an unknown room, a failed read, no create event, unreadable
// JSON, or content that is not an object. known_predecessor_chain therefore ends its walk there
// instead of failing.
std::optional<json::object> create_content_in_store(const Client& client, const RoomId& room) {
  auto handle = client.room(room.text());
  if (!handle) return std::nullopt;
  auto stored = handle->state_event("m.room.create", "");
  // Two layers: the first test catches a read that failed, the second an event the store does not
  // have. The double dereference below is valid only after both.
  if (!stored || !*stored) return std::nullopt;
  json::error_code ec;
  json::value event = json::parse(**stored, ec);
  if (ec || !event.is_object()) return std::nullopt;
  const auto* content = event.as_object().if_contains("content");
  if (!content || !content->is_object()) return std::nullopt;
  return content->as_object();
}

using base::parse_object;

// Whether the locally known m.direct lists the room under anyone.
bool listed_as_direct(const Client& client, const RoomId& room) {
  // An unknown room and a failed read both count as not listed, so join_room then goes on to look
  // for an inviter.
  auto handle = client.room(room.text());
  if (!handle) return false;
  auto targets = handle->direct_targets();
  return targets && !targets->empty();
}

// Marks the room in m.direct under `other` and keeps the written content in the store, so the
// room is a direct chat before sync brings the change (a failure is not reported: the room exists).
asio::awaitable<void> mark_direct_chat(Client& client, const UserId& other, const RoomId& room) {
  auto own = own_user_id(client);
  if (!own) co_return;
  // The store is written only after the server took the change, and with the content that was
  // written there. record_account_data stores it as the whole content of m.direct, so a partial
  // object must not be passed.
  auto written = co_await add_direct_chat(client.api(), *own, other, room);
  if (written) (void)client.record_account_data("m.direct", json::serialize(*written));
}

// Who invited the own user to a room that is an invitation to a direct chat; none otherwise.
std::optional<UserId> direct_chat_inviter(const Client& client, const RoomId& room) {
  // Works only while the store still has the room as invited, so it has to run before
  // record_own_membership turns the room into a joined one. The inviter is the sender of the own
  // user's member event, once the room is known to be a direct chat.
  auto handle = client.room(room.text());
  auto own = client.user_id();
  if (!handle || !own || handle->membership() != Membership::invited) return std::nullopt;
  auto direct = handle->is_direct();
  if (!direct || !*direct) return std::nullopt;
  auto member = handle->state_event("m.room.member", *own);
  if (!member || !*member) return std::nullopt;
  auto event = parse_object(**member);
  if (!event) return std::nullopt;
  const auto* sender = event->if_contains("sender");
  if (!sender || !sender->is_string()) return std::nullopt;
  // The sender comes from stored event text, so it is parsed before use; a malformed ID means no
  // inviter.
  auto inviter = parse_user_id(sender->as_string());
  if (!inviter) return std::nullopt;
  return std::move(*inviter);
}

// Who sent the own user's invitation to a room the store holds as an invitation; empty otherwise.
std::string invitation_sender(const Client& client, const RoomId& room) {
  // Unlike direct_chat_inviter, this takes any invitation, direct or not, and also requires the
  // member event itself to say "invite". With a stored content of {"membership":"leave"} the
  // result is empty, which Client::room_joined takes as no inviter.
  auto handle = client.room(room.text());
  auto own = client.user_id();
  if (!handle || !own || handle->membership() != Membership::invited) return {};
  auto member = handle->state_event("m.room.member", *own);
  if (!member || !*member) return {};
  auto event = parse_object(**member);
  if (!event) return {};
  const auto* content = event->if_contains("content");
  if (!content || !content->is_object() || base::text_member(content->as_object(), "membership") != "invite") return {};
  auto inviter = parse_user_id(base::text_member(*event, "sender"));
  return inviter ? inviter->text() : std::string();
}

}  // namespace

base::Status Client::forget_room_locally(std::string_view room_id) {
  if (!core_->state) return base::ok();
  // The lock is taken before the transaction starts and held until it has finished, so a sync that
  // holds the same mutex cannot write rows of this room between the removals.
  std::lock_guard serial(core_->sync_mutex);
  return core_->state->transaction([&](EncryptedDatabase& db) -> base::Status {
    // The room record has an empty first key part and the room ID as its last. The remove_all
    // calls below go by room ID in first place and would not reach it.
    if (auto s = db.remove({"", stored::kRoom, "", room_id}); !s) return s;
    // The kinds of rows kept under the room ID. A new kind stored per room has to be added here,
    // or its rows outlive the forgotten room.
    for (std::string_view kind : {stored::kState, stored::kStrippedState, stored::kAccountData, stored::kReceipt}) {
      if (auto s = db.remove_all(room_id, kind); !s) return s;
    }
    return db.clear_events(room_id);
  });
}

base::Status Client::record_own_membership(std::string_view room_id, std::string_view membership) {
  if (!core_->state) return base::ok();  // a client without a store keeps nothing
  {
    std::lock_guard serial(core_->sync_mutex);
    auto status = core_->state->transaction([&](EncryptedDatabase& db) -> base::Status {
      // Load, change, save: the other fields of the record survive. A failed load ends the
      // transaction before the save, so an unreadable record is not replaced by an empty one.
      auto loaded = stored::load_room(db, room_id);
      if (!loaded) return loaded.failure();
      // A room the store has not seen, such as one just created, starts from a default record.
      stored::RoomRecord record = loaded->value_or(stored::RoomRecord{});
      record.room_id = std::string(room_id);
      record.membership = std::string(membership);
      // Typing notices concern joined rooms; for "leave", "invite" or another membership the list
      // would otherwise stay as it was last heard.
      if (membership != "join") record.typing.clear();
      return stored::save_room(db, record);
    });
    if (!status) return status;
  }
  // Published after the transaction and outside the lock: a subscriber that reads the store finds
  // the new membership and does not have to wait for this call. A failed transaction has returned
  // above and announces nothing.
  core_->updates.publish(RoomUpdate{std::string(room_id), kMembershipChanged});
  return base::ok();
}

base::Status Client::record_account_data(std::string_view type, std::string_view content_json) {
  if (!core_->state) return base::ok();
  // Parsed before the lock is taken, so unreadable text costs no transaction and leaves the old
  // entry in place.
  auto content = base::parse_json(content_json);
  if (!content) return base::fail("the account data could not be read");
  // The store keeps an event, not bare content. For type "m.direct" and content {"@a:x":["!r:x"]}
  // the row holds {"type":"m.direct","content":{"@a:x":["!r:x"]}}.
  const std::string event = json::serialize(json::object{{"type", type}, {"content", *content}});
  std::lock_guard serial(core_->sync_mutex);
  return core_->state->transaction([&](EncryptedDatabase& db) -> base::Status {
    // The empty first key part marks global account data; a room's own data has the room ID there.
    return db.put({"", stored::kAccountData, "", type}, event);
  });
}

// Parsing serves only to check the event and find its key; what is stored is the caller's text,
// unchanged.
base::Status Client::record_state_event(std::string_view room_id, std::string_view event_json) {
  if (!core_->state) return base::ok();
  json::error_code ec;
  json::value event = json::parse(event_json, ec);
  if (ec || !event.is_object()) return base::fail("the state event could not be read");
  const auto* type = event.as_object().if_contains("type");
  const auto* state_key = event.as_object().if_contains("state_key");
  // An empty state_key is accepted, as for m.room.create, but a missing one is refused: without it
  // the event is not a state event.
  if (!type || !type->is_string() || !state_key || !state_key->is_string()) {
    return base::fail("the state event could not be read");
  }
  const std::string type_text(type->as_string());
  // The row key comes from stored::state_key_of, not straight from the state_key, so code that
  // looks up this row has to derive its key the same way.
  const std::string key = stored::state_key_of(type_text, state_key->as_string());
  {
    std::lock_guard serial(core_->sync_mutex);
    auto status = core_->state->transaction([&](EncryptedDatabase& db) -> base::Status {
      return db.put({room_id, stored::kState, type_text, key}, event_json);
    });
    if (!status) return status;
  }
  // As with memberships, subscribers hear of the change only once it is in the store.
  core_->updates.publish(RoomUpdate{std::string(room_id), kStateChanged});
  return base::ok();
}

// Fails when no one is signed in and also when the ID does not parse. Callers test it before they
// build a request, so a signed-out client sends nothing.
base::Result<UserId> own_user_id(const Client& client) {
  auto id = client.user_id();
  if (!id) return base::fail(std::string(kNotSignedInText));
  return parse_user_id(*id);
}

asio::awaitable<base::Result<RoomId>> create_room(Client& client, const CreateRoomRequest& request) {
  // The first argument selects the overload that takes an Api; passing the client itself would
  // make this function call itself.
  auto room = co_await create_room(client.api(), request);
  if (!room) co_return room;
  // A failure from here on is the store's: the room already exists on the server.
  if (auto recorded = client.record_own_membership(room->text(), "join"); !recorded) co_return recorded.failure();
  if (request.is_direct) {
    // One invitee after another, because each call changes the same m.direct event. For two
    // invitees that makes two writes, the second adding to what the first left.
    for (const auto& invitee : request.invite) co_await mark_direct_chat(client, invitee, *room);
  }
  co_return room;
}

asio::awaitable<base::Result<RoomId>> join_room(Client& client, const RoomIdOrAlias& room,
                                               const std::vector<std::string>& via,
                                               std::optional<std::string> reason) {
  // Read before joining: afterwards the room is no longer an invitation.
  std::optional<UserId> inviter;
  if (!room.is_alias()) {
    // Dereferenced without a test: a RoomIdOrAlias that is not an alias is taken to hold a valid
    // room ID.
    const RoomId id = *parse_room_id(room.text());
    // A room already listed needs no second write of m.direct, so its inviter is left unset.
    if (!listed_as_direct(client, id)) inviter = direct_chat_inviter(client, id);
  }
  std::string invited_by;
  if (!room.is_alias()) invited_by = invitation_sender(client, *parse_room_id(room.text()));
  auto joined = co_await join_room(client.api(), room, via, std::move(reason));
  if (!joined) co_return joined;
  // Joined by alias: the store still holds the invitation under the room ID it resolved to.
  if (invited_by.empty()) invited_by = invitation_sender(client, *joined);
  // Comes after the last invitation_sender call: once the room is recorded as joined, that helper
  // returns an empty string.
  if (auto recorded = client.record_own_membership(joined->text(), "join"); !recorded) {
    co_return recorded.failure();
  }
  if (inviter) co_await mark_direct_chat(client, *inviter, *joined);
  // Runs after the join is recorded. It returns nothing to check, so the join succeeds whatever
  // became of the shared keys.
  co_await client.room_joined(joined->text(), std::move(invited_by));
  co_return joined;
}

// Follows the create events back from room to room, without the starting room in the result. If C
// replaced B and B replaced A, asking for C gives B, A; the walk stops at A, whose create event
// names no predecessor.
std::vector<RoomId> known_predecessor_chain(const Client& client, const RoomId& room) {
  std::vector<RoomId> chain;
  // Seeded with the starting room, so create events that point in a circle end the walk: with A
  // naming B and B naming A, asking for A gives B alone.
  std::set<std::string> seen{room.text()};
  std::optional<RoomId> current = room;
  // Bounds the work for a long chain; create events are written by whoever made the rooms.
  while (chain.size() < static_cast<std::size_t>(kLongestPredecessorChain)) {
    auto content = create_content_in_store(client, *current);
    if (!content) break;
    auto predecessor = predecessor_in_create_content(*content);
    if (!predecessor || !seen.insert(predecessor->text()).second) break;
    chain.push_back(*predecessor);
    current = *predecessor;
  }
  return chain;
}

asio::awaitable<base::Status> leave_room(Client& client, const RoomId& room, std::optional<std::string> reason) {
  // Declining an invitation leaves that room alone: the rooms it replaced are not ours to leave,
  // even when its invite state names one the user is still in.
  auto handle = client.room(room.text());
  std::vector<RoomId> predecessors;
  // A room the store does not know has no create event there either, so its chain is empty and
  // only the room itself is left.
  if (!handle || handle->membership() != Membership::invited) predecessors = known_predecessor_chain(client, room);
  co_return co_await leave_room(client.api(), room, std::move(reason), std::move(predecessors));
}

asio::awaitable<base::Status> forget_room(Client& client, const RoomId& room) {
  // The server goes first: when it refuses, m.direct and the store stay as they were.
  if (auto forgotten = co_await forget_room(client.api(), room); !forgotten) co_return forgotten;
  // The result is dropped on purpose, and a client without an own ID skips the step; neither keeps
  // the room from being removed from the store.
  if (auto own = own_user_id(client)) (void)co_await remove_direct_chat(client.api(), *own, room);
  co_return client.forget_room_locally(room.text());
}

asio::awaitable<base::Result<EventId>> send_state_event(Client& client, const RoomId& room,
                                                       std::string_view event_type, std::string_view state_key,
                                                       const json::object& content) {
  auto sent = co_await send_state_event(client.api(), room, event_type, state_key, content);
  if (!sent) co_return sent;
  // The server answers with an event ID only, so the rest of the event is put together from the
  // request. The timestamp is this machine's, not the one the server gave the event.
  const json::object event{{"type", event_type},
                           {"state_key", state_key},
                           {"content", content},
                           {"event_id", sent->text()},
                           {"room_id", room.text()},
                           {"sender", client.user_id().value_or("")},
                           {"origin_server_ts", now_unix_ms()}};
  // The event has been sent by now, so a failure returned here means only that the store did not
  // take it.
  if (auto recorded = client.record_state_event(room.text(), json::serialize(event)); !recorded) {
    co_return recorded.failure();
  }
  co_return sent;
}

asio::awaitable<base::Status> set_typing(Client& client, const RoomId& room, bool typing,
                                        std::chrono::milliseconds timeout) {
  auto own = own_user_id(client);
  if (!own) co_return own.failure();
  co_return co_await set_typing(client.api(), room, *own, typing, timeout);
}

// Asks the server; Client::account_data reads the store's copy instead.
asio::awaitable<base::Result<std::optional<json::object>>> fetch_account_data(Client& client,
                                                                             std::string_view type) {
  auto own = own_user_id(client);
  if (!own) co_return own.failure();
  co_return co_await fetch_global_account_data(client.api(), *own, type);
}

asio::awaitable<base::Status> set_account_data(Client& client, std::string_view type,
                                              const json::object& content) {
  auto own = own_user_id(client);
  if (!own) co_return own.failure();
  co_return co_await set_global_account_data(client.api(), *own, type, content);
}

asio::awaitable<base::Result<std::optional<json::object>>> fetch_room_account_data(Client& client,
                                                                                  const RoomId& room,
                                                                                  std::string_view type) {
  auto own = own_user_id(client);
  if (!own) co_return own.failure();
  co_return co_await fetch_room_account_data(client.api(), *own, room, type);
}

asio::awaitable<base::Status> set_room_account_data(Client& client, const RoomId& room, std::string_view type,
                                                   const json::object& content) {
  auto own = own_user_id(client);
  if (!own) co_return own.failure();
  co_return co_await set_room_account_data(client.api(), *own, room, type, content);
}

asio::awaitable<base::Result<json::object>> fetch_own_profile(Client& client) {
  auto own = own_user_id(client);
  if (!own) co_return own.failure();
  // A server answers 404 for a user of its own without any field: that profile is empty.
  ApiCall call = client_call("GET", "v3", {"profile", own->text()});
  // Keeps a 404 apart from other failures: it arrives as a successful but empty answer, which
  // becomes the empty object below, while a network or server error is passed on.
  auto answer = co_await call_json_or_not_found(client.api(), std::move(call));
  if (!answer) co_return answer.failure();
  if (!*answer) co_return json::object();
  if (!(*answer)->is_object()) co_return base::fail("the server's response could not be read: not a JSON object");
  co_return std::move((*answer)->as_object());
}

// Needs no own ID, so unlike its neighbours it makes no sign-in check here.
asio::awaitable<base::Result<json::object>> fetch_user_profile(Client& client, const UserId& user) {
  co_return co_await fetch_profile(client.api(), user);
}

asio::awaitable<base::Status> set_display_name(Client& client, std::optional<std::string> name) {
  auto own = own_user_id(client);
  if (!own) co_return own.failure();
  co_return co_await set_display_name(client.api(), *own, std::move(name));
}

asio::awaitable<base::Status> set_avatar_url(Client& client, const std::optional<MxcUri>& avatar) {
  auto own = own_user_id(client);
  if (!own) co_return own.failure();
  co_return co_await set_avatar_url(client.api(), *own, avatar);
}

// The sign-in check comes before the picture is handed over, so a signed-out client uploads
// nothing.
asio::awaitable<base::Result<MxcUri>> upload_avatar(Client& client, MediaUpload picture) {
  auto own = own_user_id(client);
  if (!own) co_return own.failure();
  co_return co_await upload_avatar(client.api(), *own, std::move(picture));
}

// Does not ask whether the server permits the field; may_set_own_profile_field answers that
// beforehand.
asio::awaitable<base::Status> set_profile_field(Client& client, std::string_view field, const json::value& value) {
  auto own = own_user_id(client);
  if (!own) co_return own.failure();
  co_return co_await set_profile_field(client.api(), *own, field, value);
}

asio::awaitable<base::Status> delete_profile_field(Client& client, std::string_view field) {
  auto own = own_user_id(client);
  if (!own) co_return own.failure();
  co_return co_await delete_profile_field(client.api(), *own, field);
}

// Rebuilds the two server answers as JSON, because may_set_profile_field reads whole response
// bodies while the client keeps them taken apart. Either fetch failing ends the call without a
// verdict.
asio::awaitable<base::Result<bool>> may_set_own_profile_field(Client& client, std::string_view field) {
  auto capabilities = co_await client.capabilities();
  if (!capabilities) co_return capabilities.failure();
  auto versions = co_await client.versions();
  if (!versions) co_return versions.failure();
  json::error_code ec;
  json::value inner = json::parse(capabilities->json, ec);
  // Text that is not JSON counts as a server that lists no capabilities, which leaves the decision
  // to may_set_profile_field with the versions.
  if (ec) inner = json::object{};
  json::array version_list;
  for (const auto& version : versions->versions) version_list.emplace_back(version);
  json::object features;
  for (const auto& [name, on] : versions->unstable_features) features[name] = on;
  // The cached text is the inner object only, so its wrapper is put back: {"m.x":{"enabled":true}}
  // becomes {"capabilities":{"m.x":{"enabled":true}}}.
  const json::value capabilities_answer = json::object{{"capabilities", std::move(inner)}};
  const json::value versions_answer =
      json::object{{"versions", std::move(version_list)}, {"unstable_features", std::move(features)}};
  co_return may_set_profile_field(capabilities_answer, versions_answer, field);
}

}  // namespace tovan::matrix
