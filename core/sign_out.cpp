// Sign-out: the account is disconnected from this program and every file of it is kept,
// so it can be restored later.

#include <boost/json.hpp>

#include "core/account.h"
#include "core/account_commands.h"
#include "core/application.h"
#include "core/config_files.h"

namespace tovan::core {
namespace {

namespace json = boost::json;

}  // namespace

base::Result<json::object> disconnect_current_account(Application& app, std::uint64_t epoch) {
  auto operation = app.account_operation.lock("Account unavailable");
  if (!operation) return operation.failure();
  auto outbox = app.outbox.lock();
  if (!outbox) return outbox.failure();
  auto account = current_account(app);
  if (!account) return account.failure();
  if ((*account)->epoch != epoch) return base::fail("The active account changed");
  // Until the bridge has dropped the session the account is still signed in: a failure up to
  // there starts sync again, so it is never left signed in with sync stopped (starting a sync
  // that still runs changes nothing).
  auto resume_and_fail = [&](base::Failure failure) -> base::Result<json::object> {
    (void)resume_sync(app);
    return failure;
  };
  if (auto stopped = stop_sync_and_save(app); !stopped) return resume_and_fail(stopped.failure());

  if (auto written = write_config_json(app.config_dir, "account-connection.json", json::object{{"paused", true}});
      !written) {
    return resume_and_fail(written.failure());
  }
  if (auto reset = app.bridge->command("resetSession", json::object()); !reset) {
    return resume_and_fail(reset.failure());
  }

  app.epoch.fetch_add(1);
  {
    auto current = app.account.lock("Account unavailable");
    if (!current) return current.failure();
    (*current)->reset();
  }
  account->reset();
  {
    auto view = app.view.lock("View unavailable");
    if (!view) return view.failure();
    **view = ViewState{};
  }
  auto fresh = NotificationTracker::fresh(app.clock);
  {
    auto tracker = app.notifications.lock("Notifications unavailable");
    if (!tracker) return tracker.failure();
    **tracker = std::move(fresh);
  }
  app.invitations_loaded.store(false);
  return build_snapshot(app);
}

}  // namespace tovan::core
