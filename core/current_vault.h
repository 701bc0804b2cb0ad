#pragma once
// Work on the current account's vault: the account must still be the current one before the
// vault lock is taken and again once it is held, so a sign-out in between never sees the write.

#include <utility>

#include "core/account.h"
#include "core/application.h"

namespace tovan::core {

// `work(AccountVault&)` returns a base::Result (or base::Status); the epoch and lock failures
// come back in that type.
template <typename Work>
auto with_current_vault(Application& app, Account& account, Work&& work)
    -> decltype(work(std::declval<AccountVault&>())) {
  if (auto current = ensure_current_epoch(app, account); !current) return current.failure();
  auto vault = account.vault.lock();
  if (!vault) return vault.failure();
  if (auto current = ensure_current_epoch(app, account); !current) return current.failure();
  return work(**vault);
}

}  // namespace tovan::core
