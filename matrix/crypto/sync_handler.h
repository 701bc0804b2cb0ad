#pragma once
// The crypto machine behind the sync engine's EncryptionHandler: translates the
// engine's texts to the machine's inputs and the machine's requests back.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "matrix/crypto/crypto_machine.h"
#include "matrix/detail/encryption_handoff.h"

namespace tovan::matrix::crypto {

class CryptoSyncHandler final : public EncryptionHandler {
 public:
  explicit CryptoSyncHandler(std::unique_ptr<CryptoMachine> machine);

  base::Status receive_sync_changes(const EncryptionSyncChanges& changes) override;
  std::optional<std::string> decrypt_room_event(std::string_view room_id, std::string_view event_json) override;
  std::vector<matrix::OutgoingRequest> outgoing_requests() override;
  std::vector<std::string> take_new_room_key_rooms() override;
  base::Status mark_request_sent(std::string_view id, long status, std::string_view body) override;

  // For room updates, sends and the account's identity; same thread rules.
  CryptoMachine& machine() { return *machine_; }
  // Decrypted to-device events of the syncs so far (verification messages stay with the machine), oldest first.
  std::vector<ToDeviceEvent> take_to_device_events();

 private:
  std::unique_ptr<CryptoMachine> machine_;
  std::vector<ToDeviceEvent> to_device_;
  std::vector<std::string> new_key_rooms_;
};

}  // namespace tovan::matrix::crypto
