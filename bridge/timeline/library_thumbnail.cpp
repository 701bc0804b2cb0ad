/*
 * Answers with the path of a cached thumbnail file for one message, or with JSON null when there
 * is nothing to show. The handler runs the loader under a time limit; the loader fetches and opens
 * the event, drops those that may not be shown, picks a source and derives the cache path from
 * that source's key. A file already at that path ends the work there; otherwise the picture is
 * downloaded, checked for size and written.
 */
#include "bridge/timeline/library_thumbnail.h"

#include <sys/stat.h>

#include <boost/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/unicode.h"
#include "bridge/accounts/data_folders.h"
#include "bridge/command_input.h"
#include "bridge/event_json.h"
#include "bridge/relations.h"
#include "bridge/runtime.h"
#include "bridge/timeline/payload_event.h"
#include "matrix/client.h"
#include "matrix/encryption.h"
#include "matrix/media.h"
#include "matrix/mxc.h"
#include "matrix/timeline_requests.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::bridge {
namespace {

constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";

// A failed stat of whatever cause reads as absent, so the loader then downloads instead of
// reporting an error.
bool something_at(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

asio::awaitable<base::Result<json::value>> load_library_thumbnail(const json::value& payload, BridgeState& state,
                                                                 std::shared_ptr<matrix::Client> client) {
  auto fetched = co_await fetch_payload_event(payload, state, client);
  if (!fetched) co_return fetched.failure();
  if (fetched->undecryptable) co_return json::value(nullptr);
  json::value event = std::move(fetched->event);
  if (is_redacted_event(event, event_type_or_unknown(event))) co_return json::value(nullptr);
  // The lock is held only inside this block, so it is released before the download suspends the
  // coroutine.
  if (state.relations) {
    auto relations = state.relations->lock(kPoisoned);
    if (!relations) co_return relations.failure();
    if (relation_set_contains(**relations, fetched->room.id.text(), fetched->event_id.text()))
      co_return json::value(nullptr);
  }

  auto source = library_thumbnail_source(event);
  if (!source) co_return source.failure();
  if (!*source) co_return json::value(nullptr);

  auto cache_dir = local_cache_dir();
  if (!cache_dir) co_return cache_dir.failure();
  const auto path =
      media_cache_path(process_media_folders(*cache_dir), (*source)->key, "library-thumbnail", "image/png", true);
  json::value path_text(base::decode_utf8_lossy(path.string()));
  // Existence alone decides: the file is written atomically below, so one found here is not a
  // half-written download.
  if (something_at(path)) co_return path_text;

  matrix::MediaRequest request{std::move((*source)->source), matrix::ThumbnailRequest{360, 200, "scale", false}};
  // One byte past the limit still arrives, so that only a larger body counts as too large.
  const matrix::MediaLimits limits{kLibraryThumbnailLargest + 1, matrix::MediaLimits{}.timeout};
  auto content = co_await matrix::fetch_media_content(*client, request, true, limits);
  if (!content && content.error() == matrix::response_too_large_text())
    co_return base::fail(std::string(kLibraryThumbnailTooLarge));
  if (!content) co_return content.failure();
  // A body of exactly 4,194,304 bytes passes; one of 4,194,305 still arrives under the raised
  // limit and is refused here, with the same text as a larger one that the fetch itself stops.
  if (content->size() > kLibraryThumbnailLargest) co_return base::fail(std::string(kLibraryThumbnailTooLarge));

  if (auto folder = base::ensure_private_directory(path.parent_path()); !folder) co_return folder.failure();
  if (auto written = base::write_file_atomic(path, std::string_view(*content)); !written) co_return written.failure();
  co_return path_text;
}

}  // namespace

base::Result<std::optional<ThumbnailSource>> library_thumbnail_source(const json::value& event) {
  const json::value* content = base::member(event, "content");
  const json::value* info = base::member(content, "info");
  // A JSON null counts as absent and falls through to thumbnail_url.
  if (const json::value* file = base::member(info, "thumbnail_file"); file && !file->is_null()) {
    auto source = matrix::encrypted_media_source(*file);
    if (!source) return source.failure();
    std::string key = base::write_compact(json::object{{"file", *file}});
    return std::optional<ThumbnailSource>(ThumbnailSource{std::move(*source), std::move(key)});
  }
  std::optional<std::string_view> candidate = json_text(base::member(info, "thumbnail_url"));
  // Only an image may stand in for its own thumbnail. A thumbnail_url that is text but no valid
  // content URI does not lead here: it stays the candidate, and the answer is none.
  if (!candidate && json_text(base::member(content, "msgtype")) == "m.image")
    candidate = json_text(base::member(content, "url"));
  if (!candidate) return std::optional<ThumbnailSource>();
  auto uri = matrix::parse_mxc_uri(*candidate);
  if (!uri) return std::optional<ThumbnailSource>();
  // The key is built before the next line moves the URI away.
  std::string key = base::write_compact(json::object{{"url", uri->text()}});
  return std::optional<ThumbnailSource>(ThumbnailSource{matrix::plain_media_source(std::move(*uri)), std::move(key)});
}

asio::awaitable<base::Result<json::value>> handle_library_thumbnail(const json::value& payload, BridgeState& state,
                                                                   std::shared_ptr<matrix::Client> client) {
  // Two layers of result: the outer one is empty when time ran out, the inner one carries the
  // loader's own value or error. The limit covers the event fetch as well as the download.
  auto loaded = co_await with_time_limit(load_library_thumbnail(payload, state, std::move(client)),
                                         std::chrono::steady_clock::duration(kLibraryThumbnailTimeLimit));
  if (!loaded) co_return base::fail(std::string(kLibraryThumbnailTimedOut));
  co_return std::move(*loaded);
}

}  // namespace tovan::bridge
