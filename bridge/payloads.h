#pragma once
// The typed records that bridge commands read from their JSON payloads, and the
// one set of reading rules they share: an object is read key by key in byte
// order of the keys (`Name` and `Upload`: in the order the payload writes them),
// an array as the fields in declaration order, and every failure is the reader's
// own text ("missing field `roomId`", "invalid type: ...").

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/secret.h"

namespace tovan::bridge {

struct RoomPayload {
  std::string room_id;
};

struct RoomSummariesPayload {
  std::vector<std::string> room_ids;
};

struct DirectRoomPayload {
  std::string user_id;
};

struct UserActionPayload {
  std::string room_id;
  std::string user_id;
};

struct EventActionPayload {
  std::string room_id;
  std::string event_id;
};

struct ReactionPayload {
  std::string room_id;
  std::string event_id;
  std::string emoji;
};

struct DownloadMediaPayload {
  std::string body;
  std::string mxc_uri;
  std::string content_type;
  std::optional<std::string> source_json;
};

struct TimelinePayload {
  std::string room_id;
  std::uint64_t limit = 0;
  std::optional<std::string> event_id;
  std::optional<std::string> from;
  bool paged = false;
};

struct Name {
  std::optional<std::string> display_name;
};

struct Upload {
  std::string content_type;
  std::uint64_t size_bytes = 0;
  std::string content_base64;
};

struct LoginPayload {
  std::string homeserver;
  std::string user_id;
  base::Secret password;
  std::string device_name;
  base::Secret store_passphrase;
  bool preserve_previous_store = false;
};

struct RestoreSessionPayload {
  std::string homeserver;
  std::string user_id;
  std::string device_id;
  base::Secret access_token;
  std::optional<base::Secret> refresh_token;
  base::Secret store_passphrase;
  bool strict_restore = false;
};

base::Result<RoomPayload> read_room_payload(const boost::json::value& payload);
base::Result<RoomSummariesPayload> read_room_summaries_payload(const boost::json::value& payload);
base::Result<DirectRoomPayload> read_direct_room_payload(const boost::json::value& payload);
base::Result<UserActionPayload> read_user_action_payload(const boost::json::value& payload);
base::Result<EventActionPayload> read_event_action_payload(const boost::json::value& payload);
base::Result<ReactionPayload> read_reaction_payload(const boost::json::value& payload);
base::Result<DownloadMediaPayload> read_download_media_payload(const boost::json::value& payload);
base::Result<TimelinePayload> read_timeline_payload(const boost::json::value& payload);
base::Result<Name> read_name_payload(const boost::json::value& payload);
base::Result<Upload> read_upload_payload(const boost::json::value& payload);
base::Result<LoginPayload> read_login_payload(const boost::json::value& payload);
base::Result<RestoreSessionPayload> read_restore_session_payload(const boost::json::value& payload);

// Sets `key` to true in an object payload (a null payload becomes {key: true});
// any other payload is refused with a reader-style text.
base::Status set_payload_flag(boost::json::value& payload, const char* key, const char* type_name);

}  // namespace tovan::bridge
