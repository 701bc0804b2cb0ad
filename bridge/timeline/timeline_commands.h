#pragma once
// The timeline page commands and the reply preview. Each takes what it needs of the
// bridge explicitly (client, encryption, the relation map's two operations, the
// avatar scheduling), so the bridge's dispatcher routes to it with one line.

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "bridge/rooms/room_commands.h"
#include "bridge/sending/media_transfer_limiter.h"
#include "bridge/timeline/item_content.h"
#include "bridge/timeline/timeline_item.h"

namespace tovan::matrix {
class Client;
class Encryption;
}  // namespace tovan::matrix

namespace tovan::bridge {

// Records the events of a fetched page in the relation map (an event already
// stored keeps its stored form) and gives a copy of the room's relation events;
// fails with the map lock's text.
using RecordPageRelations = std::function<base::Result<std::vector<boost::json::value>>(
    std::string_view room_id, const std::vector<boost::json::value>& events)>;
// Whether a redaction the bridge recorded removed the event; fails with the map lock's text.
using RelationRedacted =
    std::function<base::Result<bool>(std::string_view room_id, std::string_view event_id)>;

struct TimelineCommandContext {
  std::shared_ptr<matrix::Client> client;  // none before sign-in
  std::shared_ptr<matrix::Encryption> encryption;  // none: events are taken as delivered
  std::optional<std::string> own_user_id;  // of the saved session
  CachedAvatarLookup cached_avatar;
  CachedMediaLookup cached_media;
  RecordPageRelations record_page_relations;
  RelationRedacted relation_redacted;
  ScheduleAvatarFetch schedule_avatar_fetch;
};

// The decoded timeline payload.
struct TimelineRequest {
  std::string room_id;
  std::uint64_t limit = 0;
  std::optional<std::string> event_id;  // a page around this event
  std::optional<std::string> from;      // a back-page from this token
  bool paged = false;
};

inline constexpr std::uint32_t kFocusContextLimit = 30;

// `timeline` and `timelinePage`: the items oldest first, or with `paged` the object
// with `events`, `next` and `history`.
boost::asio::awaitable<base::Result<boost::json::value>> handle_timeline(const TimelineCommandContext& context,
                                                                         TimelineRequest request);

// The reply preview's content summary of one event (after the edit overlay).
boost::json::object build_reply_preview_content(const boost::json::value& event, bool undecryptable, bool redacted);

struct ReplyPreviewContext {
  std::shared_ptr<matrix::Client> client;
  std::shared_ptr<matrix::Encryption> encryption;
  CachedAvatarLookup cached_avatar;
  // Under one hold of the relation map: whether the event was redacted, and the
  // room's relation events; fails with "Reaction state unavailable".
  std::function<base::Result<std::pair<bool, std::vector<boost::json::value>>>(std::string_view room_id,
                                                                               std::string_view event_id)>
      redaction_and_relations;
};

inline constexpr std::chrono::seconds kReplyPreviewTimeLimit{4};
inline constexpr std::chrono::seconds kReplyPreviewRequestTimeout{3};
inline constexpr std::string_view kReplyPreviewTimedOutText = "Reply preview timed out; try again";

// The body of `replyPreview`: reads the payload's roomId and eventId and fetches the event.
boost::asio::awaitable<base::Result<boost::json::value>> handle_reply_preview(const ReplyPreviewContext& context,
                                                                              boost::json::value payload);

// The whole road of a preview: waits for a permit of the media transfer limiter, then
// runs the body, all within the time limit; a preview that runs out of time is
// abandoned where it stands and its permit returned.
boost::asio::awaitable<base::Result<boost::json::value>> reply_preview_within_limit(
    FairSemaphore& limiter, const ReplyPreviewContext& context, boost::json::value payload,
    std::chrono::milliseconds limit = kReplyPreviewTimeLimit);

}  // namespace tovan::bridge
