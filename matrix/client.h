#pragma once
// matrix::Client, the front door: sign-in, session, sync into the store, rooms, account data.
// The operations that change what the store knows are in matrix/client_operations.h and on Room.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/secret.h"
#include "matrix/detail/encryption_handoff.h"
#include "matrix/store_passphrase.h"
#include "matrix/room.h"
#include "matrix/room_updates.h"
#include "matrix/sync.h"

namespace tovan::matrix {

class Api;
class CryptoStore;

struct Session {
  std::string user_id;
  std::string device_id;
  base::Secret access_token;
  std::optional<base::Secret> refresh_token;
};

struct ServerVersions {
  std::vector<std::string> versions;
  std::map<std::string, bool> unstable_features;
  bool supports(std::string_view version) const;
};

struct ServerCapabilities {
  std::string json;  // the "capabilities" object as the server sent it
};

// Requests complete on the executor of the coroutine that awaits them: destroy the
// client (which ends its transfers) before the runtime that runs those coroutines.
class Client {
 public:
  // A client without a store: enough to log in and out.
  static base::Result<std::shared_ptr<Client>> create(std::string homeserver_url);
  // A client on the account folder's store (both databases created when missing,
  // refused with the passphrase check when the passphrase does not open them).
  // `crypto`, when given, is the folder's crypto database already opened (so that
  // a start opens it, and derives its key, once).
  static base::Result<std::shared_ptr<Client>> open(std::string homeserver_url, const std::filesystem::path& folder,
                                                    base::SecretView passphrase,
                                                    PassphraseOrigin origin = PassphraseOrigin::unknown,
                                                    std::shared_ptr<CryptoStore> crypto = nullptr);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& homeserver() const;

  // m.login.password with an m.id.user identifier; no device ID is proposed and
  // no refresh token requested. The client then acts as the new session.
  boost::asio::awaitable<base::Result<Session>> login_password(std::string user, base::SecretView password,
                                                              std::string initial_device_display_name);
  // Adopts a saved session without asking the server. On a client with a store, a
  // store made for another device is refused; a new store records this device.
  // A store that already holds this session is not written (it may be on a full disk).
  base::Status restore_session(const Session& session);
  // Ends the session on the server; the client forgets its tokens.
  boost::asio::awaitable<base::Status> logout();

  std::optional<std::string> user_id() const;
  std::optional<std::string> device_id() const;
  // Called after the client refreshed its tokens, so they can be saved.
  void on_tokens_refreshed(std::function<void(const Session&)> callback);

  // GET /_matrix/client/versions and /v3/capabilities. A success is kept for
  // kServerInfoMaxAge so that a server whose settings change is heard again; `refresh`
  // asks the server whatever the cache holds (a failed refresh keeps the old answer).
  static constexpr std::chrono::minutes kServerInfoMaxAge{5};
  enum class Cached { use, refresh };
  boost::asio::awaitable<base::Result<ServerVersions>> versions(Cached cached = Cached::use);
  boost::asio::awaitable<base::Result<ServerCapabilities>> capabilities(Cached cached = Cached::use);
  // Tests shorten the age limit instead of waiting minutes.
  void set_server_info_max_age(std::chrono::milliseconds age);

  // One GET /sync. The response is recorded in the store in one transaction, the
  // sync position with it; then room updates are broadcast. A failure records nothing.
  boost::asio::awaitable<base::Result<SyncResponse>> sync(SyncSettings settings);
  std::optional<std::string> sync_position() const;
  // The event cache records every synced timeline; switching it on is accepted
  // once or more, and fails only for a client without a store.
  base::Status enable_event_cache();

  RoomUpdateReceiver subscribe_room_updates();
  std::vector<Room> rooms() const;
  std::vector<Room> rooms(Membership membership) const;
  // The same, or the store's failure when it cannot list them (a damaged store):
  // never an empty list in its place.
  base::Result<std::vector<Room>> list_rooms() const;
  base::Result<std::vector<Room>> list_rooms(Membership membership) const;
  std::optional<Room> room(std::string_view room_id) const;

  // Global account data (the event's content as JSON text), presence and push rules.
  base::Result<std::optional<std::string>> account_data(std::string_view type) const;
  base::Result<std::optional<std::string>> presence(std::string_view user_id) const;  // the m.presence event
  std::optional<std::string> push_rules() const;  // content of m.push_rules

  void set_encryption_handler(std::shared_ptr<EncryptionHandler> handler);
  // Whether the crypto database had lost the commits of its latest syncs when the
  // store was opened (their room keys are gone from it and from the server).
  bool lost_recent_keys() const;
  // The rooms whose room keys came with the syncs it lost, each once (none lost: an
  // empty list); none when the store cannot tell which, and any encrypted room may have.
  base::Result<std::optional<std::vector<std::string>>> rooms_with_lost_keys() const;
  // The crypto database of a client with a store (for the encryption layer).
  std::shared_ptr<CryptoStore> crypto_store() const;
  // The API under the client, for requests that change nothing the store knows (matrix/room_writes.h,
  // matrix/timeline_requests.h, matrix/media.h, ...); the others go through matrix/client_operations.h.
  Api& api();
  // Records what a successful request changed before sync brings it: the own membership of a
  // room ("join", "leave", ...) or a state event the server accepted (its JSON). Subscribers
  // hear of it. Defined with the room operations (matrix/client_operations.cpp).
  base::Status record_own_membership(std::string_view room_id, std::string_view membership);
  base::Status record_state_event(std::string_view room_id, std::string_view event_json);
  // Records global account data the client itself wrote (its content as JSON text), as sync would.
  base::Status record_account_data(std::string_view type, std::string_view content_json);
  // After room keys for a room arrived outside a sync (a backup import): decrypts the
  // room's cached events again; when that opened any, the next sync names the room in
  // `rooms_with_new_keys`.
  base::Status decrypt_cached_events_again(std::string_view room_id);
  // After the own user joined a room: the encryption layer takes what the inviter (the sender
  // of the accepted invitation; empty when none) shared with the invitation. Never fails.
  boost::asio::awaitable<void> room_joined(std::string room_id, std::string inviter);
  // Removes a forgotten room and everything stored about it.
  base::Status forget_room_locally(std::string_view room_id);
  // The media cache in the store: content by request key; none when absent or without a store.
  base::Result<std::optional<std::string>> cached_media(std::string_view key) const;
  base::Status cache_media(std::string_view key, std::string_view content);

 private:
  explicit Client(std::shared_ptr<ClientCore> core);
  std::shared_ptr<ClientCore> core_;
};

}  // namespace tovan::matrix
