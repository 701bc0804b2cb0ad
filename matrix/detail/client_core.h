#pragma once
// What a Client and its Room handles share. Internal to the library.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "matrix/api.h"
#include "matrix/client.h"
#include "matrix/room_updates.h"
#include "matrix/store.h"

namespace tovan::matrix {

class MergedFetch;

struct ClientCore {
  explicit ClientCore(std::string homeserver) : api(std::move(homeserver)) {}

  Api api;
  std::shared_ptr<StateStore> state;    // null for a client without a store
  std::shared_ptr<CryptoStore> crypto;  // likewise
  RoomUpdateHub updates;

  mutable std::mutex mutex;  // guards the fields below
  std::optional<std::string> user_id;
  std::optional<std::string> device_id;
  std::optional<ServerVersions> versions;
  std::optional<ServerCapabilities> capabilities;
  std::chrono::steady_clock::time_point versions_at;
  std::chrono::steady_clock::time_point capabilities_at;
  std::chrono::steady_clock::duration server_info_max_age = Client::kServerInfoMaxAge;
  std::shared_ptr<EncryptionHandler> encryption;
  std::function<void(const Session&)> tokens_refreshed;
  // In-flight fetches by "<what>|<room>", so simultaneous asks share one request.
  std::map<std::string, std::shared_ptr<MergedFetch>> fetches;
  // Rooms whose cached events a backup import opened, for the next sync's answer.
  std::vector<std::string> rooms_with_new_keys;
  // Rooms with new room keys whose cached events are still to be decrypted again (a
  // sync whose recording failed after the keys had arrived).
  std::vector<std::string> rooms_to_reopen;

  std::mutex sync_mutex;  // one response is recorded at a time

  std::string own_user_id() const {
    std::lock_guard lock(mutex);
    return user_id.value_or("");
  }
};

}  // namespace tovan::matrix
