/*
 * Answers the history requests by running each one inside with_current_vault, which hands its
 * lambda the vault to work on. The searches and the library listing pass the index from
 * account_history_index, together with the payload, to the catalog functions and wrap what comes
 * back. The cursor reset instead edits the plain members of the history document, so it ends in a
 * fold to get them to disk. The counts take a vault directly and only read it.
 */
#include "core/history_commands.h"

#include <boost/json.hpp>

#include <string>

#include "base/json.h"
#include "core/account.h"
#include "core/application.h"
#include "core/catalog.h"
#include "core/command_dispatch.h"
#include "core/current_vault.h"
#include "core/history_journal.h"
#include "core/vault.h"

namespace json = boost::json;

namespace tovan::core {

base::Result<json::value> reset_history_cursor(Application& app, Account& account, const json::value& payload) {
  return with_current_vault(app, account, [&](AccountVault& vault) -> base::Result<json::value> {
    auto room_id = required_payload_string(payload, "roomId");
    if (!room_id) return room_id.failure();
    json::object& document = vault.history.members();
    json::value& cursors = document["cursors"];
    if (!cursors.is_object()) cursors = json::object();  // only a damaged document has another kind here
    // The key stays: a null cursor is how the snapshot tells "start from the newest end".
    cursors.get_object()[*room_id] = nullptr;
    json::value* complete = document.if_contains("completeRooms");
    if (complete == nullptr || !complete->is_array()) return base::fail("Invalid history coverage");
    json::array kept;
    // Kept elements are moved over in one pass, which takes out every copy of the room: [a, b, a]
    // without a becomes [b]. Elements that are no strings stay.
    for (json::value& room : complete->get_array()) {
      if (!(room.is_string() && room.get_string() == *room_id)) kept.push_back(std::move(room));
    }
    complete->get_array() = std::move(kept);
    // Cursors and coverage are no records: history.bin is written whole, taking in the journal.
    if (auto written = fold_history_journal(vault); !written) return written.failure();
    return json::value(nullptr);
  });
}

base::Result<json::value> search_messages(Application& app, Account& account, const json::value& payload) {
  return with_current_vault(app, account, [&](AccountVault& vault) -> base::Result<json::value> {
    return json::value(search_history(account_history_index(vault), payload));
  });
}

base::Result<std::string> search_messages_text(Application& app, Account& account, const json::value& payload) {
  return with_current_vault(app, account, [&](AccountVault& vault) -> base::Result<std::string> {
    return search_history_text(account_history_index(vault), payload);
  });
}

base::Result<json::value> list_room_library(Application& app, Account& account, const json::value& payload) {
  return with_current_vault(app, account, [&](AccountVault& vault) -> base::Result<json::value> {
    auto page = library_search(account_history_index(vault), payload);
    if (!page) return page.failure();
    return json::value(std::move(*page));
  });
}

HistoryCounts history_counts(const AccountVault& vault) {
  HistoryCounts counts;
  if (vault.history.has_map(HistoryRecords::Map::history)) {
    counts.indexed_messages = vault.history.records().size(HistoryRecords::Map::history);
  }
  // Elements are counted as they stand, so a room listed twice counts twice.
  if (const json::array* rooms = base::array_member(vault.history.members(), "completeRooms")) {
    counts.complete_rooms = rooms->size();
  }
  return counts;
}

}  // namespace tovan::core
