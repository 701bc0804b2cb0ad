/*
 * Reads profiles, changes single profile fields and decides from the server's announcements
 * whether a field may be set. Setting the display name, the avatar or a custom field ends in
 * `put_profile_field`, while deleting sends its own request to the same path. The permission check
 * is a pure function over two JSON answers the caller has already fetched; the setters do not
 * consult it, so a caller that cares must ask first.
 */
#include "matrix/profiles.h"

#include <boost/json.hpp>

#include <charconv>

#include "matrix/detail/client_calls.h"
#include "matrix/endpoints/profiles.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::matrix {
namespace {

ApiCall profile_field_call(std::string method, const UserId& user, std::string_view field) {
  return client_call(std::move(method), "v3", {"profile", user.text(), std::string(field)});
}

// `field` and `value` are borrowed, and an awaitable does nothing until awaited, so both must live
// until then.
asio::awaitable<base::Status> put_profile_field(Api& api, const UserId& own_user, std::string_view field,
                                                const json::value& value) {
  ApiCall call = profile_field_call("PUT", own_user, field);
  // The body repeats the field name from the path as its single key, as Matrix requires:
  // {"displayname": "Ann"} for profile/{user}/displayname.
  call.body = json::object{{field, value}};
  auto answer = co_await call_json(api, std::move(call));
  if (!answer) co_return answer.failure();
  co_return base::ok();
}

// A missing or non-array list names nothing, and entries that are not strings are skipped. Names
// must match exactly, case included.
bool list_names(const json::object& capability, std::string_view key, std::string_view field) {
  const auto* list = capability.if_contains(key);
  if (!list || !list->is_array()) return false;
  for (const auto& entry : list->as_array()) {
    if (entry.is_string() && entry.as_string() == field) return true;
  }
  return false;
}

// "v1.16" and later; other spellings ("r0.6.1") are older.
bool is_version_at_least_1_16(std::string_view version) {
  if (version.size() < 2 || version.front() != 'v') return false;
  version.remove_prefix(1);
  const std::size_t dot = version.find('.');
  if (dot == std::string_view::npos) return false;
  unsigned major = 0;
  unsigned minor = 0;
  const auto major_part = version.substr(0, dot);
  const auto minor_part = version.substr(dot + 1);
  // Parts are read as numbers because text order would put "v1.9" after "v1.16". An empty part
  // fails; text after the digits is ignored, so "v1.16-x" reads as 1 and 16.
  if (std::from_chars(major_part.data(), major_part.data() + major_part.size(), major).ec != std::errc{}) {
    return false;
  }
  auto [end, ec] = std::from_chars(minor_part.data(), minor_part.data() + minor_part.size(), minor);
  if (ec != std::errc{}) return false;
  return major > 1 || (major == 1 && minor >= 16);
}

// One sign is enough: a recent version in the list, or one of the two feature flags set to a true
// boolean. An answer of another shape announces nothing.
bool announces_extended_profiles(const json::value& versions) {
  const auto* obj = versions.if_object();
  if (!obj) return false;
  if (const auto* list = obj->if_contains("versions"); list && list->is_array()) {
    for (const auto& version : list->as_array()) {
      if (version.is_string() && is_version_at_least_1_16(version.as_string())) return true;
    }
  }
  if (const auto* features = obj->if_contains("unstable_features"); features && features->is_object()) {
    for (const char* flag : {"uk.tcpip.msc4133", "uk.tcpip.msc4133.stable"}) {
      const auto* on = features->as_object().if_contains(flag);
      if (on && on->is_bool() && on->as_bool()) return true;
    }
  }
  return false;
}

}  // namespace

asio::awaitable<base::Result<json::object>> fetch_profile(Api& api, const UserId& user) {
  ApiCall call = client_call("GET", "v3", {"profile", user.text()});
  co_return co_await call_json_object(api, std::move(call));
}

asio::awaitable<base::Status> set_display_name(Api& api, const UserId& own_user,
                                              std::optional<std::string> name) {
  // An empty name is how servers of every version take a removal.
  const json::value value(name.value_or(std::string()));
  co_return co_await put_profile_field(api, own_user, "displayname", value);
}

asio::awaitable<base::Status> set_avatar_url(Api& api, const UserId& own_user,
                                            const std::optional<MxcUri>& avatar) {
  // Built outside the co_await: g++ 12 frees a conditional's temporary there twice.
  json::value value(std::string{});
  // Without an avatar the value stays an empty string, which is sent as the removal.
  if (avatar) value = avatar->text();
  co_return co_await put_profile_field(api, own_user, "avatar_url", value);
}

asio::awaitable<base::Result<MxcUri>> upload_avatar(Api& api, const UserId& own_user, MediaUpload picture) {
  auto uri = co_await upload_media(api, std::move(picture));
  if (!uri) co_return uri.failure();
  // The upload comes first because the profile needs its URI. If setting it fails, that failure is
  // returned and the URI of the uploaded content is lost to the caller. `*uri` is copied into a
  // temporary optional that lives through the await, so it can still be moved out below.
  if (auto set = co_await set_avatar_url(api, own_user, *uri); !set) co_return set.failure();
  co_return std::move(*uri);
}

asio::awaitable<base::Status> set_profile_field(Api& api, const UserId& own_user, std::string_view field,
                                               const json::value& value) {
  co_return co_await put_profile_field(api, own_user, field, value);
}

// Removes the field itself, with no body, where the display name and avatar setters store an empty
// string.
asio::awaitable<base::Status> delete_profile_field(Api& api, const UserId& own_user, std::string_view field) {
  ApiCall call = profile_field_call("DELETE", own_user, field);
  auto answer = co_await call_json(api, std::move(call));
  if (!answer) co_return answer.failure();
  co_return base::ok();
}

bool may_set_profile_field(const json::value& capabilities, const json::value& versions, std::string_view field) {
  const json::object* capability = nullptr;
  if (const auto* obj = capabilities.if_object()) {
    if (const auto* all = obj->if_contains("capabilities"); all && all->is_object()) {
      if (const auto* found = all->as_object().if_contains("m.profile_fields"); found && found->is_object()) {
        capability = &found->as_object();
      }
    }
  }
  // Without a capability object the answer is the same for any `field`.
  if (!capability) return announces_extended_profiles(versions);
  const auto* enabled = capability->if_contains("enabled");
  // A capability that lacks a boolean "enabled" counts as switched off.
  if (!enabled || !enabled->is_bool() || !enabled->as_bool()) return false;
  // An "allowed" array settles the matter alone, even when empty: with allowed ["a"] and
  // disallowed ["b"], "c" is refused.
  if (const auto* allowed = capability->if_contains("allowed"); allowed && allowed->is_array()) {
    return list_names(*capability, "allowed", field);
  }
  // With neither list present nothing is named, so any field may be set.
  return !list_names(*capability, "disallowed", field);
}

}  // namespace tovan::matrix
