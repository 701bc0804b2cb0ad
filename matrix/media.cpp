/*
 * Builds media requests, sends them through the Api's transport and turns the answers into
 * content, content types or content URIs. Downloads and thumbnails all pass through fetch_media,
 * which tries the authenticated path and may repeat the request on the legacy one. Uploads all
 * pass through upload_request and send_upload and differ in whether the body is held in memory or
 * read from a source. The file forms add a streaming source or a temporary file around these same
 * routes.
 */
#include "matrix/media.h"

#include <boost/json.hpp>

#include <algorithm>
#include <memory>
#include <vector>

#include "base/json.h"
#include "matrix/detail/client_calls.h"
#include "matrix/detail/media_streams.h"
#include "matrix/detail/paths.h"
#include "matrix/detail/transport.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::matrix {
namespace {

// The floor decides for bodies up to about 37.5 MB (300 s at 125,000 bytes per second); above that
// the size does.
constexpr std::chrono::milliseconds kShortestUploadTimeout{300'000};
constexpr std::size_t kUploadBytesPerSecond = 125'000;

bool is_success(long status) { return status >= 200 && status <= 299; }

// A server without the authenticated media API answers its paths as unknown endpoints.
bool lacks_authenticated_media(const HttpResponse& response, const std::string& errcode) {
  // The error code matters as much as the status: a 404 that carries another code, such as
  // M_NOT_FOUND, is a real answer about the media and must not trigger the fallback. A bare 404 or
  // 405 without a code is taken as an unknown path.
  if (errcode == "M_UNRECOGNIZED") return true;
  return (response.status == 404 || response.status == 405) && errcode.empty();
}

HttpRequest media_request(Api& api, std::vector<std::string> segments, const QueryParams& query,
                          const MediaLimits& limits, bool authenticated) {
  HttpRequest request;
  request.method = "GET";
  request.url = build_url(api.homeserver(), segments, query);
  request.timeout = limits.timeout;
  request.max_response_bytes = limits.max_bytes;
  // The legacy request is built with `authenticated` false, so the access token is not attached to
  // it.
  if (authenticated) request.access_token = api.tokens().access_token;
  return request;
}

// Fetches media from the authenticated path; on a server that does not know it, from the
// legacy path, which takes no token. With a sink, a successful body goes there.
asio::awaitable<base::Result<MediaContent>> fetch_media(Api& api, std::vector<std::string> tail,
                                                        const QueryParams& query, const MediaLimits& limits,
                                                        std::shared_ptr<BodySink> sink = nullptr) {
  // Both paths end in the same segments, for example "download", server name, media ID; only the
  // prefix differs.
  std::vector<std::string> authenticated{"_matrix", "client", "v1", "media"};
  authenticated.insert(authenticated.end(), tail.begin(), tail.end());
  HttpRequest first = media_request(api, authenticated, query, limits, true);
  // The sink is copied, not moved, because the fallback may need it again. An unsuccessful first
  // answer does not reach it, so the second body starts on an untouched sink.
  first.body_sink = sink;
  auto response = co_await api.transport().perform(std::move(first));
  if (!response) co_return response.failure();
  if (!is_success(response->status)) {
    std::string errcode;
    // This call also fills `errcode`, so it must come before the check that reads it. The text is
    // used when the failure is final and dropped when the legacy path is tried.
    std::string text = server_error_text(response->status, response->body, &errcode);
    if (!lacks_authenticated_media(*response, errcode)) co_return base::fail(std::move(text));
    std::vector<std::string> legacy{"_matrix", "media", "v3"};
    legacy.insert(legacy.end(), tail.begin(), tail.end());
    HttpRequest fallback = media_request(api, legacy, query, limits, false);
    fallback.body_sink = sink;
    // Replaces the first answer, so that both routes leave through the same return below. A
    // failure from here on is that of the legacy request.
    response = co_await api.transport().perform(std::move(fallback));
    if (!response) co_return response.failure();
    if (!is_success(response->status)) co_return base::fail(server_error_text(response->status, response->body));
  }
  co_return MediaContent{std::move(response->body), std::move(response->content_type)};
}

HttpRequest upload_request(Api& api, const std::string& content_type, const std::optional<std::string>& file_name,
                           std::chrono::milliseconds timeout) {
  QueryParams query;
  if (file_name) query.emplace_back("filename", *file_name);
  HttpRequest request;
  request.method = "POST";
  request.url = build_url(api.homeserver(), {"_matrix", "media", "v3", "upload"}, query);
  request.timeout = timeout;
  // The answer to an upload is a small JSON object, so 64 KiB (65,536 bytes) is enough whatever
  // the size of the upload.
  request.max_response_bytes = 64u << 10;
  request.access_token = api.tokens().access_token;
  request.headers.emplace_back("Content-Type", content_type.empty() ? "application/octet-stream" : content_type);
  request.headers.emplace_back("Accept", "application/json");
  return request;
}

asio::awaitable<base::Result<MxcUri>> send_upload(Api& api, HttpRequest request) {
  auto response = co_await api.transport().perform(std::move(request));
  if (!response) co_return response.failure();
  if (!is_success(response->status)) co_return base::fail(server_error_text(response->status, response->body));
  json::error_code ec;
  json::value answer = json::parse(response->body, ec);
  if (ec) co_return base::fail("the server's response could not be read: " + ec.message());
  auto uri = base::string_member(answer, "content_uri");
  if (!uri) co_return base::fail("the server's response could not be read: missing field `content_uri`");
  // The URI is parsed like any other input: a malformed one from the server fails the upload here
  // instead of reaching the caller.
  co_return parse_mxc_uri(*uri);
}

}  // namespace

std::string_view response_too_large_text() { return kResponseTooLarge; }

std::chrono::milliseconds upload_timeout(std::size_t bytes) {
  // Dividing first keeps the product small for huge sizes and rounds down to whole seconds:
  // 50,000,000 bytes give 400 s, 40,100,000 bytes give 320 s rather than 320.8 s. Sizes below
  // 125,000 give 0 and end at the floor.
  const auto by_size = std::chrono::milliseconds(bytes / kUploadBytesPerSecond * 1000);
  return std::max(kShortestUploadTimeout, by_size);
}

asio::awaitable<base::Result<MxcUri>> upload_media(Api& api, MediaUpload upload) {
  // The size has to be read before the bytes are moved into the request below. The computed limit
  // applies when the caller set none.
  auto request = upload_request(api, upload.content_type, upload.file_name,
                                upload.timeout.value_or(upload_timeout(upload.bytes.size())));
  request.body = std::move(upload.bytes);
  co_return co_await send_upload(api, std::move(request));
}

asio::awaitable<base::Result<MxcUri>> upload_media_stream(Api& api, std::shared_ptr<BodySource> source,
                                                         const std::string& content_type,
                                                         const std::optional<std::string>& file_name) {
  // The size is asked for while `source` still holds the object; the next line moves it away.
  auto request = upload_request(api, content_type, file_name, upload_timeout(source->size()));
  request.body_source = std::move(source);
  co_return co_await send_upload(api, std::move(request));
}


asio::awaitable<base::Result<MxcUri>> upload_media_file(Api& api, const std::filesystem::path& file,
                                                       std::string content_type,
                                                       std::optional<std::string> file_name,
                                                       std::uint64_t max_bytes) {
  // A file that cannot be opened as a source or is too large ends here, before a request exists.
  auto source = detail::StreamingSource::from_file(file, max_bytes, "the file is larger than the upload limit");
  if (!source) co_return source.failure();
  // The callee takes the type and name by reference. They are parameters of this coroutine, so
  // they live in its frame until the awaited upload has finished.
  co_return co_await upload_media_stream(api, std::move(*source), content_type, file_name);
}

asio::awaitable<base::Result<std::string>> download_media_to(Api& api, const MxcUri& uri,
                                                            std::shared_ptr<BodySink> sink, MediaLimits limits) {
  std::vector<std::string> tail{"download", std::string(uri.server_name()), std::string(uri.media_id())};
  const QueryParams no_query;
  // The body has gone to the sink by the time this returns, so just the content type is passed on.
  auto content = co_await fetch_media(api, std::move(tail), no_query, limits, std::move(sink));
  if (!content) co_return content.failure();
  co_return std::move(content->content_type);
}

asio::awaitable<base::Result<std::string>> download_media_file(Api& api, const MxcUri& uri,
                                                              const std::filesystem::path& target,
                                                              MediaLimits limits) {
  auto file = detail::TemporaryFile::create(target);
  if (!file) co_return file.failure();
  // The flag is false because no hash is wanted here; fetch_media_file passes true and then
  // compares the hash.
  auto sink = std::make_shared<detail::FileSink>(**file, false);
  auto content_type = co_await download_media_to(api, uri, sink, limits);
  if (!content_type) co_return content_type.failure();
  // The commit must come last: each earlier failure returns without it, which leaves the target as
  // it was.
  if (auto committed = (*file)->commit(); !committed) co_return committed.failure();
  co_return std::move(*content_type);
}

asio::awaitable<base::Result<MediaContent>> download_media(Api& api, const MxcUri& uri, MediaLimits limits) {
  std::vector<std::string> tail{"download", std::string(uri.server_name()), std::string(uri.media_id())};
  const QueryParams no_query;
  co_return co_await fetch_media(api, std::move(tail), no_query, limits);
}

asio::awaitable<base::Result<MediaContent>> download_thumbnail(Api& api, const MxcUri& uri,
                                                              ThumbnailRequest request, MediaLimits limits) {
  // The same parameters are sent on the legacy path if the fallback is taken. Booleans travel as
  // the words "true" and "false".
  QueryParams query{{"width", std::to_string(request.width)},
                    {"height", std::to_string(request.height)},
                    {"method", request.method},
                    {"animated", request.animated ? "true" : "false"}};
  std::vector<std::string> tail{"thumbnail", std::string(uri.server_name()), std::string(uri.media_id())};
  co_return co_await fetch_media(api, std::move(tail), query, limits);
}

}  // namespace tovan::matrix
