/*
 * Serves timeline pages and reply previews. A page is fetched newest first, decrypted, and
 * recorded in the relation map, whose returned relations then supply the reactions and edits;
 * hidden events are dropped and the rest built into items oldest first. Recording has to come
 * before the edit and reaction steps, because both work from the relations it returns. A reply
 * preview fetches a single event, checks that it is the one asked for, and reduces it to a small
 * summary. That path runs under a shared limiter and an overall time limit.
 */
#include "bridge/timeline/timeline_commands.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <unordered_set>
#include <variant>

#include "base/json.h"
#include "base/unicode.h"
#include "bridge/event_json.h"
#include "bridge/sending/joined_room.h"
#include "bridge/timeline/history_record.h"
#include "bridge/timeline/latest_edit.h"
#include "bridge/timeline/poll_text.h"
#include "matrix/client.h"
#include "matrix/encryption.h"
#include "matrix/identifiers.h"
#include "matrix/timeline_requests.h"

namespace asio = boost::asio;
namespace json = boost::json;
using namespace boost::asio::experimental::awaitable_operators;

namespace tovan::bridge {

namespace {

// An event after decryption, with the flags that decide which placeholder its item gets.
struct PageEvent {
  json::value json;  // JSON null when the event could not be read
  bool undecryptable = false;
  bool store_damaged = false;
};

// With an encryption object every event goes through it, whether or not it was sent encrypted.
// Output that does not parse becomes JSON null with the flags kept, so one bad event does not fail
// the whole page.
PageEvent delivered(const std::shared_ptr<matrix::Encryption>& encryption, std::string_view room_id,
                    const json::value& raw) {
  if (!encryption) return {raw, false};
  matrix::DecryptedEvent decrypted = encryption->decrypt_room_event(room_id, raw);
  auto parsed = base::parse_json(decrypted.json);
  return {parsed ? std::move(*parsed) : json::value(nullptr), decrypted.undecryptable, decrypted.store_damaged};
}

// These events get no item of their own. The test runs late on purpose: by then they have already
// reached the history records and the relation map.
bool hidden_by_type(const json::value& item_json, const std::string& type) {
  return is_redacted_event(item_json, type) || type == "m.reaction" || is_poll_relation_event_type(type) ||
         type == "im.ponies.room_emotes" || type == "m.room.image_pack";
}

}  // namespace

asio::awaitable<base::Result<json::value>> handle_timeline(const TimelineCommandContext& context,
                                                           TimelineRequest request) {
  auto found = joined_room(context.client.get(), request.room_id);
  if (!found) co_return found.failure();
  matrix::Room room = std::move(*found);
  // Reached only once joined_room has succeeded.
  matrix::Client& client = *context.client;
  // A limit of 0 becomes 1 and 250 becomes 100; clamping before the cast keeps a large 64-bit
  // number from being truncated. It applies to back-pages only, since a page around an event uses
  // kFocusContextLimit.
  const std::uint32_t limit = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(request.limit, 1, 100));
  auto room_id = matrix::parse_room_id(room.room_id());
  if (!room_id) co_return room_id.failure();

  auto encryption_state = co_await room.request_encryption_state();
  // A failed query does not stop the page; the room then counts as not encrypted.
  const bool room_encrypted = encryption_state && *encryption_state == matrix::EncryptionState::encrypted;

