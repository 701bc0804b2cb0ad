#pragma once
// The Matrix spaces the signed-in user has joined, from the local store alone.

#include <boost/json/fwd.hpp>

#include "base/result.h"

namespace tovan::matrix {
class Client;
}

namespace tovan::bridge {

// One entry per joined space, in the client's order of joined rooms:
// {avatarMxcUri, children, id, name}. `children` holds the state keys of the space's
// child events that still name at least one server in `via`.
base::Result<boost::json::value> list_joined_spaces(const matrix::Client* client);

}  // namespace tovan::bridge
