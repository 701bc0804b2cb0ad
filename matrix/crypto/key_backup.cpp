// Reading the server-side key backup (m.megolm_backup.v1.curve25519-aes-sha2)
// with a backup private key that this device holds.

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json.h"
#include "matrix/crypto/crypto_machine.h"
#include "matrix/crypto/machine_state.h"

namespace tovan::matrix::crypto {

using namespace detail;

namespace {

constexpr std::string_view kBackupAlgorithm = "m.megolm_backup.v1.curve25519-aes-sha2";
constexpr std::string_view kSealPurpose = "key backup";

}  // namespace

namespace detail {

base::Status load_backup_key(MachineState& state) {
  auto records = state.store.load_all(kBackupKind);
  if (!records) return records.failure();
  if (records->empty()) return base::ok();
  auto outer = base::parse_json(records->front().value);
  if (!outer || !outer->is_object()) return base::fail("The stored backup key is unreadable");
  const auto* sealed = string_member(outer->as_object(), "sealed");
  const auto* version = string_member(outer->as_object(), "version");
  if (!sealed || !version) return base::fail("The stored backup key is unreadable");
  auto key = open_secret(state, kSealPurpose, *sealed);
  if (!key) return key.failure();
  auto decryption = PkDecryption::from_private_key(*key);
  base::secure_zero(*key);
  if (!decryption) return decryption.failure();
  state.backup_key = std::move(*decryption);
  state.backup_version = std::string(*version);
  return base::ok();
}

}  // namespace detail

OutgoingRequest CryptoMachine::backup_version_request() {
  // The answer goes to use_backup_key, not to receive_response.
  return OutgoingRequest{new_request_id(), "GET", client_path({"room_keys", "version"}), ""};
}

base::Status CryptoMachine::use_backup_key(std::string_view private_key, const json::value& version_info) {
  auto& state = *state_;
  const auto* info = version_info.if_object();
  if (!info) return base::fail("The key backup description is invalid");
  if (text_of_member(*info, "algorithm") != kBackupAlgorithm) {
    return base::fail("The key backup uses an unsupported algorithm");
  }
  const auto version = text_of_member(*info, "version");
  const auto* auth_data = object_member(*info, "auth_data");
  if (version.empty() || !auth_data) return base::fail("The key backup description is invalid");
  auto decryption = PkDecryption::from_private_key(private_key);
  if (!decryption) return decryption.failure();
  // Only a key that matches the backup's public key may be used: otherwise
  // the server could make us read keys that someone else encrypted.
  if (text_of_member(*auth_data, "public_key") != decryption->public_key()) {
    return base::fail("The backup key does not match the key backup");
  }
  json::object record;
  record["sealed"] = seal_secret(state, kSealPurpose, private_key);
  record["version"] = version;
  auto saved = state.store.save(kBackupKind, "", base::write_compact(record));
  if (!saved) return saved;
  state.backup_key = std::move(*decryption);
  state.backup_version = version;
  return base::ok();
}

std::optional<KeyBackupInfo> CryptoMachine::backup() const {
  if (!state_->backup_key) return std::nullopt;
  return KeyBackupInfo{state_->backup_version, state_->backup_key->public_key()};
}

base::Result<OutgoingRequest> CryptoMachine::backup_room_keys_request(std::string_view room_id) {
  if (!state_->backup_key) return base::fail("No key backup key is held on this device");
  OutgoingRequest request{new_request_id(), "GET", client_path({"room_keys", "keys", room_id}), ""};
  request.query = {{"version", state_->backup_version}};
  return request;
}

base::Result<std::size_t> CryptoMachine::import_backup_room_keys(std::string_view room_id,
                                                                 const json::value& response) {
  auto& state = *state_;
  if (!state.backup_key) return base::fail("No key backup key is held on this device");
  const auto* body = response.if_object();
  const auto* sessions = body ? object_member(*body, "sessions") : nullptr;
  if (!sessions) return base::fail("The key backup answer is invalid");
  std::size_t imported = 0;
  for (const auto& [session_id, data] : *sessions) {
    // One unreadable entry does not stop the others.
    const auto* entry = data.if_object();
    const auto* session_data = entry ? object_member(*entry, "session_data") : nullptr;
    if (!session_data) continue;
    auto plaintext = state.backup_key->decrypt(text_of_member(*session_data, "ephemeral"),
                                               text_of_member(*session_data, "mac"),
                                               text_of_member(*session_data, "ciphertext"));
    if (!plaintext) continue;
    auto parsed = base::parse_json(*plaintext);
    base::secure_zero(*plaintext);
    if (!parsed || !parsed->is_object()) continue;
    auto& backed_up = parsed->as_object();
    const auto* session_key = string_member(backed_up, "session_key");
    const auto* claimed = object_member(backed_up, "sender_claimed_keys");
    if (text_of_member(backed_up, "algorithm") != kMegolmAlgorithm || !session_key) continue;
    auto session = InboundGroupSession::import(*session_key);
    base::secure_zero(backed_up["session_key"].as_string().data(), session_key->size());
    if (!session || session->id() != session_id) continue;
    const auto key = inbound_key(room_id, session_id);
    if (auto held = state.inbound.find(key);
        held != state.inbound.end() && held->second.session.first_known_index() <= session->first_known_index()) {
      continue;
    }
    InboundEntry inbound{std::string(room_id), std::string(session_id), text_of_member(backed_up, "sender_key"),
                         "", claimed ? text_of_member(*claimed, "ed25519") : std::string(), true,
                         std::move(*session)};
    // A held key from the sender's own Olm channel keeps its known sender.
    if (auto held = state.inbound.find(key); held != state.inbound.end() && !held->second.imported) {
      inbound.sender_user = held->second.sender_user;
      inbound.sender_key = held->second.sender_key;
      inbound.claimed_ed25519 = held->second.claimed_ed25519;
    }
    auto saved = save_inbound(state, inbound);
    if (!saved) return saved.failure();
    state.inbound.insert_or_assign(key, std::move(inbound));
    ++imported;
  }
  return imported;
}

}  // namespace tovan::matrix::crypto