  std::vector<json::value> raw;
  std::optional<std::string> next;
  // An event id takes precedence: from and limit are ignored when it is set.
  if (request.event_id) {
    auto event_id = matrix::parse_event_id(*request.event_id);
    if (!event_id) co_return event_id.failure();
    auto context_page = co_await matrix::fetch_event_context(client.api(), *room_id, *event_id, kFocusContextLimit, true);
    if (!context_page) co_return context_page.failure();
    if (!context_page->event) co_return base::fail("The linked message is not available");
    // The whole context newest first: the events after the target, the target, the events before it.
    for (auto it = context_page->events_after.rbegin(); it != context_page->events_after.rend(); ++it)
      raw.push_back(std::move(*it));
    raw.push_back(std::move(*context_page->event));
    // The server lists the events before the target newest first already, so only the later ones
    // needed reversing. With a1, a2 after the target t and b2, b1 before it, raw becomes a2, a1,
    // t, b2, b1.
    for (auto& event : context_page->events_before) raw.push_back(std::move(event));
    // The start token leads to older events, so it can be passed as from in a following request.
    next = context_page->start;
  } else {
    matrix::MessagesRequest messages;
    messages.dir = matrix::PageDirection::backward;
    messages.from = request.from;
    messages.limit = limit;
    auto page = co_await matrix::fetch_messages(client.api(), *room_id, std::move(messages));
    if (!page) co_return page.failure();
    raw = std::move(page->chunk);
    // An empty chunk leaves next null even if the server sent an end token, so a caller that
    // follows next stops here.
    if (!raw.empty()) next = page->end;
  }

  // Kept entries below point into this vector, so it must not grow or be reordered once they
  // exist.
  std::vector<PageEvent> events;
  events.reserve(raw.size());
  for (const json::value& event : raw) events.push_back(delivered(context.encryption, room.room_id(), event));

  json::array history;
  // History takes each event of the page, newest first and before the edit overlay, including
  // those later hidden from the items.
  if (request.paged)
    for (const PageEvent& event : events)
      history.push_back(history_record_from_event(room.room_id(), event.json, event.undecryptable));
  const bool any_undecryptable =
      std::any_of(events.begin(), events.end(), [](const PageEvent& e) { return e.undecryptable; });

  // The member records of the page's senders, from the local store only.
  std::vector<PageMember> members;
  std::unordered_set<std::string> senders;
  std::optional<base::Result<std::vector<matrix::RoomMember>>> stored_members;
  for (const PageEvent& event : events) {
    auto sender = json_text(base::member(event.json, "sender"));
    // Each sender is looked up once, however many events of the page they sent.
    if (!sender || !senders.insert(std::string(*sender)).second) continue;
    if (!matrix::parse_user_id(*sender)) continue;
    // The member list is loaded at the first valid sender and reused. A failure is held too, so it
    // is not retried; the items then fall back to the local part of the user id.
    if (!stored_members) stored_members.emplace(room.members(false));
    if (!*stored_members) continue;
    for (const matrix::RoomMember& member : **stored_members) {
      if (member.user_id != *sender) continue;
      members.push_back({member.user_id, member.display_name, member.avatar_url});
      break;
    }
  }

  std::vector<json::value> page_json;
  page_json.reserve(events.size());
  for (const PageEvent& event : events) page_json.push_back(event.json);
  std::vector<json::value> relations;
  // Without this callback relations stays empty, and the page shows neither reactions nor overlaid
  // edits. If the callback fails, so does the whole page.
  if (context.record_page_relations) {
    auto recorded = context.record_page_relations(room.room_id(), page_json);
    if (!recorded) co_return recorded.failure();
    relations = std::move(*recorded);
  }

  ReactionIndex reactions;
  // The relations cover the room rather than just this page, so a reaction outside the fetched
  // range still counts.
  for (const json::value& relation : relations) aggregate_reactions(reactions, relation, members, context.own_user_id);

  // Pairs the event, needed for its decryption flags, with a separate copy of its JSON that
  // carries the edit overlay.
  struct Kept {
    const PageEvent* event;
    json::value item_json;
  };
  std::vector<Kept> kept;
  for (const PageEvent& event : events) {
    const std::string type = event_type_or_unknown(event.json);
    // A replacement is not shown as a message; its text reaches the original through
    // apply_latest_edit.
    if (json_text(json_path(event.json, {"content", "m.relates_to", "rel_type"})) == "m.replace") continue;
    json::value item_json = event.json;
    apply_latest_edit(item_json, relations);
    const std::string event_id(json_text(base::member(item_json, "event_id")).value_or(""));
    // Catches events whose redaction the bridge has recorded although the page still delivered
    // their content.
    if (context.relation_redacted) {
      auto redacted = context.relation_redacted(room.room_id(), event_id);
      if (!redacted) co_return redacted.failure();
      if (*redacted) continue;
    }
    if (hidden_by_type(item_json, type)) continue;
    kept.push_back({&event, std::move(item_json)});
  }

