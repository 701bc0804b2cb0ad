#include "bridge/accounts/store_damage.h"

#include <boost/json.hpp>

#include <string>

#include "bridge/event_queue.h"
#include "matrix/encryption.h"

namespace tovan::bridge {

void report_store_damage(BridgeState& state) {
  if (!state.encryption) return;
  // The account is fixed now: an older client's late report never reaches the next account.
  state.encryption->on_store_damage([events = state.events, account = state.events->current_account()] {
    events->push_event(boost::json::object{{"error", std::string(kStoreDamageText)}, {"kind", "storageError"}},
                       account);
  });
}

}  // namespace tovan::bridge
