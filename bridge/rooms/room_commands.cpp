/*
 * Answers queries about joined rooms: the list, chosen summaries, one room in detail and its
 * members. The two list commands share one loop that skips spaces and the personal metadata room
 * and differ in the filter they pass. The two single-room commands first resolve the ID through
 * joined_room, then load the members. These coroutines hold the context and their other arguments
 * by reference, so the caller must keep them alive until the awaited result arrives.
 */
#include "bridge/rooms/room_commands.h"

#include <boost/json.hpp>

#include <unordered_set>

#include "base/json.h"
#include "bridge/event_json.h"
#include "bridge/rooms/presence.h"
#include "bridge/rooms/room_summary.h"
#include "bridge/sending/joined_room.h"
#include "matrix/client.h"
#include "matrix/identifiers.h"
#include "matrix/timeline_requests.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::bridge {

bool parse_owner_marker(const json::value& event, std::string_view user_id) {
  if (!event.is_object()) return false;
  // The state key must be present and empty; a missing key is not the same as an empty one and
  // fails the comparison.
  if (json_text(base::member(event, "state_key")) != std::string_view()) return false;
  const json::value* content = base::member(event, "content");
  if (!content || !content->is_object()) return false;
  // A missing or unreadable version compares unequal to 1 and is refused too.
  auto version = json_unsigned(base::member(content, "version"));
  if (version != 1u) return false;
  // The user must be both named in the content and the sender, so a marker that someone else wrote
  // about this user does not count.
  return json_text(base::member(content, "userId")) == user_id && json_text(base::member(event, "sender")) == user_id;
}

// The name, a local check, comes first, so ordinary rooms leave before the encryption state is
// requested. Every failed look-up answers false, which means that a room whose state cannot be
// read stays in the room list.
asio::awaitable<bool> is_metadata_room(const matrix::Client& client, matrix::Room room) {
  if (room.name() != ".tovanchat") co_return false;
  auto members = room.members(true);
  auto own = client.user_id();
  if (!members || members->size() != 1 || !own || members->front().user_id != *own) co_return false;
  auto encryption = co_await room.request_encryption_state();
  if (!encryption || *encryption != matrix::EncryptionState::encrypted) co_return false;
  auto marker = room.state_event("io.tovanchat.owner", "");
  if (!marker || !*marker) co_return false;
  auto event = base::parse_json(**marker);
  co_return event && parse_owner_marker(*event, *own);
}

namespace {

// Summaries of the joined rooms that `wanted` accepts, spaces and the metadata room left out.
template <typename Wanted>
asio::awaitable<base::Result<json::value>> summaries_of(const RoomCommandContext& context, Wanted wanted) {
  json::array out;
  // A store that cannot list its rooms says so rather than showing none.
  auto joined = context.client->list_rooms(matrix::Membership::joined);
  if (!joined) co_return joined.failure();
  for (matrix::Room& room : *joined) {
    if (room.is_space()) continue;
    if (co_await is_metadata_room(*context.client, room)) continue;
    if (!wanted(room.room_id())) continue;
    // Stays empty when no time source is set or it has no entry for the room; the summary is built
    // either way.
    std::optional<std::uint64_t> last;
    if (context.last_message_time) last = context.last_message_time(room.room_id());
    json::object summary = co_await build_room_summary(*context.client, room, last, context.avatar_cache);
    // `at` throws on a missing key, so build_room_summary has to set "avatarMxcUri" even when
    // there is no avatar. The reference points into the summary, so this step must come before the
    // summary is moved into the list.
    if (const json::value& avatar = summary.at("avatarMxcUri"); avatar.is_string() && context.schedule_avatar_fetch)
      context.schedule_avatar_fetch(room.room_id(), false, {std::string(avatar.as_string())});
    out.push_back(std::move(summary));
  }
  co_return json::value(std::move(out));
}

}  // namespace

asio::awaitable<base::Result<json::value>> handle_rooms(const RoomCommandContext& context) {
  if (!context.client) co_return base::fail(std::string(kSignInFirstText));
  co_return co_await summaries_of(context, [](std::string_view) { return true; });
}

asio::awaitable<base::Result<json::value>> handle_room_summaries(const RoomCommandContext& context,
                                                                 const std::vector<std::string>& room_ids) {
  // Duplicate IDs collapse here, and IDs that are not among the joined rooms yield no entry and no
  // error. The set lives in this coroutine's frame, which keeps the filter's reference to it valid
  // while the loop is suspended.
  std::unordered_set<std::string> requested(room_ids.begin(), room_ids.end());
  if (!context.client) co_return base::fail(std::string(kSignInFirstText));
  co_return co_await summaries_of(context,
                                  [&](std::string_view id) { return requested.count(std::string(id)) > 0; });
}

