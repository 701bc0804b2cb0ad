#include "bridge/accounts/restore.h"

#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "base/homeserver_url.h"
#include "base/unicode.h"
#include "bridge/accounts/data_folders.h"
#include "bridge/accounts/install.h"
#include "bridge/accounts/sign_in.h"
#include "bridge/accounts/store_selection.h"
#include "bridge/avatar_fetch.h"
#include "bridge/event_queue.h"
#include "bridge/payloads.h"
#include "bridge/runtime.h"
#include "matrix/client.h"
#include "matrix/encryption.h"
#include "matrix/identifiers.h"
#include "matrix/store.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::bridge {
namespace {

constexpr std::string_view kLostKeysText = "Recent encryption keys were lost from this device's store";

// The status line's report of lost keys, naming the rooms that may have lost them.
std::string lost_keys_text(const std::vector<std::string>& room_names) {
  std::string text(kLostKeysText);
  if (room_names.empty()) return text;
  text += "; these rooms may have lost keys: ";
  for (std::size_t i = 0; i < room_names.size(); ++i) text += (i > 0 ? ", " : "") + room_names[i];
  return text;
}

struct LostRoom {
  std::string id;
  std::string name;
};

// Asks the trusted key backup for each room's keys; a room whose keys arrive is
// shown again (its events decrypt), and the rooms the backup gave nothing for
// are named in a second report.
asio::awaitable<void> fetch_lost_keys(std::shared_ptr<matrix::Encryption> encryption, std::shared_ptr<EventQueue> events,
                                      std::uint64_t account, std::vector<LostRoom> rooms,
                                      std::shared_ptr<TaskHandle::Liveness> live) {
  std::vector<std::string> missing;
  for (const auto& room : rooms) {
    auto imported = co_await with_time_limit(encryption->import_room_keys_from_backup(room.id), kRoomKeyDownloadTimeLimit);
    if (imported && *imported && **imported > 0) {
      live->while_live([&] { events->push_event(room_refresh_delta(room.id), account); });
    } else {
      missing.push_back(room.name);
    }
  }
  if (missing.empty()) co_return;
  live->while_live([&] {
    events->push_event(json::object{{"error", lost_keys_text(missing)}, {"kind", "storageError"}}, account);
  });
}

// A crypto database that lost its latest commits is reported once. The encrypted
// rooms whose keys came with the lost syncs (every encrypted room when the store
// cannot tell which) ask the trusted key backup for them, and their events decrypt
// again as the keys arrive; the rooms no backup holds keys for are named.
void report_lost_keys(BridgeState& state, const asio::any_io_executor& executor) {
  std::vector<LostRoom> affected;
  if (auto rooms = state.client->list_rooms(matrix::Membership::joined)) {
    auto lost = state.client->rooms_with_lost_keys();
    const std::vector<std::string>* named = lost && lost->has_value() ? &**lost : nullptr;
    for (const auto& room : *rooms) {
      if (room.encryption_state() == matrix::EncryptionState::unencrypted) continue;
      if (named && std::find(named->begin(), named->end(), room.room_id()) == named->end()) continue;
      auto name = room.display_name();
      affected.push_back(LostRoom{room.room_id(), name ? *name : room.room_id()});
    }
  }
  const bool backup = state.encryption && state.encryption->backups_enabled();
  std::vector<std::string> names;
  if (!backup)
    for (const auto& room : affected) names.push_back(room.name);
  state.events->push_event(json::object{{"error", lost_keys_text(names)}, {"kind", "storageError"}});
  if (!backup || affected.empty()) return;
  std::erase_if(state.tasks, [](const TaskHandle& task) { return task.finished(); });
  state.tasks.push_back(TaskHandle::spawn(
      executor, [encryption = state.encryption, events = state.events, account = state.events->current_account(),
                 rooms = std::move(affected)](std::shared_ptr<TaskHandle::Liveness> live) {
        return fetch_lost_keys(encryption, events, account, rooms, std::move(live));
      }));
}

// The saved device must be the session's own before any client touches the store.
// The crypto database opened for the check is the one the client then uses: a start
// opens it, and derives its key, once.
base::Result<std::shared_ptr<matrix::CryptoStore>> open_saved_device(const std::filesystem::path& folder,
                                                                     const RestoreSessionPayload& restore,
                                                                     matrix::PassphraseOrigin origin) {
  auto store = matrix::CryptoStore::open(folder, restore.store_passphrase, origin);
  if (!store) return base::fail("The original encrypted Matrix store could not be opened; preserved: " + store.error());
  auto device = (*store)->load_device();
  if (!device) return base::fail("The saved cryptographic device could not be read; preserved: " + device.error());
  if (!*device)
    return base::fail(
        "The Matrix store has no saved cryptographic device. No new encryption keys were created; original files "
        "preserved.");
  if ((*device)->user_id != restore.user_id || (*device)->device_id != restore.device_id)
    return base::fail(
        "The saved Matrix device does not match this encryption store. Original keys and account files preserved.");
  return std::move(*store);
}

}  // namespace

