/*
 * Collects one batch of bridge events and enriches it for the caller. Events first update the
 * connection status, then yield history updates that are merged and saved in the vault, and
 * finally lead to fresh invitation and room lists with their notification items appended to the
 * same batch. The event state lock is held for the whole pass, so passes do not overlap, while the
 * vault, connection, tracker and view are locked for short stretches. Unsaved history is
 * remembered in a flag on the application, so a later pass retries it.
 */
#include "core/event_collection.h"

#include <boost/json.hpp>

#include <chrono>
#include <ctime>
#include <thread>

#include "base/json.h"
#include "core/current_vault.h"
#include "core/account.h"
#include "core/account_commands.h"
#include "core/application.h"
#include "core/history.h"
#include "core/history_journal.h"
#include "core/notifications.h"

namespace tovan::core {
namespace {

namespace json = boost::json;

// Half a second: the longest wait handed to the bridge in one pass.
constexpr std::uint32_t kWaitNanoseconds = 500'000'000;
constexpr auto kPausedSleep = std::chrono::milliseconds(50);



}  // namespace

// A local time of 14:30 gives 14 * 60 + 30 = 870, so results run from 0 to 1439. A time that
// cannot be converted gives 0, the same as midnight.
int minute_of_day(std::int64_t unix_ms) {
  const std::time_t seconds = static_cast<std::time_t>(unix_ms / 1000);
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return 0;
  return local.tm_hour * 60 + local.tm_min;
}

base::Status save_history_after_events(Application& app, Account& account, const json::array& updates) {
  return with_current_vault(app, account, [&](AccountVault& vault) -> base::Status {
    const std::uint64_t generation = app.history_merge_generation.load();
    merge_account_history(vault, updates);
    // A failed save returns before the pending flag is cleared, which is what makes the next pass
    // save again even without new updates.
    if (auto saved = save_account_history(vault, app.clock.now_ms()); !saved) return saved;
    // The dispatcher merges under this same lock: an unchanged generation means the files
    // hold every merged record, so nothing is left pending.
    if (app.history_merge_generation.load() == generation) app.history_save_pending.store(false);
    return base::ok();
  });
}

std::optional<std::string> take_history_notice(Application& app, Account& account) {
  auto notice = with_current_vault(app, account, [](AccountVault& vault) -> base::Result<std::optional<std::string>> {
    std::optional<std::string> out = std::move(vault.history_notice);
    // Moving from an optional leaves it engaged, so the reset is what makes the notice appear
    // once. If the vault cannot be reached, the caller simply gets no notice.
    vault.history_notice.reset();
    return out;
  });
  return notice ? std::move(*notice) : std::nullopt;
}

base::Result<json::value> read_notification_settings(Application& app, Account& account) {
  return with_current_vault(app, account, [](AccountVault& vault) -> base::Result<json::value> {
    return base::member_or_null(vault.features, "settings");
  });
}

// Both values are copied in one callback, so they describe the same state of the feature tree.
base::Result<RoomNotificationContext> read_room_notification_context(Application& app, Account& account) {
  return with_current_vault(app, account, [](AccountVault& vault) -> base::Result<RoomNotificationContext> {
    RoomNotificationContext context{base::member_or_null(vault.features, "settings"), std::nullopt};
    const json::value room = base::member_or_null(vault.features, "metadataRoomId");
    if (room.is_string()) context.metadata_room_id = std::string(room.get_string());
    return context;
  });
}

base::Result<std::vector<json::value>> next_events(Application& app) {
  if (app.paused.load()) {
    // Sleeping before the empty answer keeps a caller that polls in a loop from spinning while
    // paused.
    std::this_thread::sleep_for(kPausedSleep);
    return std::vector<json::value>();
  }
  auto event_state = app.event_state.lock();
  if (!event_state) return event_state.failure();
  // The pause may have begun while this call waited for the event state lock, so it is checked
  // again.
  if (app.paused.load()) return std::vector<json::value>();
  // The account this batch may belong to; a batch that outlives its account never reaches the next one.
  const std::uint64_t batch_epoch = app.epoch.load();
  auto waited = app.bridge->wait_events(0, kWaitNanoseconds);
  if (!waited) return waited.failure();
  std::vector<json::value> batch = std::move(*waited);

  for (const auto& event : batch) {
    auto status = app.connection.lock("Connection state unavailable");
    if (!status) return status.failure();
    apply_connection_event(**status, event, app.clock.now_ms());
  }
  // These three are worked out before anything is appended, so they reflect only what the bridge
  // delivered.
  const json::array updates = collect_history_updates(batch);
  const bool list_changed = room_list_changed(batch);
  const bool summaries_changed = rooms_changed(batch);

  // Without an account, or with one from a different epoch, the raw batch is returned: no history
  // is saved and no lists are added.
  auto current = current_account(app);
  if (!current) return batch;
  Account& account = **current;
  if (account.epoch != batch_epoch) return batch;

  // Runs until the first list has been loaded, then only on changes. A failed or malformed answer
  // leaves the flag as it was and does not fail the batch.
  if (!app.invitations_loaded.load() || list_changed) {
    auto invitations = app.bridge->command("invitations", json::object());
    if (invitations && invitations->is_array()) {
      auto settings = read_notification_settings(app, account);
      if (!settings) return settings.failure();
      const int minute = minute_of_day(app.clock.now_ms());
      json::array items;
      {
        auto tracker = app.notifications.lock("Notifications unavailable");
        if (!tracker) return tracker.failure();
        // The items must be computed before the list is moved into the batch below. The inner
        // scope releases the tracker as soon as they are ready.
        items = invitation_notifications(**tracker, *invitations, *settings, minute);
      }
      app.invitations_loaded.store(true);
      batch.push_back(json::object{{"kind", "invitationList"}, {"rooms", std::move(*invitations)}});
      if (!items.empty()) batch.push_back(json::object{{"items", std::move(items)}, {"kind", "notifications"}});
    }
  }

  if (!updates.empty() || app.history_save_pending.load()) {
    // Set before the attempt, so a failure on any path leaves the work marked as pending. The
    // failure itself travels as a storageError entry and the rest of the batch is still delivered.
    app.history_save_pending.store(true);
    if (auto saved = save_history_after_events(app, account, updates); !saved) {
      batch.push_back(json::object{{"error", saved.error()}, {"kind", "storageError"}});
    }
  }
  if (auto notice = take_history_notice(app, account)) {
    batch.push_back(json::object{{"error", std::move(*notice)}, {"kind", "storageError"}});
  }

  // An invitation change alone does not refetch rooms; it takes a history update or a summary
  // change.
  if (!updates.empty() || summaries_changed) {
    auto rooms = app.bridge->command("rooms", json::object());
    if (rooms && rooms->is_array()) {
      auto context = read_room_notification_context(app, account);
      if (!context) return context.failure();
      const int minute = minute_of_day(app.clock.now_ms());
      json::array items;
      {
        // The settings were copied out beforehand, so the vault is not needed while the tracker
        // and then the view are locked. Both are released before the batch is extended.
        auto tracker = app.notifications.lock("Notifications unavailable");
        if (!tracker) return tracker.failure();
        auto view = app.view.lock("View state unavailable");
        if (!view) return view.failure();
        items = message_notifications(**tracker, updates, *rooms, account.session.user_id, context->metadata_room_id,
                                      context->settings, **view, minute);
      }
      batch.push_back(json::object{{"kind", "roomSummaries"}, {"rooms", std::move(*rooms)}});
      if (!items.empty()) batch.push_back(json::object{{"items", std::move(items)}, {"kind", "notifications"}});
    }
  }
  return batch;
}

}  // namespace tovan::core
