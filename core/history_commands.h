#pragma once
// The commands that read or reset the account's indexed history: forgetting where a room's
// indexing stands, searching the indexed messages and listing a room's media, files and links.
// The matching is the catalog's (core/catalog.h); these add the account checks and the lock.

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <string>

#include "base/result.h"

namespace tovan::core {

class Application;
struct Account;
struct AccountVault;

// `resetHistoryCursor`: the room's cursor becomes null and every copy of it leaves
// `completeRooms`; its indexed records stay. history.bin is written whole. Answers null.
base::Result<boost::json::value> reset_history_cursor(Application& app, Account& account,
                                                      const boost::json::value& payload);

// `search`: the matching messages newest first, at most 200 from the payload's `offset`.
base::Result<boost::json::value> search_messages(Application& app, Account& account,
                                                 const boost::json::value& payload);
// The same answer as its compact JSON text, written from the history without building it.
base::Result<std::string> search_messages_text(Application& app, Account& account,
                                               const boost::json::value& payload);

// `library`: one LibraryPage of the room's media and links. The caller has checked that the
// room is one of the account's rooms.
base::Result<boost::json::value> list_room_library(Application& app, Account& account,
                                                   const boost::json::value& payload);

// What the diagnostics report counts of the history; the caller holds the vault lock.
struct HistoryCounts {
  std::size_t indexed_messages = 0;  // members of `history` (0 when it is no object)
  std::size_t complete_rooms = 0;    // elements of `completeRooms` (0 when it is no array)
};
HistoryCounts history_counts(const AccountVault& vault);

}  // namespace tovan::core