asio::awaitable<base::Result<json::value>> handle_restore_session(BridgeState& state, json::value payload) {
  auto read = read_restore_session_payload(payload);
  wipe_payload_secrets(payload);
  if (!read) co_return read.failure();
  RestoreSessionPayload restore = std::move(*read);
  if (base::is_blank(restore.homeserver) || base::is_blank(restore.user_id) || base::is_blank(restore.device_id) ||
      base::is_blank(restore.access_token.reveal_text()) || base::is_blank(restore.store_passphrase.reveal_text()))
    co_return base::fail("Homeserver, user id, device id, and access token are required.");
  if (auto https = base::require_https_homeserver(restore.homeserver); !https) co_return https.failure();
  auto data_dir = local_data_dir();
  if (!data_dir) co_return data_dir.failure();
  auto folder = check_saved_store(*data_dir, restore.homeserver, restore.user_id);
  if (!folder) co_return folder.failure();
  const auto origin = store_passphrase_origin(restore.store_passphrase);
  auto crypto = open_saved_device(*folder, restore, origin);
  if (!crypto) co_return crypto.failure();

  auto client = matrix::Client::open(restore.homeserver, *folder, restore.store_passphrase, origin, std::move(*crypto));
  if (!client) co_return client.failure();
  auto user = matrix::parse_user_id(restore.user_id);
  if (!user) co_return user.failure();
  matrix::Session session{restore.user_id, restore.device_id, restore.access_token.clone(), std::nullopt};
  if (restore.refresh_token) session.refresh_token = restore.refresh_token->clone();
  if (auto adopted = (*client)->restore_session(session); !adopted)
    co_return base::fail("The saved Matrix device could not be restored. Existing keys and store preserved: " +
                         adopted.error());
  // The device's encryption is plugged in before the first sync, so the room keys
  // that sync brings are not dropped.
  auto encryption = matrix::Encryption::open(*client);
  if (!encryption)
    co_return base::fail("The saved Matrix device could not be restored. Existing keys and store preserved: " +
                         encryption.error());
  if (auto cache = (*client)->enable_event_cache(); !cache) co_return cache.failure();
  matrix::SyncSettings settings;
  settings.timeout = std::chrono::milliseconds(0);
  auto first_sync = co_await (*client)->sync(settings);
  // On a full disk the account opens on what its store holds, without writing:
  // the sync task reports the full disk and goes on once a write succeeds.
  std::optional<matrix::SyncResponse> first;
  if (first_sync) {
    first = std::move(*first_sync);
  } else if (first_sync.error() != matrix::kStoreFullText) {
    co_return first_sync.failure();
  }
  const bool lost_keys = (*client)->lost_recent_keys();

  install_account(state, std::move(*client), std::move(*encryption),
                  SavedSession{restore.user_id, restore.homeserver, restore.device_id}, first);
  if (lost_keys) report_lost_keys(state, co_await asio::this_coro::executor);
  co_return json::value(json::object{{"userId", restore.user_id},
                                     {"deviceId", restore.device_id},
                                     {"recoveryKeyRequired", false},
                                     {"accessToken", nullptr},
                                     {"refreshToken", nullptr}});
}

}  // namespace tovan::bridge
