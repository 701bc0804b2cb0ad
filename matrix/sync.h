#pragma once
// What one sync gives back: the sections of the response that the bridge reads.
// Each event is its JSON text (the decrypted event when it could be decrypted).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "matrix/push_rules.h"

namespace tovan::matrix {

struct SyncSettings {
  // The position to sync from; none: the position the store saved last
  // (an initial sync when it has none).
  std::optional<std::string> since;
  std::chrono::milliseconds timeout{0};  // the server's long-poll time
  bool full_state = false;
  // The whole request's time limit; by default the long-poll time plus 30 seconds.
  std::optional<std::chrono::milliseconds> request_timeout;
};

struct SyncTimelineEvent {
  std::string json;
  bool undecryptable = false;
  std::optional<PushActions> push_actions;  // evaluated for events of others
};

struct JoinedRoomSync {
  std::string room_id;
  std::vector<SyncTimelineEvent> timeline;
  std::vector<std::string> state;
  std::vector<std::string> ephemeral;
  std::size_t account_data_count = 0;
  std::uint64_t highlight_count = 0;     // unread_notifications as the server counts them
  std::uint64_t notification_count = 0;
  bool limited = false;
  std::optional<std::string> prev_batch;
};

struct SyncResponse {
  std::string next_batch;
  std::vector<std::string> account_data;  // global account-data events
  std::vector<std::string> presence;
  std::vector<JoinedRoomSync> joined;
  std::size_t left_rooms = 0;
  std::size_t invited_rooms = 0;
  std::size_t knocked_rooms = 0;
  // Rooms whose cached events room keys that arrived since the last sync (in this
  // one, or from a backup import) opened; those events are stored decrypted now.
  std::vector<std::string> rooms_with_new_keys;
};

}  // namespace tovan::matrix
