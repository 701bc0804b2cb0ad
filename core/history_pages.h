#pragma once
// The core's side of indexing a room's older history: a page that the bridge fetched goes into
// the account's history, the room's cursor moves on, and a room whose beginning was reached is
// marked complete. The interface resumes from `cursors` and `completeRooms` in the snapshot.

#include <boost/json/fwd.hpp>

#include "base/result.h"

namespace tovan::core {

class Application;
struct Account;

// `result` is the bridge's answer to "historyPage" for `payload`; it is returned unchanged once
// history.bin holds the page, the cursor and the coverage.
base::Result<boost::json::value> load_history_page(Application& app, Account& account, boost::json::value result,
                                                   const boost::json::value& payload);

}  // namespace tovan::core
