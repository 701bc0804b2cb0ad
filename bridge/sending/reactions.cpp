/*
 * Puts an emoji annotation on a message and takes the account's own ones back. Both commands check
 * for blank input, a signed-in user and the room before they send anything, and afterwards write
 * the outcome through the caller's RoomRelations, where a later removal looks first. Removal works
 * on a copy of that record and fetches a page of events only when the copy holds no match. In both
 * cases is_own_reaction picks the events to redact.
 */
#include "bridge/sending/reactions.h"

#include <boost/json.hpp>

#include <algorithm>

#include "base/unicode.h"
#include "bridge/event_json.h"
#include "bridge/sending/joined_room.h"
#include "bridge/sending/redaction.h"
#include "bridge/sign_in_text.h"
#include "matrix/client.h"
#include "matrix/encryption.h"
#include "matrix/identifiers.h"
#include "matrix/room_writes.h"
#include "matrix/timeline_requests.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::bridge {
namespace {

constexpr char kRequired[] = "Event id and emoji are required.";
// A removal reads one page at most: a reaction 300 events back that is not in the record stays
// unfound, and the command still gives {}.
constexpr std::uint32_t kRemovalPage = 200;

bool string_equals(const json::value* value, std::string_view text) { return json_text(value) == text; }

}  // namespace

bool is_own_reaction(std::string_view own_user_id, std::string_view target, std::string_view key,
                     const json::value& event) {
  // Only annotations are taken back: an own edit, reply or poll answer that happens to carry
  // the same target and key is never redacted.
  if (!string_equals(base::member(event, "type"), "m.reaction")) return false;
  if (!string_equals(base::member(event, "sender"), own_user_id)) return false;
  // A redacted reaction has lost its content and with it the relation, so it does not match here
  // and is not redacted a second time.
  const json::value* content = base::member(event, "content");
  const json::value* relation = content ? base::member(*content, "m.relates_to") : nullptr;
  if (!relation) return false;
  return string_equals(base::member(*relation, "rel_type"), "m.annotation") &&
         string_equals(base::member(*relation, "event_id"), target) && string_equals(base::member(*relation, "key"), key);
}

asio::awaitable<base::Result<json::value>> send_reaction(std::shared_ptr<matrix::Client> client,
                                                        std::shared_ptr<matrix::Encryption> encryption,
                                                        std::optional<std::string> own_user_id, std::string room_id,
                                                        std::string event_id, std::string key,
                                                        RoomRelations relations) {
  // The key is tested for blankness but not trimmed, so a removal has to pass exactly the text
  // that was sent.
  if (base::is_blank(event_id) || base::is_blank(key)) co_return base::fail(kRequired);
  if (!own_user_id) co_return base::fail("Sign in before reacting.");
  auto room = joined_room(client.get(), room_id);
  if (!room) co_return room.failure();
  // Needed whatever the room, because the encryption layer does the sending here; remove_reaction
  // can do without it.
  if (!encryption) co_return base::fail(std::string(kSignInFirstText));
  // The parsed form serves only as a check. The content carries the text as given, the same text
  // is_own_reaction compares later.
  auto target = matrix::parse_event_id(event_id);
  if (!target) co_return target.failure();
  json::object content{{"m.relates_to", json::object{{"event_id", event_id}, {"key", key}, {"rel_type", "m.annotation"}}}};
  auto sent = co_await encryption->send_room_event(*matrix::parse_room_id(room_id), "m.reaction", content,
                                                   fresh_transaction_id());
  if (!sent) co_return sent.failure();
  // The plain form of what was sent, with the fields a later removal needs: type, sender and
  // relation to recognise it, event_id to redact it. The content is moved only now because the
  // send above still used it.
  json::object record{{"content", std::move(content)},
                      {"event_id", sent->text()},
                      {"sender", *own_user_id},
                      {"type", "m.reaction"}};
  // The reaction has already been sent at this point, so a failure here speaks of the record and
  // not of the request.
  if (auto recorded = relations.record(record, true); !recorded) co_return recorded.failure();
  co_return json::value(json::object());
}

asio::awaitable<base::Result<json::value>> remove_reaction(std::shared_ptr<matrix::Client> client,
                                                          std::shared_ptr<matrix::Encryption> encryption,
                                                          std::optional<std::string> own_user_id,
                                                          std::string room_id, std::string event_id, std::string key,
                                                          RoomRelations relations) {
  if (base::is_blank(event_id) || base::is_blank(key)) co_return base::fail(kRequired);
  if (!own_user_id) co_return base::fail("Sign in before removing a reaction.");
  auto room = joined_room(client.get(), room_id);
  if (!room) co_return room.failure();
  const auto parsed_room = *matrix::parse_room_id(room_id);
  auto recorded = relations.copy();
  if (!recorded) co_return recorded.failure();
  // Captures the coroutine's own parameters by reference; they live in its frame and so outlast
  // each co_await below.
  auto own = [&](const json::value& event) { return is_own_reaction(*own_user_id, event_id, key, event); };
  if (std::none_of(recorded->begin(), recorded->end(), own)) {
    matrix::MessagesRequest request;
    request.limit = kRemovalPage;
    auto page = co_await matrix::fetch_messages(client->api(), parsed_room, std::move(request));
    if (!page) co_return page.failure();
    for (const auto& event : page->chunk) {
      // An encrypted reaction is recognised in its decrypted form.
      json::value readable = event;
      // Without an encryption layer the event is recorded as it came, and an encrypted reaction
      // then stays unrecognised because its type is not m.reaction.
      if (encryption) {
        auto decrypted = encryption->decrypt_room_event(room_id, event);
        json::error_code ec;
        readable = json::parse(decrypted.json, ec);
        if (ec) readable = nullptr;
      }
      if (auto done = relations.record(readable, false); !done) co_return done.failure();
    }
    // The first copy does not see what was recorded since, so a fresh one is taken before the
    // matches are redacted.
    recorded = relations.copy();
    if (!recorded) co_return recorded.failure();
  }
  // There can be several matches, and each gets its own redaction request. The first failure ends
  // the loop.
  for (const auto& event : *recorded) {
    if (!own(event)) continue;
    const json::value* id = base::member(event, "event_id");
    auto reaction = matrix::parse_event_id(id && id->is_string() ? std::string_view(id->as_string()) : "");
    if (!reaction) co_return reaction.failure();
    auto redacted = co_await matrix::redact_event(client->api(), parsed_room, *reaction, std::nullopt,
                                                  fresh_transaction_id());
    if (!redacted) co_return redacted.failure();
    json::object redaction{{"redacts", reaction->text()}, {"type", "m.room.redaction"}};
    // Recorded after each redaction rather than once at the end, so those already done are on
    // record if a later one fails.
    if (auto done = relations.record(redaction, true); !done) co_return done.failure();
  }
  co_return json::value(json::object());
}

}  // namespace tovan::bridge
