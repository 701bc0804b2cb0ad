#pragma once
// The context of the signed-in account, shared by every operation in flight.
// Only its vault changes after creation, under its own lock.

#include <cstdint>

#include "base/lockable.h"
#include "core/session.h"
#include "core/vault.h"

namespace tovan::core {

struct Account {
  Account(Session session, AccountVault vault, std::uint64_t epoch)
      : session(std::move(session)), vault("Account vault unavailable", std::move(vault)), epoch(epoch) {}

  const Session session;
  base::Lockable<AccountVault> vault;  // both documents and the staged files
  const std::uint64_t epoch;           // the application's epoch when this account was installed
};

}  // namespace tovan::core
