/*
 * Builds the shared Application and holds the small helpers that other operations rest on. Sync
 * events go through apply_connection_event into a ConnectionStatus, which connection_status_json
 * turns into what the interface reads. An operation takes the account from current_account and
 * then asks ensure_current_epoch whether it is still the active one, because the shared pointer
 * stays usable after the account is replaced. The event checks only read their batch and take no
 * lock.
 */
#include "core/application.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/base64.h"
#include "base/json.h"
#include "core/account.h"

namespace tovan::core {
namespace {

const char* state_text(ConnectionState state) {
  // Without a default case, compilers can warn when a new state has no text. The return below the
  // switch covers a value outside the enum.
  switch (state) {
    case ConnectionState::connecting: return "Connecting";
    case ConnectionState::connected: return "Connected";
    case ConnectionState::reconnecting: return "Reconnecting";
    case ConnectionState::disconnected: return "Disconnected";
  }
  return "Connecting";
}

bool holds_true(const boost::json::object& event, std::string_view key) {
  // A missing member counts as false.
  return base::bool_member(event, key).value_or(false);
}

bool holds_nonempty_array(const boost::json::object& event, std::string_view key) {
  const auto* items = base::array_member(event, key);
  return items != nullptr && !items->empty();
}

}  // namespace

boost::json::object connection_status_json(const ConnectionStatus& status) {
  boost::json::object object;
  object["state"] = state_text(status.state);
  // Null until the first successful sync.
  object["lastSync"] = status.last_sync ? boost::json::value(*status.last_sync) : boost::json::value(nullptr);
  object["consecutiveFailures"] = status.consecutive_failures;
  return object;
}

// Works on the status it is given and takes no lock, so the caller must guard a shared one. After
// syncOk at 1000 and two syncError events the status is reconnecting with 2 failures and last sync
// 1000.
void apply_connection_event(ConnectionStatus& status, const boost::json::value& event, std::int64_t now_ms) {
  const auto* object = event.if_object();
  if (object == nullptr) return;
  const auto* kind = object->if_contains("kind");
  // An event without a text "kind" is ignored rather than treated as an error.
  if (kind == nullptr || !kind->is_string()) return;
  const auto& name = kind->get_string();
  if (name == "syncOk") {
    status.state = ConnectionState::connected;
    // A time below zero is stored as 0, which still differs from "never synced".
    status.last_sync = now_ms > 0 ? now_ms : 0;
    status.consecutive_failures = 0;
  } else if (name == "syncError") {
    status.state = ConnectionState::reconnecting;
    // The last sync time is kept, so the interface can still show it during an outage.
    status.consecutive_failures += 1;
  } else if (name == "syncStopped") {
    // Stopping is not a failure: the count and the last sync time stay.
    status.state = ConnectionState::disconnected;
  }
}

// The clock is kept as a reference, so it must outlive the Application.
Application::Application(std::filesystem::path config_dir, std::filesystem::path data_dir,
                         std::shared_ptr<CredentialStore> credentials,
                         std::shared_ptr<bridge::MatrixBridge> bridge, const base::Clock& clock)
    : config_dir(std::move(config_dir)),
      data_dir(std::move(data_dir)),
      bridge(std::move(bridge)),
      credentials(std::move(credentials)),
      clock(clock),
      notifications("Notifications unavailable", NotificationTracker::fresh(clock)) {}

std::shared_ptr<Application> Application::create(std::filesystem::path config_dir, std::filesystem::path data_dir,
                                                 std::shared_ptr<CredentialStore> credentials,
                                                 std::shared_ptr<bridge::MatrixBridge> bridge,
                                                 const base::Clock& clock) {
  // The constructor is private and std::make_shared could not call it, hence the plain new inside
  // a member function.
  return std::shared_ptr<Application>(new Application(std::move(config_dir), std::move(data_dir),
                                                      std::move(credentials), std::move(bridge), clock));
}

base::Result<std::shared_ptr<Application>> create_application(std::filesystem::path config_dir,
                                                              std::filesystem::path data_dir,
                                                              std::shared_ptr<CredentialStore> credentials,
                                                              const BridgeFactory& create_bridge) {
  // The factory reports failure through its Result, and the paths and credentials are moved only
  // after it succeeds. No clock is passed on, so the Application gets the system clock.
  auto bridge = create_bridge();
  if (!bridge) return bridge.failure();
  return Application::create(std::move(config_dir), std::move(data_dir), std::move(credentials),
                             std::move(*bridge));
}

void set_window_focused(Application& app, bool focused) {
  auto view = app.view.lock();
  // The focus flag then keeps its earlier value.
  if (!view) return;
  (*view)->focused = focused;
}

base::Result<std::shared_ptr<Account>> current_account(Application& app) {
  auto account = app.account.lock();
  if (!account) return account.failure();
  // The lock can be fine and still hold a null pointer, which means nobody is signed in.
  if (!**account) return base::fail("Restore or sign in first");
  // Returns a copy of the shared pointer, so the lock is released here and the Account lives as
  // long as the caller holds it.
  return **account;
}

base::Status ensure_current_epoch(const Application& app, const Account& account) {
  // With the application at 4, an account of epoch 3 is refused. The answer holds only for this
  // moment, so an operation that waits for a lock afterwards must ask again.
  if (app.epoch.load() != account.epoch) {
    return base::fail("The active account changed; obsolete operation discarded");
  }
  return base::ok();
}

bool room_list_changed(std::span<const boost::json::value> events) {
  for (const auto& event : events) {
    const auto* object = event.if_object();
    if (object != nullptr && holds_true(*object, "roomListChanged")) return true;
  }
  return false;
}

bool rooms_changed(std::span<const boost::json::value> events) {
  for (const auto& event : events) {
    const auto* object = event.if_object();
    // Entries that are not objects are skipped, and the first match ends the search.
    if (object == nullptr) continue;
    if (holds_true(*object, "roomListChanged") || holds_nonempty_array(*object, "roomSummaryRoomIds")) {
      return true;
    }
  }
  return false;
}

std::string encode_base64(base::Bytes&& buffer) {
  // Moving into a local frees the buffer when this function returns; otherwise it would live on
  // with the caller's variable beside the longer base64 text.
  base::Bytes owned = std::move(buffer);
  return base::encode_base64(base::ByteView(owned));
}

}  // namespace tovan::core
