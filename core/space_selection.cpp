/*
 * Changes the selected space in the vault's feature object and then writes that whole object out
 * encrypted, both inside with_current_vault.
 */
#include "core/space_selection.h"

#include <boost/json.hpp>

#include "base/json.h"
#include "core/account.h"
#include "core/application.h"
#include "core/current_vault.h"
#include "core/vault.h"

namespace tovan::core {

namespace json = boost::json;

base::Result<json::value> select_space(Application& app, Account& account, const json::value& payload) {
  return with_current_vault(app, account, [&](AccountVault& vault) -> base::Result<json::value> {
    // `features` must already be a JSON object here; its other members are left as they are.
    vault.features.as_object()["selectedSpaceId"] = base::member_or_null(payload, "spaceId");
    if (auto written = write_encrypted_json(vault, "vault.bin", "vault", vault.features); !written) {
      return written.failure();
    }
    return json::value(nullptr);
  });
}

}  // namespace tovan::core
