#pragma once
// The space the interface restricts its room list to, kept in the feature vault as
// `selectedSpaceId` and read back through the snapshot's `features`.

#include <boost/json/fwd.hpp>

#include "base/result.h"

namespace tovan::core {

class Application;
struct Account;

// Handler of `selectSpace`, after the command channel has checked a string `spaceId` against the
// joined spaces: stores the payload's `spaceId` as it is (null when absent) and answers null.
base::Result<boost::json::value> select_space(Application& app, Account& account, const boost::json::value& payload);

}  // namespace tovan::core
