#include "bridge/people/profile.h"

#include <boost/json.hpp>

#include <optional>
#include <string>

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
  const json::value* value = profile.if_contains(key);
  if (value == nullptr || !value->is_string() || !keep(std::string_view(value->get_string()))) return nullptr;
  return *value;
}

}  // namespace

asio::awaitable<base::Result<json::value>> handle_get_profile(std::shared_ptr<matrix::Client> client,
                                                             AvatarCachePath cache) {
  if (!client) co_return base::fail(std::string(kSignInFirstText));
  auto profile = co_await matrix::fetch_own_profile(*client);
  if (!profile) co_return profile.failure();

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
  std::optional<std::string> trimmed;
  if (name->display_name) {
    std::string_view text = base::trim_white_space(*name->display_name);
    if (!text.empty()) trimmed = std::string(text);
  }
  if (trimmed && base::count_scalar_values(*trimmed) > kMaxDisplayNameLength)
    co_return base::fail("Display names must be 255 characters or fewer.");
  if (!client) co_return base::fail(std::string(kSignInFirstText));
  if (auto set = co_await matrix::set_display_name(*client, std::move(trimmed)); !set) co_return set.failure();
  co_return json::value(json::object());
}

}  // namespace tovan::bridge
