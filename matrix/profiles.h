#pragma once
// User profiles: reading every field of a profile, and changing the own display name,
// avatar and custom fields.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "matrix/api.h"
#include "matrix/identifiers.h"
#include "matrix/media.h"
#include "matrix/mxc.h"

namespace tovan::matrix {

// GET /profile/{userId}: standard fields ("displayname", "avatar_url") and custom ones side by side.
boost::asio::awaitable<base::Result<boost::json::object>> fetch_profile(Api& api, const UserId& user);

// PUT /profile/{userId}/displayname; none clears the name.
boost::asio::awaitable<base::Status> set_display_name(Api& api, const UserId& own_user,
                                                      std::optional<std::string> name);

// PUT /profile/{userId}/avatar_url; none clears the avatar.
boost::asio::awaitable<base::Status> set_avatar_url(Api& api, const UserId& own_user,
                                                    const std::optional<MxcUri>& avatar);

// Uploads a picture and makes it the own avatar; gives its content URI.
boost::asio::awaitable<base::Result<MxcUri>> upload_avatar(Api& api, const UserId& own_user,
                                                           MediaUpload picture);

// PUT and DELETE /profile/{userId}/{field} for custom (namespaced) fields.
boost::asio::awaitable<base::Status> set_profile_field(Api& api, const UserId& own_user,
                                                       std::string_view field, const boost::json::value& value);
boost::asio::awaitable<base::Status> delete_profile_field(Api& api, const UserId& own_user,
                                                          std::string_view field);

// Whether the homeserver lets the user set `field`, from its /capabilities and /versions answers:
// the m.profile_fields capability when advertised (enabled, then the allowed list, then the
// disallowed list); otherwise support of Matrix 1.16 or later, or of the extended-profile feature.
bool may_set_profile_field(const boost::json::value& capabilities, const boost::json::value& versions,
                           std::string_view field);

}  // namespace tovan::matrix
