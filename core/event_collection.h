#pragma once
// The core's half of the event road: one pass of next_events takes a batch from the
// bridge, keeps the connection status, saves the batch's history records and adds
// the room list, the invitation list and the notification items.

#include <boost/json/value.hpp>

#include <optional>
#include <string>

#include "base/result.h"

namespace tovan::core {

class Application;
struct Account;

// Merges the updates into the account history and saves them (core/history_journal.h).
base::Status save_history_after_events(Application& app, Account& account, const boost::json::array& updates);

// The report of a damaged history journal found at open, once.
std::optional<std::string> take_history_notice(Application& app, Account& account);

// A copy of the vault's `settings` (null when absent).
base::Result<boost::json::value> read_notification_settings(Application& app, Account& account);

struct RoomNotificationContext {
  boost::json::value settings;
  std::optional<std::string> metadata_room_id;  // the personal metadata room never notifies
};
base::Result<RoomNotificationContext> read_room_notification_context(Application& app, Account& account);

// Hour × 60 + minute of the local time at that instant.
int minute_of_day(std::int64_t unix_ms);

}  // namespace tovan::core
