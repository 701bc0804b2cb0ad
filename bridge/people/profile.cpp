/*
 * Reads and changes the signed-in user's own profile on the homeserver, as coroutines that answer
 * a JSON value or a failure. Reading looks for the avatar in the cache first and downloads it only
 * when it is not there. Uploading writes the picture to the path the same cache function gives for
 * its new URI, which lets a later read find it. The two commands that take a payload check it
 * before the client, so a bad payload is reported even when nobody is signed in.
 */
#include "bridge/people/profile.h"

#include <boost/json.hpp>

#include <optional>
#include <string>

#include "base/base64.h"
#include "base/files.h"
#include "base/unicode.h"
#include "bridge/payloads.h"
#include "bridge/runtime.h"
#include "bridge/sign_in_text.h"
#include "matrix/client.h"
#include "matrix/client_operations.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::bridge {
namespace {

// The field as the server stored it, when it is a text and passes `keep`.
template <typename Keep>
json::value text_field(const json::object& profile, std::string_view key, Keep keep) {
  // A missing, non-text or rejected field becomes null instead of a failure, so an odd profile
  // still gets an answer.
  const json::value* value = profile.if_contains(key);
  if (value == nullptr || !value->is_string() || !keep(std::string_view(value->get_string()))) return nullptr;
  return *value;
}

// Needs both a listed signature for the declared type and the exact declared length. A type
// without a row in the table is refused whatever its bytes are.
bool matches_declared_picture(std::string_view content_type, const base::Bytes& bytes, std::uint64_t size) {
  static constexpr std::pair<std::string_view, std::string_view> kSignatures[] = {
      {"image/png", std::string_view("\x89PNG\r\n\x1a\n", 8)},
      {"image/gif", "GIF87a"},
      {"image/gif", "GIF89a"},
      {"image/jpeg", std::string_view("\xff\xd8\xff", 3)},
  };
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  bool signed_as_declared = false;
  // GIF has two rows, so a mismatch on one row must not end the search.
  for (const auto& [type, signature] : kSignatures)
    if (type == content_type && view.starts_with(signature)) signed_as_declared = true;
  return signed_as_declared && bytes.size() == size;
}

}  // namespace

asio::awaitable<base::Result<json::value>> handle_get_profile(std::shared_ptr<matrix::Client> client,
                                                             AvatarCachePath cache) {
  if (!client) co_return base::fail(std::string(kSignInFirstText));
  auto profile = co_await matrix::fetch_own_profile(*client);
  if (!profile) co_return profile.failure();

  // Trimming serves only the test: " Ann " is answered with its spaces, while a blank name becomes
  // null.
  json::value display_name =
      text_field(*profile, "displayname", [](std::string_view text) { return !base::trim_white_space(text).empty(); });
  json::value avatar_uri = text_field(*profile, "avatar_url", [](std::string_view text) { return !text.empty(); });
  json::value avatar_path = nullptr;
  if (avatar_uri.is_string()) {
    const std::string uri(avatar_uri.get_string());
    if (auto cached = cached_avatar_path(cache, uri)) {
      avatar_path = *cached;
    } else {
      // The command holds the state lock meanwhile: a slow download is dropped, not waited for.
      auto downloaded =
          co_await with_time_limit(download_avatar(*client, cache, uri, kOwnAvatarSize, kOwnAvatarSize), kOwnAvatarWait);
      // The outer test covers the time limit, the inner one the download itself. If either fails
      // the path stays null and the rest of the profile is still answered.
      if (downloaded && *downloaded) avatar_path = **downloaded;
    }
  }
  co_return json::value(json::object{
      {"avatarMxcUri", std::move(avatar_uri)}, {"avatarPath", std::move(avatar_path)}, {"displayName", std::move(display_name)}});
}

asio::awaitable<base::Result<json::value>> handle_set_display_name(std::shared_ptr<matrix::Client> client,
                                                                  json::value payload) {
  auto name = read_name_payload(payload);
  if (!name) co_return name.failure();
  // Stays empty for an absent name and for one of nothing but white space, so both clear the name.
  std::optional<std::string> trimmed;
  if (name->display_name) {
    std::string_view text = base::trim_white_space(*name->display_name);
    if (!text.empty()) trimmed = std::string(text);
  }
  // Counts code points, not bytes: 255 letters of two bytes each take 510 bytes and still pass.
  if (trimmed && base::count_scalar_values(*trimmed) > kMaxDisplayNameLength)
    co_return base::fail("Display names must be 255 characters or fewer.");
  if (!client) co_return base::fail(std::string(kSignInFirstText));
  if (auto set = co_await matrix::set_display_name(*client, std::move(trimmed)); !set) co_return set.failure();
  co_return json::value(json::object());
}

asio::awaitable<base::Result<json::value>> handle_upload_avatar(std::shared_ptr<matrix::Client> client,
                                                               json::value payload, AvatarCachePath cache) {
  auto upload = read_upload_payload(payload);
  if (!upload) co_return upload.failure();
  // Tests the declared size, so an oversized declaration fails before any decoding; the decoded
  // length must equal it further down. 10485760 bytes pass, 10485761 do not.
  if (upload->size_bytes < 1 || upload->size_bytes > kLargestAvatarUpload)
    co_return base::fail("Choose a picture up to 10 MB.");
  auto bytes = base::decode_base64(upload->content_base64);
  if (!bytes) co_return bytes.failure();
  if (!matches_declared_picture(upload->content_type, *bytes, upload->size_bytes))
    co_return base::fail("The picture contents do not match its declared type or size.");
  if (!client) co_return base::fail(std::string(kSignInFirstText));

  // Kept in a local because the same bytes are written to the cache file after the upload.
  std::string content(bytes->begin(), bytes->end());
  matrix::MediaUpload picture{upload->content_type, content, std::nullopt, std::nullopt};
  auto uri = co_await matrix::upload_avatar(*client, std::move(picture));
  if (!uri) co_return uri.failure();

  // The whole picture, not a thumbnail: later look-ups of this URI show it without a download.
  // Written atomically, so a failed write never leaves part of a picture to be taken for it.
  json::value local_path = nullptr;
  // No cache function, no path for this URI or a path without a parent directory each skip the
  // write. The avatar is already set by then, so the answer carries a null path and is not a
  // failure.
  if (auto path = cache ? cache(uri->text()) : std::nullopt; path && path->has_parent_path()) {
    if (base::ensure_private_directory(path->parent_path()) && base::write_file_atomic(*path, content))
      local_path = base::decode_utf8_lossy(path->native());
  }
  co_return json::value(json::object{{"localPath", std::move(local_path)}, {"mxcUri", uri->text()}});
}

asio::awaitable<base::Result<json::value>> handle_remove_avatar(std::shared_ptr<matrix::Client> client) {
  if (!client) co_return base::fail(std::string(kSignInFirstText));
  if (auto cleared = co_await matrix::set_avatar_url(*client, std::nullopt); !cleared) co_return cleared.failure();
  co_return json::value(json::object());
}

}  // namespace tovan::bridge