  json::array items;
  const ItemContext item_context{room.room_id(), members, reactions, room_encrypted, context.cached_avatar,
                                 context.cached_media};
  // Walks backwards because kept is newest first: e3, e2, e1 become items e1, e2, e3.
  for (auto it = kept.rbegin(); it != kept.rend(); ++it)
    items.push_back(build_timeline_item(it->event->undecryptable, it->item_json, item_context, it->event->store_damaged));

  if (context.schedule_avatar_fetch) {
    std::vector<std::string> avatars;
    for (const PageMember& member : members)
      if (member.avatar_url) avatars.push_back(*member.avatar_url);
    // The flag needs both a room known to be encrypted and an undecryptable event on the page,
    // hidden ones included. Avatars already cached are not filtered out of the list.
    context.schedule_avatar_fetch(room.room_id(), room_encrypted && any_undecryptable, std::move(avatars));
  }

  // The unpaged form is the bare array, so next is not reported to that caller.
  if (!request.paged) co_return json::value(std::move(items));
  co_return json::value(json::object{{"events", std::move(items)},
                                     {"next", next ? json::value(*next) : json::value(nullptr)},
                                     {"history", std::move(history)}});
}

// The order of the tests matters: deletion wins over encryption, and encryption over the type, so
// a deleted event is never summarised from content it still carries.
json::object build_reply_preview_content(const json::value& event, bool undecryptable, bool redacted) {
  const json::object redacted_content{{"kind", "redacted"}, {"body", "Message deleted"}};
  if (redacted) return redacted_content;
  const std::string type = event_type_or_unknown(event);
  if (is_redacted_event(event, type)) return redacted_content;
  if (undecryptable || type == "m.room.encrypted") return json::object{{"kind", "encrypted"}, {"body", "Encrypted message"}};
  const json::value* content = base::member(event, "content");
  // Limits the preview to the first 1000 scalar values of the body; the poll question below does
  // not go through this cut.
  const std::string body(base::first_scalar_values(json_text(base::member(content, "body")).value_or(""), 1000));
  if (is_poll_start_event_type(type)) return json::object{{"kind", "poll"}, {"body", poll_question_text(event)}};
  if (type == "m.sticker")
    return json::object{{"kind", "media"}, {"mediaKind", "Image"}, {"isSticker", true}, {"body", body}};
  const auto msgtype = json_text(base::member(content, "msgtype"));
  std::string_view media_kind;
  if (msgtype == "m.image") {
    media_kind = "Image";
  } else if (msgtype == "m.video") {
    media_kind = "Video";
  } else if (msgtype == "m.audio") {
    media_kind = "Audio";
  } else if (msgtype == "m.file") {
    media_kind = "File";
  }
  // Any other msgtype, or none at all, is summarised as text.
  if (media_kind.empty()) return json::object{{"kind", "text"}, {"body", body}};
  return json::object{{"kind", "media"}, {"mediaKind", media_kind}, {"body", body}};
}

