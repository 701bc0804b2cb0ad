/*
 * Keeps an account in step with the server, through a background task or a single sync inside a
 * command, and turns the responses into events on the bridge's queue. The task runs two loops side
 * by side, one polling the server and one watching room updates; when either finishes, the other
 * is cancelled and "syncStopped" follows. Both ways of syncing apply relation changes before they
 * build the change set. Starting and stopping share the stop flag, the task handle and `syncing`
 * in the bridge state.
 */
#include "bridge/live_sync.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "matrix/client.h"
#include "matrix/store.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::bridge {
namespace {

// Both loops share this through one pointer. It holds its own references, so the task keeps
// working with the objects it started with even if the bridge state is given others.
struct SyncTaskContext {
  std::shared_ptr<matrix::Client> client;
  std::shared_ptr<EventQueue> events;
  std::shared_ptr<SharedRelations> relations;
  std::shared_ptr<LatestActivity> latest_activity;
  std::shared_ptr<std::atomic<bool>> stop;
  HistoryRecordFn history_record;
  // Read once at the start, so the task's events stay tied to the account that was current then.
  std::uint64_t account = 0;
  std::optional<std::string> initial_position;
};

// The position to continue from: what the library recorded last, else the given one.
std::optional<std::string> continue_from(const matrix::Client& client, const std::optional<std::string>& fallback) {
  if (auto recorded = client.sync_position()) return std::nullopt;  // the library continues from its own
  return fallback;
}

asio::awaitable<void> sync_loop(std::shared_ptr<SyncTaskContext> ctx, std::shared_ptr<TaskHandle::Liveness> live) {
  auto push = [&](json::value event) {
    live->while_live([&] { ctx->events->push_event(std::move(event), ctx->account); });
  };
  // Until a sync has succeeded (a new task, or the first try after a failure) the server is asked
  // to answer at once: "syncOk" then follows as soon as the server is reachable again, instead
  // of after a long-poll of a quiet account.
  bool answered = false;
  bool store_full = false;
  for (;;) {
    // The flag is read once per round and cannot interrupt a running poll or pause; the abort in
    // stop_sync_task covers those.
    if (ctx->stop->load()) co_return;
    matrix::SyncSettings settings;
    settings.since = continue_from(*ctx->client, ctx->initial_position);
    settings.timeout = answered ? std::chrono::milliseconds(kSyncLongPoll) : std::chrono::milliseconds(0);
    // A quiet poll may last 30 s, so the 45 s limit leaves 15 s for the answer to arrive. A limit
    // below the poll time would turn a quiet account into repeated sync errors.
    settings.request_timeout = kSyncRequestTimeout;
    auto response = co_await ctx->client->sync(settings);
    answered = static_cast<bool>(response);
    if (!response) {
      push(json::object{{"kind", "syncError"}, {"error", response.error()}});
      // A store that cannot save is said in the status line, once for each time it happens.
      const bool full = response.error() == matrix::kStoreFullText;
      // Two full-store failures in a row give one "storageError"; a different failure or a success
      // between them gives two.
      if (full && !store_full) push(json::object{{"error", response.error()}, {"kind", "storageError"}});
      store_full = full;
      asio::steady_timer pause(co_await asio::this_coro::executor);
      // After a failure the next request asks for an immediate answer, so without this pause a
      // server that refuses at once would be asked in a tight loop.
      pause.expires_after(kSyncRetryPause);
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    // The starting position serves only until the first success; a later round must not fall back
    // to it and replay old changes.
    ctx->initial_position.reset();
    store_full = false;
    push(json::object{{"kind", "syncOk"}});
    if (auto map = ctx->relations->lock()) apply_sync_relations(**map, *response);
    if (auto delta = build_sync_delta(*response, *ctx->latest_activity, ctx->history_record))
      push(std::move(*delta));
  }
}

asio::awaitable<void> watch_room_list(std::shared_ptr<SyncTaskContext> ctx, matrix::RoomUpdateReceiver receiver,
                                      std::shared_ptr<TaskHandle::Liveness> live) {
  for (;;) {
    auto next = co_await receiver.next();
    using Kind = matrix::RoomUpdateReceiver::Next::Kind;
    if (next.kind == Kind::closed) co_return;
    json::value event;
    // Missed updates leave no room ID to name, so the whole room list is reported as changed.
    if (next.kind == Kind::missed) {
      event = json::object{{"kind", "syncDelta"}, {"roomListChanged", true}};
    } else if (next.update.has(matrix::kReadReceiptsChanged)) {
      event = json::object{{"kind", "syncDelta"}, {"roomSummaryRoomIds", json::array{json::value(next.update.room_id)}}};
    } else {
      continue;
    }
    live->while_live([&] { ctx->events->push_event(std::move(event), ctx->account); });
  }
}

asio::awaitable<void> run_sync_task(std::shared_ptr<SyncTaskContext> ctx, matrix::RoomUpdateReceiver receiver,
                                    std::shared_ptr<TaskHandle::Liveness> live) {
  using namespace asio::experimental::awaitable_operators;
  co_await (sync_loop(ctx, live) || watch_room_list(ctx, std::move(receiver), live));
  live->while_live([&] { ctx->events->push_event(json::object{{"kind", "syncStopped"}}, ctx->account); });
}

}  // namespace

base::Result<json::value> handle_start_sync(BridgeState& state, BridgeRuntime& runtime) {
  if (!state.client) return base::fail(std::string(kSignInFirstText));
  if (state.syncing) return json::value(json::object{{"running", true}});
  // Subscribed before the task is spawned, so updates from its first sync find a receiver waiting.
  auto receiver = state.client->subscribe_room_updates();
  if (auto enabled = state.client->enable_event_cache(); !enabled) return enabled.failure();
  auto ctx = std::make_shared<SyncTaskContext>();
  ctx->client = state.client;
  ctx->events = state.events;
  ctx->relations = state.relations;
  ctx->latest_activity = state.latest_activity;
  // Each start gets its own flag. A stopped task is not waited for, so reusing the flag could
  // clear the stop request of one that is still winding down.
  ctx->stop = std::make_shared<std::atomic<bool>>(false);
  ctx->history_record = state.history_record;
  ctx->account = state.events->current_account();
  ctx->initial_position = state.sync_token;
  state.sync_task = TaskHandle::spawn(
      runtime.executor(), [ctx, receiver = std::move(receiver)](std::shared_ptr<TaskHandle::Liveness> live) mutable {
        return run_sync_task(ctx, std::move(receiver), std::move(live));
      });
  state.sync_stop = ctx->stop;
  state.syncing = true;
  return json::value(json::object{{"running", true}});
}

void stop_sync_task(BridgeState& state) {
  // The exchange empties the member first, so a second call finds neither flag nor task and
  // changes nothing.
  if (auto stop = std::exchange(state.sync_stop, nullptr)) stop->store(true);
  if (auto task = std::exchange(state.sync_task, std::nullopt)) task->abort();
  state.syncing = false;
}

asio::awaitable<base::Status> sync_once(BridgeState& state) {
  if (!state.client) co_return base::fail(std::string(kSignInFirstText));
  matrix::SyncSettings settings;
  settings.since = continue_from(*state.client, state.sync_token);
  settings.timeout = std::chrono::milliseconds(0);
  auto response = co_await state.client->sync(settings);
  if (!response) co_return response.failure();
  // A failed lock does not end the sync: the change set is still queued and the token still moves,
  // and the failure is returned last. An error from here therefore does not prove that the
  // position stayed put.
  base::Status relations = base::ok();
  if (auto map = state.relations->lock()) {
    apply_sync_relations(**map, *response);
  } else {
    relations = map.failure();
  }
  if (auto delta = build_sync_delta(*response, *state.latest_activity, state.history_record))
    state.events->push_event(std::move(*delta));
  // Only now that the response is recorded and its change set queued.
  state.sync_token = response->next_batch;
  co_return relations;
}

}  // namespace tovan::bridge
