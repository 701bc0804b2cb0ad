/*
 * Fetches a room's missing pictures, and on request its backed-up keys, in a background task.
 * Scheduling filters out what is cached or already requested, then packs the rest into a job that
 * holds its own references, so the task does not touch the bridge state. The task works through
 * the job in order, keys first, and queues a room refresh after each success; a failure or timeout
 * is passed over without a report.
 */
#include "bridge/avatar_fetch.h"

#include <boost/json.hpp>

#include <algorithm>

#include "bridge/accounts/data_folders.h"
#include "bridge/sending/joined_room.h"
#include "matrix/client.h"
#include "matrix/encryption.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::bridge {

json::value room_refresh_delta(const std::string& room_id) {
  return json::object{{"kind", "syncDelta"},
                      {"timelineRoomIds", json::array{json::value(room_id)}},
                      {"roomSummaryRoomIds", json::array{json::value(room_id)}},
                      {"membershipRoomIds", json::array()}};
}

namespace {

// Everything the task needs, held by shared pointer or by value, so it stays valid across
// suspensions even if the bridge moves to another account.
struct FetchJob {
  std::shared_ptr<matrix::Client> client;
  std::shared_ptr<matrix::Encryption> encryption;
  std::shared_ptr<EventQueue> events;
  std::uint64_t account = 0;
  AvatarCachePath cache;
  std::string key;
  bool fetch_room_keys = false;
  std::vector<std::string> uris;
};

asio::awaitable<void> fetch_avatars_task(std::shared_ptr<FetchJob> job, std::shared_ptr<TaskHandle::Liveness> live) {
  // Events are pushed only through while_live and carry the account the job was scheduled under.
  auto refresh = [&] { live->while_live([&] { job->events->push_event(room_refresh_delta(job->key), job->account); }); };
  if (job->fetch_room_keys && job->encryption && check_room_id(job->key)) {
    auto imported =
        co_await with_time_limit(job->encryption->import_room_keys_from_backup(job->key), kRoomKeyDownloadTimeLimit);
    // Tests that the import returned a value, not how large it is: a count of zero still refreshes
    // the room, unlike in fetch_lost_keys.
    if (imported && *imported) refresh();
  }
  // Downloads run one after another, each with its own time limit, so a slow picture delays the
  // later ones but does not cancel them.
  for (const auto& uri : job->uris) {
    auto path = co_await with_time_limit(
        download_avatar(*job->client, job->cache, uri, kScheduledAvatarSize, kScheduledAvatarSize),
        kAvatarDownloadTimeLimit);
    if (path && *path) refresh();
  }
}

}  // namespace

std::optional<std::filesystem::path> account_avatar_cache_file(std::string_view mxc_uri) {
  auto cache_dir = local_cache_dir();
  if (!cache_dir) return std::nullopt;
  return avatar_cache_dir(*cache_dir, mxc_uri);
}

void schedule_avatar_fetch(BridgeState& state, asio::any_io_executor executor, const AvatarCachePath& cache,
                           std::string key, bool fetch_room_keys, std::vector<std::string> mxc_uris) {
  if (!state.client) return;
  // insert().second is true only for the first request under this key. When no keys are asked for,
  // the insert is skipped, so a later call can still ask.
  const bool keys = fetch_room_keys && state.avatar_fetch_keys.insert("keys:" + key).second;
  std::vector<std::string> kept;
  for (auto& uri : mxc_uris) {
    if (cached_avatar_path(cache, uri)) continue;
    // The room key is part of the entry, so a picture shared by two rooms is requested for each
    // and both get their refresh. An entry stays after a failed download, so the same request is
    // not repeated on the next call.
    if (state.avatar_fetch_keys.insert("avatar:" + key + ":" + uri).second) kept.push_back(std::move(uri));
  }
  if (!keys && kept.empty()) return;
  // Handles of finished tasks are dropped before one is added, which keeps the list from growing
  // with each fetch.
  std::erase_if(state.tasks, [](const TaskHandle& task) { return task.finished(); });
  auto job = std::make_shared<FetchJob>();
  job->client = state.client;
  job->encryption = state.encryption;
  job->events = state.events;
  // Read now rather than in the task, so a late result is still marked with the account that asked
  // for it.
  job->account = state.events->current_account();
  job->cache = cache;
  job->key = std::move(key);
  job->fetch_room_keys = keys;
  job->uris = std::move(kept);
  state.tasks.push_back(TaskHandle::spawn(std::move(executor), [job](std::shared_ptr<TaskHandle::Liveness> live) {
    return fetch_avatars_task(job, std::move(live));
  }));
}

}  // namespace tovan::bridge