asio::awaitable<base::Result<json::value>> handle_room_info(const RoomCommandContext& context,
                                                            std::string_view room_id) {
  auto found = joined_room(context.client.get(), room_id);
  if (!found) co_return found.failure();
  matrix::Room room = std::move(*found);
  matrix::Client& client = *context.client;

  auto loaded = co_await room.load_members();
  // A failed member load does not fail the command: it goes on with an empty list, and the
  // direct-chat test below then sees a size of 0.
  std::vector<matrix::RoomMember> members = loaded ? std::move(*loaded) : std::vector<matrix::RoomMember>{};
  const auto counterpart = room_counterpart(members, client.user_id().value_or(""));
  auto marked = room.is_direct();
  const bool direct = counts_as_direct(marked && *marked, room.name().has_value(), room.canonical_alias().has_value(),
                                       members.size(), room.joined_member_count(), room.invited_member_count());
  const bool encrypted = encryption_flag(co_await room.request_encryption_state());

  std::optional<std::string> avatar = room.avatar_url();
  // A direct chat without its own avatar borrows the other person's; a group without one stays
  // without.
  if (!avatar && direct && counterpart) avatar = counterpart->avatar_url;
  json::value avatar_path = nullptr;
  // The download is awaited, so the reply can carry a ready path. If it fails, the path is null
  // while "avatarMxcUri" is still reported.
  if (avatar)
    if (auto path = co_await download_avatar(client, context.avatar_cache, *avatar, 64, 64)) avatar_path = *path;

  json::array pinned;
  if (auto room_id_parsed = matrix::parse_room_id(room.room_id())) {
    // Pinned events are requested from the server on each call. A failed request, absent state or
    // unparsable room ID gives an empty list, not an error.
    auto content = co_await matrix::fetch_state_content(client.api(), *room_id_parsed, "m.room.pinned_events", "");
    const json::value* list = content && *content ? (*content)->if_contains("pinned") : nullptr;
    if (list && list->is_array()) {
      // The list is taken whole or not at all: one entry that is not a string, as in ["$a", 5],
      // empties it.
      bool all_ids = true;
      for (const json::value& id : list->as_array()) all_ids = all_ids && id.is_string();
      if (all_ids) pinned = list->as_array();
    }
  }

  auto display = room.display_name();
  json::value topic = nullptr;
  if (auto text = room.topic()) topic = *text;
  const matrix::UnreadCounts unread = room.unread_counts();
  json::object record{{"id", room.room_id()},
                      {"name", display ? std::move(*display) : room.room_id()},
                      {"kind", direct ? 1 : 0},
                      {"spaceId", nullptr},
                      {"topic", std::move(topic)},
                      {"unreadCount", unread.messages},
                      {"hasMention", unread.highlights > 0},
                      {"isEncrypted", encrypted},
                      {"avatarMxcUri", avatar ? json::value(*avatar) : json::value(nullptr)},
                      {"avatarPath", std::move(avatar_path)}};
  co_return json::value(json::object{{"room", std::move(record)}, {"pinnedEventIds", std::move(pinned)}});
}

asio::awaitable<base::Result<json::value>> handle_members(const RoomCommandContext& context,
                                                          std::string_view room_id) {
  auto found = joined_room(context.client.get(), room_id);
  if (!found) co_return found.failure();
  auto members = co_await found->load_members();
  // Unlike the room information command, this one has nothing to show without members, so a failed
  // load is passed on.
  if (!members) co_return members.failure();
  json::array out;
  for (const matrix::RoomMember& member : *members) {
    json::value avatar_path = nullptr;
    // Looks in the avatar cache without downloading, so a large room does not wait for one
    // transfer per member. Uncached avatars have a null path.
    if (member.avatar_url)
      if (auto path = cached_avatar_path(context.avatar_cache, *member.avatar_url)) avatar_path = *path;
    out.push_back(json::object{
        {"userId", member.user_id},
        {"displayName", member.display_name.value_or(member.user_id)},
        {"avatarMxcUri", member.avatar_url ? json::value(*member.avatar_url) : json::value(nullptr)},
        {"presence", direct_user_presence(*context.client, member.user_id)},
        {"avatarPath", std::move(avatar_path)}});
  }
  co_return json::value(std::move(out));
}

}  // namespace tovan::bridge
