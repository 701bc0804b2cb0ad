#pragma once
// The core's state: one Application per process, shared by the desktop, the
// event forwarder and every blocking task that runs a core operation.

#include <boost/json/fwd.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/lockable.h"
#include "base/result.h"
#include "bridge/matrix_bridge.h"
#include "core/credentials.h"
#include "core/notification_tracker.h"
#include "core/session.h"

namespace tovan::core {

struct Account;

// What the interface currently shows.
struct ViewState {
  std::optional<std::string> room_id;
  bool chat = false;
  bool at_bottom = false;
  bool focused = false;  // the main window has the keyboard focus

  bool operator==(const ViewState&) const = default;
};

enum class ConnectionState { connecting, connected, reconnecting, disconnected };

// The connection shown to the user, as {"state", "lastSync", "consecutiveFailures"}.
struct ConnectionStatus {
  ConnectionState state = ConnectionState::connecting;
  std::optional<std::int64_t> last_sync;  // ms since the Unix epoch of the last successful sync
  std::uint64_t consecutive_failures = 0;
};

boost::json::object connection_status_json(const ConnectionStatus& status);
// Applies one event of a batch: "syncOk", "syncError" and "syncStopped" move
// the status, every other event leaves it as it is.
void apply_connection_event(ConnectionStatus& status, const boost::json::value& event,
                            std::int64_t now_ms);

// A sign-in that is not committed yet.
struct PendingLogin {
  Session session;
  Secrets secrets;
};

// A lock that guards no data, only keeps operations apart.
using Exclusive = base::Lockable<std::monostate>;

class Application {
 public:
  static std::shared_ptr<Application> create(std::filesystem::path config_dir, std::filesystem::path data_dir,
                                             std::shared_ptr<CredentialStore> credentials,
                                             std::shared_ptr<bridge::MatrixBridge> bridge,
                                             const base::Clock& clock = base::system_clock());
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  const std::filesystem::path config_dir;  // the small JSON files
  const std::filesystem::path data_dir;    // the feature vaults and the sign-in journal
  const std::shared_ptr<bridge::MatrixBridge> bridge;
  const std::shared_ptr<CredentialStore> credentials;
  const base::Clock& clock;

  // Texts of broken locks: the default here; "Account unavailable" when an
  // account is installed or removed.
  base::Lockable<std::shared_ptr<Account>> account{"Account lock unavailable"};
  // Grows by one when an account is installed and at sign-out; read without a lock.
  std::atomic<std::uint64_t> epoch{0};
  base::Lockable<std::set<std::string>> discarded_outbox_ids{"Outbox unavailable"};
  // "View unavailable" at sign-out; set_window_focused reports nothing.
  base::Lockable<ViewState> view{"View state unavailable"};
  base::Lockable<NotificationTracker> notifications;
  base::Lockable<ConnectionStatus> connection{"Connection state unavailable"};
  base::Lockable<std::optional<PendingLogin>> pending_login{"Pending login unavailable"};
  // Held for a whole sign-in or restore; "Account unavailable" at sign-out.
  Exclusive account_operation{"Account operation unavailable"};
  Exclusive outbox{"Outbox unavailable"};  // a delivery or discard, and across sign-out
  Exclusive attachment_previews{"Attachment previews unavailable"};
  Exclusive metadata{"Metadata unavailable"};
  Exclusive event_state{"Event state unavailable"};  // one pass of event collection, stop-and-save

  std::atomic<bool> history_save_pending{false};
  // Counts merges into the account history made outside a history save, so a save
  // clears history_save_pending only when nothing was merged since it began.
  // Changed under the Account's vault lock.
  std::atomic<std::uint64_t> history_merge_generation{0};
  std::atomic<bool> invitations_loaded{false};
  std::atomic<bool> paused{false};  // event collection stands still (quit, sign-out)

 private:
  Application(std::filesystem::path config_dir, std::filesystem::path data_dir,
              std::shared_ptr<CredentialStore> credentials,
              std::shared_ptr<bridge::MatrixBridge> bridge, const base::Clock& clock);
};

// Builds the Matrix bridge.
using BridgeFactory = std::function<base::Result<std::shared_ptr<bridge::MatrixBridge>>()>;

// Creates the bridge first, then the Application; a bridge that cannot be
// created gives its text and nothing else is made.
base::Result<std::shared_ptr<Application>> create_application(std::filesystem::path config_dir,
                                                              std::filesystem::path data_dir,
                                                              std::shared_ptr<CredentialStore> credentials,
                                                              const BridgeFactory& create_bridge);

// Called for every focus change of the main window; a broken view lock is ignored.
void set_window_focused(Application& app, bool focused);

// The current account, or "Restore or sign in first".
base::Result<std::shared_ptr<Account>> current_account(Application& app);
// "The active account changed; obsolete operation discarded" once the
// application's epoch has moved past the account's.
base::Status ensure_current_epoch(const Application& app, const Account& account);

// Some event object has roomListChanged: true.
bool room_list_changed(std::span<const boost::json::value> events);
// Also true for a non-empty roomSummaryRoomIds array.
bool rooms_changed(std::span<const boost::json::value> events);

// Standard padded base64 of a buffer it takes over.
std::string encode_base64(base::Bytes&& buffer);

}  // namespace tovan::core
