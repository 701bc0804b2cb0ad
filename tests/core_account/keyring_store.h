#pragma once
// The real Secret Service store, with hooks to make one write fail or to act right
// after a write (to stop a multi-step operation at a chosen step).

#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/platform/secret_service_store.h"

namespace tovan::testing {

class KeyringStore : public desktop::platform::SecretServiceStore {
 public:
  KeyringStore() {
    // Only ever the throw-away keyring of scripts/lib/with-keyring, never a user's own.
    if (std::getenv("TOVAN_TEST_KEYRING") == nullptr) std::abort();
  }

  std::function<bool(const std::string& target)> fail_write;           // true: the keyring refuses
  std::function<void(const std::string& target)> after_write;          // runs after a successful write
  std::function<std::optional<std::string>(const std::string&)> forge;  // replaces what a read finds
  int reads = 0;

  void forget(const std::string& target) { (void)SecretServiceStore::delete_entry(target); }

  std::optional<std::string> peek(const std::string& target) {
    auto entry = SecretServiceStore::read_entry(target);
    if (entry.outcome != core::KeyringEntry::Outcome::found) return std::nullopt;
    return std::string(entry.blob.reveal_text());
  }

 protected:
  core::KeyringEntry read_entry(const std::string& target) override {
    ++reads;
    if (forge) {
      if (auto blob = forge(target)) {
        core::KeyringEntry entry;
        entry.outcome = core::KeyringEntry::Outcome::found;
        entry.blob = base::Secret::from_text(*blob);
        return entry;
      }
    }
    return SecretServiceStore::read_entry(target);
  }
  core::KeyringStatus write_entry(const std::string& target, base::SecretView blob) override {
    if (fail_write && fail_write(target)) return {false, "The collection is read-only"};
    auto status = SecretServiceStore::write_entry(target, blob);
    if (status.ok && after_write) after_write(target);
    return status;
  }
};

}  // namespace tovan::testing
