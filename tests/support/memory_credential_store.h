#pragma once
// A credential store kept in memory, for tests of code that needs one. It
// follows every rule of the real store; only the keyring is a map.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/credentials.h"

namespace tovan::testing {

class MemoryCredentialStore : public core::CredentialStore {
 public:
  // Makes every keyring call fail for this reason, as a locked or missing
  // keyring does; an empty reason makes it work again.
  void set_failure(std::string reason) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(reason);
  }
  // Puts raw bytes under a target, bypassing the store's rules.
  void plant(const std::string& target, std::string_view blob) {
    std::lock_guard lock(mutex_);
    entries_[target] = std::string(blob);
  }
  // The raw bytes under a target.
  std::optional<std::string> peek(const std::string& target) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(target);
    if (found == entries_.end()) return std::nullopt;
    return found->second;
  }

 protected:
  core::KeyringEntry read_entry(const std::string& target) override {
    std::lock_guard lock(mutex_);
    core::KeyringEntry entry;
    if (!failure_.empty()) {
      entry.outcome = core::KeyringEntry::Outcome::failed;
      entry.reason = failure_;
      return entry;
    }
    auto found = entries_.find(target);
    if (found == entries_.end()) return entry;
    entry.outcome = core::KeyringEntry::Outcome::found;
    entry.blob = base::Secret::from_text(found->second);
    return entry;
  }
  core::KeyringStatus write_entry(const std::string& target, base::SecretView blob) override {
    std::lock_guard lock(mutex_);
    if (!failure_.empty()) return {false, failure_};
    entries_[target] = std::string(blob.reveal_text());
    return {};
  }
  core::KeyringStatus delete_entry(const std::string& target) override {
    std::lock_guard lock(mutex_);
    if (!failure_.empty()) return {false, failure_};
    entries_.erase(target);
    return {};
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> entries_;
  std::string failure_;
};

}  // namespace tovan::testing
