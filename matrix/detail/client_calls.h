#pragma once
// Shared plumbing of the typed operations: building client-server calls and
// turning their outcomes into results. Inside the library only.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "matrix/api.h"

namespace tovan::matrix {

// A call on /_matrix/client/<version>/<segments...>; each segment is encoded on its own.
ApiCall client_call(std::string method, std::string_view version, std::vector<std::string> segments);

// The answer's JSON, or the failure's text.
boost::asio::awaitable<base::Result<boost::json::value>> call_json(Api& api, ApiCall call);

// As call_json, but an answer of 404 or M_NOT_FOUND is "nothing there" rather than a failure.
boost::asio::awaitable<base::Result<std::optional<boost::json::value>>> call_json_or_not_found(Api& api,
                                                                                             ApiCall call);

// As call_json, repeating a call that got no answer or a 5xx answer up to `retries` more times.
// Only for calls that are safe to repeat (PUT and DELETE of a fixed resource).
boost::asio::awaitable<base::Result<boost::json::value>> call_json_with_retries(Api& api, ApiCall call,
                                                                              int retries);

// As call_json and call_json_or_not_found, for answers that must be a JSON object.
boost::asio::awaitable<base::Result<boost::json::object>> call_json_object(Api& api, ApiCall call);
boost::asio::awaitable<base::Result<std::optional<boost::json::object>>> call_json_object_or_not_found(Api& api,
                                                                                                     ApiCall call);

}  // namespace tovan::matrix
