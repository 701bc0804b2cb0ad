#pragma once
// Changing the own profile: display name, avatar and custom fields. Callers outside the library
// use the Client forms (matrix/client_operations.h).
// Defined in matrix/profiles.cpp, next to the requests of the public matrix/profiles.h.

#include <boost/asio/awaitable.hpp>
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

}  // namespace tovan::matrix
