#pragma once
// The hand-off point between the sync engine and the end-to-end encryption layer.
//
// The encryption layer is a state machine without I/O of its own. The client
// plugs one in with Client::set_encryption_handler and then, for every sync:
//   1. hands it the response's to-device events, device-list changes and
//      one-time/fallback key counts (receive_sync_changes), before the response
//      is recorded: when this fails the response is not recorded and the sync
//      position does not move, so the same changes come again with the next sync;
//   2. asks it to decrypt each m.room.encrypted timeline event (decrypt_room_event);
//      an event it cannot decrypt is kept as received and marked undecryptable;
//   3. after the response is recorded, sends the requests it hands out
//      (outgoing_requests: key upload, query and claim, to-device messages) and
//      reports each answer back (mark_request_sent);
//   4. lets it finish what the sync made due (after_sync: room key bundles).
// All calls come from the sync's coroutine, one at a time; room_joined comes
// from a join while no sync runs.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tovan::matrix {

struct EncryptionSyncChanges {
  std::string next_batch;
  std::vector<std::string> to_device_events;      // each event's JSON text
  std::vector<std::string> changed_device_users;  // device_lists.changed
  std::vector<std::string> left_device_users;     // device_lists.left
  // The sync had no position (a first sync, or one whose position was lost): its
  // device_lists tell nothing of what changed before it.
  bool from_start = false;
  std::map<std::string, std::uint64_t> one_time_key_counts;  // device_one_time_keys_count
  std::optional<std::vector<std::string>> unused_fallback_key_types;
};

struct OutgoingRequest {
  std::string id;                  // the encryption layer's own name for it
  std::string method;              // "POST" or "PUT"
  std::vector<std::string> path;   // unencoded segments: {"_matrix", "client", "v3", "keys", "upload"}
  std::vector<std::pair<std::string, std::string>> query;
  std::string body;                // JSON text
};

class EncryptionHandler {
 public:
  virtual ~EncryptionHandler() = default;
  virtual base::Status receive_sync_changes(const EncryptionSyncChanges& changes) = 0;
  // The decrypted event's JSON, or none when it cannot be decrypted (yet).
  virtual std::optional<std::string> decrypt_room_event(std::string_view room_id, std::string_view event_json) = 0;
  virtual std::vector<OutgoingRequest> outgoing_requests() = 0;
  // The rooms of the room keys received since the last call, each once.
  virtual std::vector<std::string> take_new_room_key_rooms() { return {}; }
  // `status` 0 means no answer arrived; `body` is then the failure text.
  virtual base::Status mark_request_sent(std::string_view id, long status, std::string_view body) = 0;
  // The own user joined a room; `inviter` sent the invitation it accepted
  // (empty when it joined without one). Never fails the join.
  virtual boost::asio::awaitable<void> room_joined(std::string /*room_id*/, std::string /*inviter*/) { co_return; }
  virtual boost::asio::awaitable<void> after_sync() { co_return; }
};

}  // namespace tovan::matrix
