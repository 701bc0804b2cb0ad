/*
 * Runs the account commands by passing them to the core and shaping its answers. The first
 * bootstrap runs on a worker and leaves its answer in a shared FirstBootstrap, whose mutex and
 * condition variable hand it to answer_bootstrap. start_first_bootstrap must come before the
 * page's requests, because the pointer itself is read without a lock.
 */
#include "desktop/account_host_commands.h"

#include <boost/json.hpp>

#include "core/config_files.h"
#include "desktop/desktop_state.h"
#include "desktop/event_forwarder.h"
#include "desktop/host_shell.h"

namespace tovan::desktop {

namespace json = boost::json;

namespace {

// Only an object whose "paused" is the boolean true counts; any other shape means the restore goes
// ahead.
bool is_paused(const json::value& record) {
  const auto* o = record.if_object();
  if (o == nullptr) return false;
  const auto* paused = o->if_contains("paused");
  return paused != nullptr && paused->is_bool() && paused->get_bool();
}

}  // namespace

base::Result<json::object> bootstrap(DesktopState& state, bool resume) {
  CorePort& core = *state.core;
  if (resume) {
    // The pause is cleared before the restore, so a restore that fails still leaves later starts
    // unpaused.
    auto written = core::write_config_json(core.config_dir(), account_connection_file, json::object{{"paused", false}});
    if (!written) return written.failure();
  } else {
    auto record = core::read_config_json(core.config_dir(), account_connection_file);
    if (!record) return record.failure();
    if (*record && is_paused(**record)) return core.build_snapshot();
  }
  // A failed restore is still a successful bootstrap: the page gets the plain snapshot with the
  // reason in "restoreError".
  auto restored = core.restore_saved_account();
  if (restored) return restored;
  auto snapshot = core.build_snapshot();
  if (!snapshot) return snapshot;
  (*snapshot)["restoreError"] = restored.error();
  return snapshot;
}

void start_first_bootstrap(DesktopState& state) {
  auto first = std::make_shared<FirstBootstrap>();
  state.first_bootstrap = first;
  state.shell.run_blocking([&state, first] {
    base::Result<json::object> answer = base::fail("Background operation failed");
    // An exception must not skip the store and notify below, or a page waiting for the answer
    // would wait forever; the failure text set above stands instead.
    try {
      answer = bootstrap(state, false);
    } catch (...) {
    }
    std::lock_guard lock(first->mutex);
    first->answer = std::move(answer);
    first->done.notify_all();
  });
}

base::Result<json::object> answer_bootstrap(DesktopState& state, bool resume) {
  if (const auto& first = state.first_bootstrap) {
    std::unique_lock lock(first->mutex);
    // Exactly one caller sees taken as false. Later callers skip the wait and, with the lock
    // released at the end of this block, run their own bootstrap.
    const bool mine = !first->taken;
    first->taken = true;
    if (mine && !resume) {
      first->done.wait(lock, [&] { return first->answer.has_value(); });
      auto answer = std::move(*first->answer);
      first->answer.reset();
      return answer;
    }
    // A page that asks to resume first wants the restore after that; the early answer is dropped,
    // but not before its restore ends (the core runs one account operation at a time anyway).
    if (mine) first->done.wait(lock, [&] { return first->answer.has_value(); });
  }
  return bootstrap(state, resume);
}

base::Result<json::object> sign_in(DesktopState& state, std::string_view homeserver, std::string_view user_id,
                                   base::SecretView password) {
  return state.core->sign_in_account(homeserver, user_id, password);
}

base::Result<json::object> disconnect_account(DesktopState& state, std::uint64_t epoch) {
  auto snapshot = state.core->disconnect_current_account(epoch);
  if (snapshot) update_unread_indicators(state, json::array());
  return snapshot;
}

}  // namespace tovan::desktop
