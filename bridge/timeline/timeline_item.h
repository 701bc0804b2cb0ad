#pragma once
// One timeline item: the object the interface draws as a message, notice or placeholder.

#include <boost/json/fwd.hpp>
#include <boost/json/object.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/timeline/item_content.h"
#include "bridge/timeline/reactions.h"

namespace tovan::bridge {

// The avatar cache's file for a content URI when it exists (never downloads).
using CachedAvatarLookup = std::function<std::optional<std::string>(std::string_view mxc_uri)>;

// What the items of one page share.
struct ItemContext {
  std::string_view room_id;
  const std::vector<PageMember>& members;
  const ReactionIndex& reactions;
  // Whether the room is known to be encrypted; false while that cannot be learned.
  bool room_is_encrypted;
  const CachedAvatarLookup& cached_avatar;
  const CachedMediaLookup& cached_media;
};

// content.m.relates_to.m.in_reply_to.event_id when it is a string.
std::optional<std::string> reply_target_of(const boost::json::value& raw_event);

// `undecryptable`: the library could not decrypt the event; `store_damaged`: because the store
// could not check it, not for want of its key. `raw_event` is the event's JSON after the page's
// edit overlay.
boost::json::object build_timeline_item(bool undecryptable, const boost::json::value& raw_event,
                                        const ItemContext& context, bool store_damaged = false);

}  // namespace tovan::bridge
