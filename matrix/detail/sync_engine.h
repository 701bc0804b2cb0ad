#pragma once
// Recording a /sync response in the state store. Internal to the library; the
// client calls it inside one store transaction, then broadcasts the updates.

#include <boost/json/fwd.hpp>

#include <string_view>
#include <vector>

#include "base/result.h"
#include "matrix/detail/encrypted_database.h"
#include "matrix/detail/encryption_handoff.h"
#include "matrix/room_updates.h"
#include "matrix/sync.h"

namespace tovan::matrix {

struct RecordedSync {
  SyncResponse response;
  std::vector<RoomUpdate> updates;
  // The rooms of the room keys the encryption layer took from this response.
  std::vector<std::string> key_rooms;
};

class CryptoStore;

struct SyncRecording {
  std::string_view own_user_id;
  EncryptionHandler* encryption = nullptr;  // may be null
  // Made durable, with the new position noted, before the position moves (may be null).
  CryptoStore* crypto = nullptr;
  // The response answers a sync without a position.
  bool from_start = false;
};

// Records every section of the response and the new sync position. Runs inside
// the caller's transaction: on failure the caller rolls everything back.
base::Result<RecordedSync> record_sync_response(EncryptedDatabase& db, const boost::json::object& response,
                                                const SyncRecording& context);

// The same from the response's text, which must stay as it is until this returns. A large
// response (from `split_from` bytes) is read one joined room at a time, never as one tree.
inline constexpr std::size_t kSplitSyncFromBytes = 256 * 1024;
base::Result<RecordedSync> record_sync_text(EncryptedDatabase& db, std::string_view text,
                                            const SyncRecording& context,
                                            std::size_t split_from = kSplitSyncFromBytes);

// Stored timeline entries carry a small header before the event's JSON.
struct CachedEvent {
  std::uint32_t flags = 0;  // kCountsAsMessage | kNotifies | kHighlights | kOwnEvent
  std::int64_t ts = 0;
  std::string_view json;
};
inline constexpr std::uint32_t kCountsAsMessage = 1, kNotifies = 2, kHighlights = 4, kOwnEvent = 8;
std::optional<CachedEvent> parse_cached_event(std::string_view stored);

// Decrypts again the room's cached events that are still encrypted, replacing those
// the handler can open now. Gives how many it opened.
base::Result<std::size_t> decrypt_cached_events_again(EncryptedDatabase& db, std::string_view room_id,
                                                      EncryptionHandler& encryption);

}  // namespace tovan::matrix
