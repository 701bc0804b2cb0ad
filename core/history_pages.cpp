#include "core/history_pages.h"

#include <boost/json.hpp>

#include "core/account.h"
#include "core/application.h"
#include "core/command_dispatch.h"
#include "core/history.h"
#include "core/history_journal.h"
#include "core/vault.h"

namespace json = boost::json;

namespace tovan::core {

base::Result<json::value> load_history_page(Application& app, Account& account, json::value result,
                                            const json::value& payload) {
  if (auto current = ensure_current_epoch(app, account); !current) return current.failure();
  auto vault = account.vault.lock();
  if (!vault) return vault.failure();
  if (auto current = ensure_current_epoch(app, account); !current) return current.failure();

  const json::value* events = result.is_object() ? result.as_object().if_contains("events") : nullptr;
  if (events == nullptr || !events->is_array()) return base::fail("Invalid history response");
  merge_account_history(**vault, events->get_array());
  json::object& document = (*vault)->history.members();
  // What fails from here on leaves the page in memory only: the next history save writes it.
  app.history_merge_generation.fetch_add(1);
  app.history_save_pending.store(true);

  auto room_id = required_payload_string(payload, "roomId");
  if (!room_id) return room_id.failure();
  const json::value* next = result.as_object().if_contains("next");
  const bool complete = next == nullptr || next->is_null();
  json::value& cursors = document["cursors"];
  if (!cursors.is_object()) cursors = json::object();  // only a damaged document has another kind here
  cursors.get_object()[*room_id] = complete ? json::value(nullptr) : *next;
  if (complete) {
    json::value* rooms = document.if_contains("completeRooms");
    if (rooms == nullptr || !rooms->is_array()) return base::fail("Invalid coverage");
    bool listed = false;
    for (const auto& room : rooms->get_array()) listed = listed || (room.is_string() && room.get_string() == *room_id);
    if (!listed) rooms->get_array().emplace_back(*room_id);
  }
  // Cursors and coverage are not records: the whole file is written, taking in the journal.
  if (auto written = fold_history_journal(**vault); !written) return written.failure();
  return result;
}

}  // namespace tovan::core