asio::awaitable<base::Result<json::value>> handle_reply_preview(const ReplyPreviewContext& context,
                                                                json::value payload) {
  if (!context.client) co_return base::fail(std::string(kSignInFirstText));
  auto room_text = json_text(base::member(payload, "roomId"));
  if (!room_text) co_return base::fail("roomId is required");
  auto room_id = matrix::parse_room_id(*room_text);
  if (!room_id) co_return room_id.failure();
  auto event_text = json_text(base::member(payload, "eventId"));
  if (!event_text) co_return base::fail("eventId is required");
  auto event_id = matrix::parse_event_id(*event_text);
  if (!event_id) co_return event_id.failure();
  auto room = context.client->room(room_id->text());
  if (!room || room->membership() != matrix::Membership::joined)
    co_return base::fail("Only joined rooms can be previewed");

  // One try, with a short time-out of its own inside the preview's limit.
  asio::steady_timer timer(co_await asio::this_coro::executor, kReplyPreviewRequestTimeout);
  // Whichever side finishes first cancels the other. as_tuple makes the timer hand over its error
  // as a value, so its cancellation does not throw; index 1 means the timer won.
  auto raced = co_await (matrix::fetch_room_event(context.client->api(), *room_id, *event_id) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 1) co_return base::fail("the request timed out");
  auto fetched = std::move(std::get<0>(raced));
  if (!fetched) co_return fetched.failure();

  PageEvent event = delivered(context.encryption, room_id->text(), *fetched);
  // Checked after decryption, so the id compared is that of the event actually summarised.
  if (json_text(base::member(event.json, "event_id")) != event_id->text())
    co_return base::fail("The server returned a different message");
  // A missing room_id is accepted; only one naming another room is refused.
  if (auto in_room = json_text(base::member(event.json, "room_id")); in_room && *in_room != room_id->text())
    co_return base::fail("The server returned a different message");

  bool redacted = false;
  // The redaction flag and the relations come from one call, so both describe the same state of
  // the map. Without the callback the event is shown as fetched.
  if (context.redaction_and_relations) {
    auto held = context.redaction_and_relations(room_id->text(), event_id->text());
    if (!held) co_return held.failure();
    redacted = held->first;
    apply_latest_edit(event.json, held->second);
  }

  const std::string sender(json_text(base::member(event.json, "sender")).value_or(kUnknownSender));
  std::optional<matrix::RoomMember> member;
  if (matrix::parse_user_id(sender)) {
    // Read from the local store; if that fails, the name falls back to the local part and the
    // avatar to null.
    if (auto listed = room->members(false)) {
      for (auto& m : *listed)
        if (m.user_id == sender) {
          member = std::move(m);
          break;
        }
    }
  }
  json::value avatar_path = nullptr;
  if (member && member->avatar_url && context.cached_avatar)
    if (auto path = context.cached_avatar(*member->avatar_url)) avatar_path = *path;

  co_return json::value(json::object{
      {"roomId", *room_text},
      {"eventId", *event_text},
      {"senderId", sender},
      {"senderDisplayName", member && member->display_name ? *member->display_name : user_localpart(sender)},
      {"senderAvatarPath", std::move(avatar_path)},
      {"timestampUnixMs", json_or_null(base::member(event.json, "origin_server_ts"))},
      {"reactions", json::array()},
      {"content", build_reply_preview_content(event.json, event.undecryptable, redacted)}});
}

asio::awaitable<base::Result<json::value>> reply_preview_within_limit(FairSemaphore& limiter,
                                                                      const ReplyPreviewContext& context,
                                                                      json::value payload,
                                                                      std::chrono::milliseconds limit) {
  // The lambda needs a name: its coroutine reaches the captured references through the lambda
  // object, which must stay alive until the race is over. The caller must likewise keep limiter
  // and context alive until this coroutine ends.
  auto body = [&]() -> asio::awaitable<base::Result<json::value>> {
    auto permit = co_await limiter.acquire();  // held until the preview ends
    if (!permit) co_return permit.failure();
    co_return co_await handle_reply_preview(context, std::move(payload));
  };
  // Started before the permit is requested, so waiting in the queue uses up the limit. With the
  // default 4 seconds, a permit that takes 2 leaves the fetch 2, and this timer fires before the
  // 3-second request time-out.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto raced = co_await (body() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 1) co_return base::fail(std::string(kReplyPreviewTimedOutText));
  co_return std::move(std::get<0>(raced));
}

}  // namespace tovan::bridge
