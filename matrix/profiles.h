#pragma once
// Anyone's profile as the server holds it, and whether the server lets one set a custom field.
// The own profile is changed through matrix/client_operations.h.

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

// Whether the homeserver lets the user set `field`, from its /capabilities and /versions answers:
// the m.profile_fields capability when advertised (enabled, then the allowed list, then the
// disallowed list); otherwise support of Matrix 1.16 or later, or of the extended-profile feature.
bool may_set_profile_field(const boost::json::value& capabilities, const boost::json::value& versions,
                           std::string_view field);

}  // namespace tovan::matrix
