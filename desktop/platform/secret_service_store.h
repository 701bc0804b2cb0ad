#pragma once
// The credential store on the freedesktop Secret Service (gnome-keyring,
// KWallet, KeePassXC): one item per target name, found by its "target"
// attribute, in the default collection. Only the D-Bus service is used, never
// a local file: a missing or locked service gives the failure texts.

#include "core/credentials.h"

namespace tovan::desktop::platform {

class SecretServiceStore : public core::CredentialStore {
 protected:
  core::KeyringEntry read_entry(const std::string& target) override;
  core::KeyringStatus write_entry(const std::string& target, base::SecretView blob) override;
  core::KeyringStatus delete_entry(const std::string& target) override;
};

}  // namespace tovan::desktop::platform
