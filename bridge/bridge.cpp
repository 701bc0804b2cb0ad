#include "bridge/bridge.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <chrono>
#include <thread>

#include "base/files.h"
#include "base/lockable.h"
#include "bridge/accounts/data_folders.h"
#include "bridge/accounts/housekeeping.h"
#include "bridge/bridge_state.h"
#include "bridge/dispatcher.h"
#include "bridge/live_sync.h"
#include "bridge/sending/durable_send.h"
#include "bridge/sending/media_download.h"
#include "bridge/sending/media_transfer_limiter.h"
#include "bridge/avatar_fetch.h"
#include "bridge/payloads.h"
#include "bridge/timeline/timeline_commands.h"
#include "matrix/client.h"
#include "matrix/encryption.h"

namespace json = boost::json;

namespace tovan::bridge {
namespace {

constexpr std::string_view kStateUnavailable = "Matrix state is unavailable";
constexpr std::string_view kStateUnavailableShort = "Matrix state unavailable";
constexpr auto kStopSyncPatience = std::chrono::seconds(2);

// The data folder's bridge lock (flock on korvane/bridge.lock), held for the
// bridge's life: only one process at a time owns the shared cache. -1 when
// another process holds it or it cannot be made.
int take_instance_lock(const std::filesystem::path& data_dir) {
  std::filesystem::path folder = data_dir / kAppFolder;
  if (!base::ensure_private_directory(folder)) return -1;
  int fd = ::open((folder / "bridge.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class Bridge final : public MatrixBridge {
 public:
  Bridge(std::unique_ptr<BridgeRuntime> runtime, int instance_lock) : instance_lock_(instance_lock) {
    events_ = std::make_shared<EventQueue>();
    auto guard = state_.lock();
    BridgeState& state = **guard;
    runtime_handle_ = runtime->executor();
    state.runtime = std::move(runtime);
    state.events = events_;
    state.latest_activity = std::make_shared<LatestActivity>("Account unavailable");
    state.relations = std::make_shared<SharedRelations>("Relations unavailable");
  }

  ~Bridge() override {
    // Sole access: the state is used directly, whether or not its lock is broken.
    BridgeState& state = raw_state();
    stop_sync_task(state);
    abort_background_tasks(state);
    state.sas_verification.reset();
    state.verification_request.reset();
    state.encryption.reset();
    state.client.reset();
    state.runtime.reset();  // waits for the runtime's threads
    if (instance_lock_ >= 0) {
      // Decrypted media live only as long as the process that owns the data folder.
      if (auto cache_dir = local_cache_dir()) remove_process_media(process_media_folders(*cache_dir));
      ::close(instance_lock_);
    }
  }

  base::Result<json::value> command(std::string_view name, json::value payload) override {
    if (name == "login") {
      if (auto set = set_payload_flag(payload, "preservePreviousStore", "LoginPayload"); !set) return set.failure();
    } else if (name == "restoreSession") {
      if (auto set = set_payload_flag(payload, "strictRestore", "RestoreSessionPayload"); !set) return set.failure();
    }
    if (name == "stopSync") return stop_sync_bounded(std::move(payload));
    if (name == "replyPreview" || name == "downloadMedia") return unlocked_command(name, std::move(payload));
    try {
      auto guard = state_.lock(std::string(kStateUnavailable));
      if (!guard) return guard.failure();
      return dispatch_bridge_command(**guard, name, std::move(payload));
    } catch (const std::exception&) {
      // The guard, unwound with the exception, has marked the state broken.
      return base::fail(std::string(kStateUnavailable));
    }
  }

  base::Result<std::vector<json::value>> wait_events(std::uint64_t seconds, std::uint32_t nanoseconds) override {
    return events_->wait_bridge_events(seconds, nanoseconds);
  }

  base::Result<json::value> send_durable(json::value payload, std::optional<base::Bytes> file) override {
    std::shared_ptr<matrix::Client> client;
    std::shared_ptr<matrix::Encryption> encryption;
    {
      auto guard = state_.lock(std::string(kStateUnavailableShort));
      if (!guard) return guard.failure();
      if (!(*guard)->client) return base::fail(std::string(kSignInFirstText));
      client = (*guard)->client;
      encryption = (*guard)->encryption;
    }
    // The network work runs without the state lock, beside later commands.
    std::optional<base::ByteView> data;
    if (file) data = base::ByteView(*file);
    return run_to_completion(runtime_handle_,
                             send_durable_content(std::move(payload), std::move(client), std::move(encryption), data));
  }

 private:
  BridgeState& raw_state() {
    // The destructor has sole access; a broken lock still guards a usable object.
    return *state_ptr_;
  }

  base::Result<json::value> stop_sync_bounded(json::value payload) {
    auto deadline = std::chrono::steady_clock::now() + kStopSyncPatience;
    for (;;) {
      auto attempt = state_.try_lock();
      if (!attempt) return base::fail(std::string(kStateUnavailable));
      if (*attempt) return dispatch_bridge_command(***attempt, "stopSync", std::move(payload));
      if (std::chrono::steady_clock::now() >= deadline)
        return base::fail(
            "An account operation is still running. Wait for it to finish, then retry Quit or Disconnect. Your "
            "account data is preserved.");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // "replyPreview" and "downloadMedia" copy the handles they need and run without
  // the state lock, each holding one of the four media transfer permits.
  base::Result<json::value> unlocked_command(std::string_view name, json::value payload) {
    std::optional<DownloadMediaPayload> download;
    if (name == "downloadMedia") {
      auto read = read_download_media_payload(payload);
      if (!read) return read.failure();
      download = std::move(*read);
    }
    std::shared_ptr<matrix::Client> client;
    std::shared_ptr<matrix::Encryption> encryption;
    std::shared_ptr<SharedRelations> relations;
    {
      auto guard = state_.lock(std::string(kStateUnavailableShort));
      if (!guard) return guard.failure();
      if (!(*guard)->client) return base::fail(std::string(kSignInFirstText));
      client = (*guard)->client;
      encryption = (*guard)->encryption;
      relations = (*guard)->relations;
    }
    if (!download) {
      ReplyPreviewContext context;
      context.client = std::move(client);
      context.encryption = std::move(encryption);
      context.cached_avatar = [](std::string_view uri) { return cached_avatar_path(account_avatar_cache_file, uri); };
      context.redaction_and_relations = [relations](std::string_view room_id, std::string_view event_id)
          -> base::Result<std::pair<bool, std::vector<json::value>>> {
        auto map = relations->lock("Reaction state unavailable");
        if (!map) return map.failure();
        return std::pair(relation_set_contains(**map, room_id, event_id), relations_for_room(**map, room_id));
      };
      return run_to_completion(runtime_handle_, preview_with_permit(media_transfers_, std::move(context),
                                                                    std::move(payload)));
    }
    auto cache_dir = local_cache_dir();
    if (!cache_dir) return cache_dir.failure();
    return run_to_completion(runtime_handle_, download_with_permit(media_transfers_, std::move(client),
                                                                   process_media_folders(*cache_dir),
                                                                   std::move(*download)));
  }

  // The preview's wait for a permit counts against its time limit.
  static boost::asio::awaitable<base::Result<json::value>> preview_with_permit(
      std::shared_ptr<FairSemaphore> permits, ReplyPreviewContext context, json::value payload) {
    co_return co_await reply_preview_within_limit(*permits, context, std::move(payload));
  }

  static boost::asio::awaitable<base::Result<json::value>> download_with_permit(
      std::shared_ptr<FairSemaphore> permits, std::shared_ptr<matrix::Client> client, MediaFolders folders,
      DownloadMediaPayload download) {
    auto permit = co_await permits->acquire();
    if (!permit) co_return permit.failure();
    co_return co_await download_media_to_cache(std::move(client), std::move(folders), std::move(download.body),
                                               std::move(download.mxc_uri), std::move(download.content_type),
                                               std::move(download.source_json));
  }

  base::Lockable<BridgeState> state_{std::string(kStateUnavailable)};
  BridgeState* state_ptr_ = [this] {
    auto guard = state_.lock();
    return &**guard;
  }();
  std::shared_ptr<EventQueue> events_;
  // Reaches the runtime without the state, for the work that runs beside locked commands.
  boost::asio::any_io_executor runtime_handle_;
  std::shared_ptr<FairSemaphore> media_transfers_ = std::make_shared<FairSemaphore>(kMediaTransferPermits);
  int instance_lock_ = -1;
};

}  // namespace

base::Result<std::shared_ptr<MatrixBridge>> create_bridge() {
  // A name claimed by two topics is a fault of the build: no bridge starts with it.
  if (const auto& commands = bridge_command_table(); !commands) return commands.failure();
  auto data_dir = local_data_dir();
  if (!data_dir) return data_dir.failure();
  auto cache_dir = local_cache_dir();
  if (!cache_dir) return cache_dir.failure();
  // Only the one process that holds the lock may clean up shared cache files.
  int lock = take_instance_lock(*data_dir);
  if (lock >= 0) run_cache_housekeeping(base::user_cache_home().value_or(std::filesystem::path()), *cache_dir);
  auto runtime = BridgeRuntime::create();
  if (!runtime) {
    if (lock >= 0) ::close(lock);
    return runtime.failure();
  }
  return std::shared_ptr<MatrixBridge>(std::make_shared<Bridge>(std::move(*runtime), lock));
}

}  // namespace tovan::bridge
