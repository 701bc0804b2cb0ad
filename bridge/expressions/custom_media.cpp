/*
 * Answers an image request from the cache or starts a background download for it. The handler
 * derives a cache path from the URI, size and original flag; if nothing is there, it packs what
 * the download needs into a shared job, spawns a task and returns a pending answer. The task
 * limits the download's time and, while still live, pushes the path or the error into the event
 * queue under the request's ID. Downloads share a process-wide set of permits, and a finished file
 * serves later requests with the same key.
 */
#include "bridge/expressions/custom_media.h"

#include <boost/json.hpp>

#include <algorithm>
#include <system_error>

#include "base/files.h"
#include "base/unicode.h"
#include "bridge/accounts/data_folders.h"
#include "bridge/bridge_state.h"
#include "bridge/management/room_state.h"
#include "bridge/rooms/avatars.h"
#include "bridge/sending/media_transfer_limiter.h"
#include "matrix/client.h"
#include "matrix/media_content.h"
#include "matrix/mxc.h"

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace tovan::bridge {
namespace {

constexpr std::uint64_t kSmallestSize = 32;
constexpr std::uint64_t kLargestSize = 640;
constexpr std::uint64_t kDefaultSize = 128;
constexpr std::size_t kLargestRequestId = 64;
constexpr std::string_view kTooLarge = "Image preview exceeds the 4 MiB limit.";

// Process-wide, like the downloads it bounds; never closed.
FairSemaphore& custom_image_permits() {
  static FairSemaphore permits(kCustomImagePermits);
  return permits;
}

// Any kind of entry counts, and a link is not followed. A status error reads as absent, which
// leads to a fetch.
bool exists_at(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  return !error && status.type() != fs::file_type::not_found;
}

std::string path_text(const fs::path& path) { return base::decode_utf8_lossy(path.native()); }

// One of localPath and error stays null. As a syncDelta the update can be merged into a waiting
// one; these entries are appended there, so each request keeps its own.
json::value update_event(const std::string& request_id, const base::Result<std::string>& outcome) {
  json::object entry{{"key", request_id}, {"localPath", nullptr}, {"error", nullptr}};
  if (outcome)
    entry["localPath"] = *outcome;
  else
    entry["error"] = outcome.error();
  return json::object{{"kind", "syncDelta"}, {"customImageUpdates", json::array{std::move(entry)}}};
}

// Shared ownership keeps the client and the queue alive while the task runs, after the handler has
// returned.
struct FetchJob {
  std::shared_ptr<matrix::Client> client;
  std::shared_ptr<EventQueue> events;
  std::uint64_t account = 0;
  std::string mxc_uri;
  std::uint64_t size = kDefaultSize;
  bool original = false;
  fs::path path;
  std::string request_id;
};

asio::awaitable<void> fetch_custom_image(std::shared_ptr<FetchJob> job, std::shared_ptr<TaskHandle::Liveness> live) {
  // The limit also covers the wait for a permit, which the download takes first.
  auto done = co_await with_time_limit(download_custom_image(job->client, job->mxc_uri, job->size, job->original,
                                                             job->path),
                                       kCustomImageTimeLimit);
  const base::Result<std::string> outcome =
      done ? std::move(*done) : base::Result<std::string>(base::fail("Image preview timed out"));
  // The account is the one read when the request came in, so a result that arrives after a switch
  // is dropped by the queue.
  live->while_live([&] { job->events->push_event(update_event(job->request_id, outcome), job->account); });
}

// The content of one request, bounded while it arrives.
asio::awaitable<base::Result<std::string>> fetch_once(matrix::Client& client, const matrix::MxcUri& uri,
                                                      std::optional<std::uint64_t> thumbnail) {
  matrix::MediaRequest request{matrix::plain_media_source(uri), std::nullopt};
  if (thumbnail) {
    request.thumbnail = matrix::ThumbnailRequest{};
    // Narrowing loses nothing, as handle_custom_media passes a size of at most 640.
    request.thumbnail->width = static_cast<std::uint32_t>(*thumbnail);
    request.thumbnail->height = static_cast<std::uint32_t>(*thumbnail);
    request.thumbnail->method = "scale";
    request.thumbnail->animated = false;
  }
  matrix::MediaLimits limits;
  limits.max_bytes = kCustomImageByteLimit;
  co_return co_await matrix::fetch_media_content(client, request, true, limits);
}

}  // namespace

// 10 gives 32 and 1000 gives 640, while -5, 64.0 and a missing size give 128.
std::uint64_t custom_image_size(const json::value* size) {
  if (!size) return kDefaultSize;
  if (size->is_uint64()) return std::clamp<std::uint64_t>(size->get_uint64(), kSmallestSize, kLargestSize);
  if (size->is_int64() && size->get_int64() >= 0)
    return std::clamp<std::uint64_t>(static_cast<std::uint64_t>(size->get_int64()), kSmallestSize, kLargestSize);
  return kDefaultSize;
}

// Size and original are part of the key so that variants of one image do not share a file.
std::string custom_image_key(bool original, std::uint64_t size, std::string_view mxc_uri) {
  return "custom-v2:" + std::string(original ? "true" : "false") + ":" + std::to_string(size) + ":" +
         std::string(mxc_uri);
}

asio::awaitable<base::Result<std::string>> download_custom_image(std::shared_ptr<matrix::Client> client,
                                                                std::string mxc_uri, std::uint64_t size,
                                                                bool original, fs::path path) {
  // Held to the end of the coroutine, through a second fetch and the file write.
  auto permit = co_await custom_image_permits().acquire();
  if (!permit) co_return permit.failure();
  auto uri = matrix::parse_mxc_uri(mxc_uri);
  if (!uri) co_return uri.failure();
  auto content = co_await fetch_once(*client, *uri, original ? std::nullopt : std::optional<std::uint64_t>(size));
  // A size overrun is known only by its error text, so the comparison uses the function that
  // supplies it.
  const auto too_large = [](const base::Result<std::string>& answer) {
    return !answer && answer.error() == matrix::response_too_large_text();
  };
  // A server without thumbnails for this image still has the file; a thumbnail that was too large is
  // an answer, and the file it was made from is no smaller.
  if (!content && !original && !too_large(content)) content = co_await fetch_once(*client, *uri, std::nullopt);
  if (too_large(content)) co_return base::fail(std::string(kTooLarge));
  if (!content) co_return content.failure();
  // An empty body must not be stored: exists_at looks only at presence and would serve it from
  // then on.
  if (content->empty() || content->size() > kCustomImageByteLimit) co_return base::fail(std::string(kTooLarge));
  if (path.has_parent_path()) {
    auto folder = base::ensure_private_directory(path.parent_path());
    if (!folder) co_return folder.failure();
  }
  // For the same reason a half-written file must not appear at this path.
  auto written = write_file_atomically(path, *content);
  if (!written) co_return written.failure();
  co_return path_text(path);
}

base::Result<json::value> handle_custom_media(BridgeState& state, std::shared_ptr<matrix::Client> client,
                                              const json::value& payload, asio::any_io_executor executor) {
  auto mxc_uri = require_string_field(payload, "mxcUri");
  if (!mxc_uri) return mxc_uri.failure();
  if (!matrix::parse_mxc_uri(*mxc_uri)) return base::fail("Only Matrix images are supported.");
  const json::object* fields = payload.if_object();
  const json::value* original_value = fields ? fields->if_contains("original") : nullptr;
  const bool original = original_value && original_value->is_bool() && original_value->get_bool();
  const std::uint64_t size = custom_image_size(fields ? fields->if_contains("size") : nullptr);
  auto cache_dir = local_cache_dir();
  if (!cache_dir) return cache_dir.failure();
  const fs::path path = avatar_cache_dir(*cache_dir, custom_image_key(original, size, *mxc_uri));
  // A cached image needs no requestId, so that field is checked only after this.
  if (exists_at(path)) return json::value(json::object{{"localPath", path_text(path)}});

  auto request_id = require_string_field(payload, "requestId");
  if (!request_id) return request_id.failure();
  if (request_id->empty() || request_id->size() > kLargestRequestId) return base::fail("Invalid image request ID");

  auto job = std::make_shared<FetchJob>();
  job->client = std::move(client);
  job->events = state.events;
  job->account = state.events->current_account();
  job->mxc_uri = std::string(*mxc_uri);
  job->size = size;
  job->original = original;
  job->path = path;
  job->request_id = std::string(*request_id);
  // Finished tasks are dropped at each new start, or the list would grow with every download.
  std::erase_if(state.tasks, [](const TaskHandle& task) { return task.finished(); });
  // The coroutine gets its own copy of the job pointer, so its frame does not depend on the
  // lambda.
  state.tasks.push_back(TaskHandle::spawn(std::move(executor), [job](std::shared_ptr<TaskHandle::Liveness> live) {
    return fetch_custom_image(job, std::move(live));
  }));
  return json::value(json::object{{"localPath", nullptr}, {"pending", true}});
}

}  // namespace tovan::bridge
