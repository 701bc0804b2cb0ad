// Cross-signing: the account's master, self-signing and user-signing keys,
// created at the first sign-in of an account without them, and the signature
// of this device by the self-signing key.

#include <stdexcept>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json.h"
#include "matrix/crypto/crypto_machine.h"
#include "matrix/crypto/machine_state.h"
#include "matrix/crypto/signing.h"

namespace tovan::matrix::crypto {

using namespace detail;

namespace {

// Bound into the seal as associated data: a record sealed for one purpose does not open under
// another, and changing this text makes stored records unreadable.
constexpr std::string_view kSealPurpose = "cross-signing keys";

json::object key_object(std::string_view user_id, std::string_view usage, const SigningKey& key) {
  json::object object;
  object["keys"] = json::object{{"ed25519:" + key.public_key(), key.public_key()}};
  object["usage"] = json::array{usage};
  object["user_id"] = user_id;
  return object;
}

// An absent key becomes an empty string, which decode_seed turns back into an absent key, so a
// record with only some of the three keys survives a save and a load.
std::string encode_seed(const std::optional<SigningKey>& key) {
  return key ? base::encode_base64_unpadded(base::as_bytes(key->seed())) : std::string();
}

// Has three outcomes: no key when the member is missing or empty, a failure when text is there but
// does not decode or make a key, otherwise the key. A caller must test the result before the
// optional inside it.
base::Result<std::optional<SigningKey>> decode_seed(const json::object& record, std::string_view name) {
  const auto* value = string_member(record, name);
  if (!value || value->empty()) return std::optional<SigningKey>();
  auto seed = base::decode_base64_any(*value);
  if (!seed) return base::fail("Stored cross-signing keys are unreadable");
  auto key = SigningKey::from_seed(base::to_string(*seed));
  base::secure_zero(*seed);
  if (!key) return key.failure();
  return std::optional<SigningKey>(std::move(*key));
}

}  // namespace

namespace detail {

// Writes all three seeds and the due flag as one record under one fixed key, so callers change the
// state first and then save it whole.
base::Status save_cross_signing(MachineState& state) {
  json::object record;
  record["master"] = encode_seed(state.master_key);
  record["self_signing"] = encode_seed(state.self_signing_key);
  record["user_signing"] = encode_seed(state.user_signing_key);
  auto text = base::write_compact(record);
  json::object sealed;
  sealed["sealed"] = seal_secret(state, kSealPurpose, text);
  sealed["device_signature_due"] = state.device_signature_due;
  // The seeds exist in clear in both the JSON text and the record's strings; both are wiped before
  // the store is touched. Empty strings have nothing to wipe.
  base::secure_zero(text);
  for (auto* name : {"master", "self_signing", "user_signing"}) {
    auto& value = record[name].as_string();
    if (!value.empty()) base::secure_zero(value.data(), value.size());
  }
  return state.store.save(kCrossSigningKind, "", base::write_compact(sealed));
}

}  // namespace detail

namespace detail {

// Returns the nonce and the ciphertext in base64 with a dot between them. The dot is not in the
// base64 alphabet, so open_secret can split at the first one. The AES key is derived from the
// pickle key with a fixed label on each call and wiped after use; failures throw rather than
// return.
std::string seal_secret(const MachineState& state, std::string_view purpose, std::string_view plaintext) {
  auto key = base::hkdf_sha256(state.pickle_key.reveal_bytes(), {}, base::as_bytes("tovan sealed crypto record"), 32);
  if (!key) throw std::runtime_error("key derivation failed");
  // GCM needs a nonce that does not repeat under one key, and each seal uses the same derived key,
  // so 12 fresh random bytes are drawn per call.
  auto nonce = random_bytes(12);
  auto ciphertext = base::aes256_gcm_encrypt(*key, base::as_bytes(nonce), base::as_bytes(plaintext),
                                             base::as_bytes(purpose));
  base::secure_zero(*key);
  if (!ciphertext) throw std::runtime_error("sealing failed");
  return base::encode_base64_unpadded(base::as_bytes(nonce)) + "." + base::encode_base64_unpadded(*ciphertext);
}

// Reverses seal_secret. The purpose must equal the one given when sealing, or the GCM tag check
// fails just as it does for a wrong key or altered bytes. The returned string is clear text that
// the caller has to wipe.
base::Result<std::string> open_secret(const MachineState& state, std::string_view purpose, std::string_view sealed) {
  auto dot = sealed.find('.');
  if (dot == std::string_view::npos) return base::fail("A sealed key record is unreadable");
  auto nonce = base::decode_base64_any(sealed.substr(0, dot));
  auto ciphertext = base::decode_base64_any(sealed.substr(dot + 1));
  if (!nonce || !ciphertext) return base::fail("A sealed key record is unreadable");
  auto key = base::hkdf_sha256(state.pickle_key.reveal_bytes(), {}, base::as_bytes("tovan sealed crypto record"), 32);
  if (!key) return key.failure();
  auto plaintext = base::aes256_gcm_decrypt(*key, *nonce, *ciphertext, base::as_bytes(purpose));
  base::secure_zero(*key);
  if (!plaintext) return base::fail("A sealed key record does not open with this key");
  auto text = base::to_string(*plaintext);
  base::secure_zero(*plaintext);
  return text;
}

base::Status load_cross_signing(MachineState& state) {
  auto records = state.store.load_all(kCrossSigningKind);
  if (!records) return records.failure();
  // An absent record is a normal state, not an error: no keys are held here.
  if (records->empty()) return base::ok();
  auto outer = base::parse_json(records->front().value);
  if (!outer || !outer->is_object()) return base::fail("Stored cross-signing keys are unreadable");
  const auto* due = outer->as_object().if_contains("device_signature_due");
  state.device_signature_due = due && due->is_bool() && due->as_bool();
  const auto* sealed = string_member(outer->as_object(), "sealed");
  if (!sealed) return base::fail("Stored cross-signing keys are unreadable");
  auto text = open_secret(state, kSealPurpose, *sealed);
  if (!text) return text.failure();
  auto record = base::parse_json(*text);
  base::secure_zero(*text);
  if (!record || !record->is_object()) return base::fail("Stored cross-signing keys are unreadable");
  auto master = decode_seed(record->as_object(), "master");
  auto self_signing = decode_seed(record->as_object(), "self_signing");
  auto user_signing = decode_seed(record->as_object(), "user_signing");
  // All three are decoded before one is assigned, so a bad seed leaves none of the stored keys in
  // the state.
  if (!master) return master.failure();
  if (!self_signing) return self_signing.failure();
  if (!user_signing) return user_signing.failure();
  state.master_key = std::move(*master);
  state.self_signing_key = std::move(*self_signing);
  state.user_signing_key = std::move(*user_signing);
  return base::ok();
}

}  // namespace detail

CrossSigningStatus CryptoMachine::cross_signing_status() const {
  const auto& state = *state_;
  CrossSigningStatus status;
  status.has_master = state.master_key.has_value();
  status.has_self_signing = state.self_signing_key.has_value();
  status.has_user_signing = state.user_signing_key.has_value();
  // The flags above tell which private keys this device holds. What follows tells what the last
  // applied key query showed of the account, so the two can differ for a while after an upload.
  if (auto own = state.users.find(user_id_); own != state.users.end()) {
    status.identity_published = !own->second.master_key.empty();
    if (auto device = own->second.devices.find(device_id_); device != own->second.devices.end()) {
      status.device_signed = device->second.cross_signed;
    }
  }
  return status;
}

bool CryptoMachine::needs_cross_signing_bootstrap() const {
  const auto& state = *state_;
  auto own = state.users.find(user_id_);
  // An empty master key means nothing until a query has been applied: without this wait, a second
  // device could replace an identity the account already has.
  if (own == state.users.end() || own->second.outdated || own->second.applied_query == 0) return false;
  return own->second.master_key.empty() && !state.master_key;
}

base::Result<OutgoingRequest> CryptoMachine::bootstrap_cross_signing() {
  auto& state = *state_;
  // A second call would replace the keys in the state while the first upload still carries the old
  // public halves.
  for (const auto& [id, pending] : state.pending) {
    if (pending.kind == PendingRequest::Kind::CrossSigningUpload) {
      return base::fail("Cross-signing keys are already being uploaded");
    }
  }
  state.master_key = SigningKey::generate();
  state.self_signing_key = SigningKey::generate();
  state.user_signing_key = SigningKey::generate();
  // Sealed in the store before the server sees the public halves, so that an
  // identity the server accepts is never one this device lost.
  auto saved = save_cross_signing(state);
  if (!saved) return saved.failure();

  const auto& master = *state.master_key;
  auto sign_with_master = [&](std::string_view message) { return master.sign(message); };
  const std::string master_id = "ed25519:" + master.public_key();
  auto master_object = key_object(user_id_, "master", master);
  auto self_signing_object = key_object(user_id_, "self_signing", *state.self_signing_key);
  auto user_signing_object = key_object(user_id_, "user_signing", *state.user_signing_key);
  // The master key signs the other two, which lets apply_keys_query accept them later by way of
  // the master key. The master object itself goes out without a signature from here.
  auto signed_ssk = sign_json(self_signing_object, user_id_, master_id, sign_with_master);
  auto signed_usk = sign_json(user_signing_object, user_id_, master_id, sign_with_master);
  if (!signed_ssk) return signed_ssk.failure();
  if (!signed_usk) return signed_usk.failure();

  json::object body;
  body["master_key"] = std::move(master_object);
  body["self_signing_key"] = std::move(self_signing_object);
  body["user_signing_key"] = std::move(user_signing_object);
  OutgoingRequest request{new_request_id(), "POST", client_path({"keys", "device_signing", "upload"}),
                          base::write_compact(body)};
  state.pending[request.id] = PendingRequest{PendingRequest::Kind::CrossSigningUpload};
  return request;
}

// The answer to the cross-signing upload: the identity is the account's now.
base::Status CryptoMachine::cross_signing_uploaded() {
  auto& state = *state_;
  state.device_signature_due = true;
  auto saved = save_cross_signing(state);
  if (!saved) return saved;
  // Our own view of the identity comes from the next query, like anyone's.
  auto& own = state.users[user_id_];
  // Raising the generation makes a query already in flight leave the outdated flag set, so a newer
  // one is sent.
  own.outdated = true;
  ++own.generation;
  return save_user(state, user_id_);
}

// Drops the keys and their stored record after a refused upload, so that
// needs_cross_signing_bootstrap can ask for new ones.
void CryptoMachine::cross_signing_failed() {
  auto& state = *state_;
  state.master_key.reset();
  state.self_signing_key.reset();
  state.user_signing_key.reset();
  state.device_signature_due = false;
  (void)state.store.remove(kCrossSigningKind, "");
}

// Returns a request only while a signature is due, both keys are held and no earlier upload is
// pending. outgoing_requests calls it on each round, so these tests are what prevents duplicates.
std::optional<OutgoingRequest> CryptoMachine::device_signature_request() {
  auto& state = *state_;
  if (!state.device_signature_due || !state.self_signing_key || !state.master_key) return std::nullopt;
  for (const auto& [id, pending] : state.pending) {
    if (pending.kind == PendingRequest::Kind::SignatureUpload) return std::nullopt;
  }
  auto device_keys = base::parse_json(signed_device_keys_json());
  if (!device_keys) return std::nullopt;
  auto& keys = device_keys->as_object();
  const auto& ssk = *state.self_signing_key;
  auto signed_device = sign_json(keys, user_id_, "ed25519:" + ssk.public_key(),
                                 [&](std::string_view message) { return ssk.sign(message); });
  if (!signed_device) return std::nullopt;
  // The device vouches for the master key too, so that other devices that
  // trust this one can come to trust the identity.
  auto master = key_object(user_id_, "master", *state.master_key);
  auto signed_master = sign_json(master, user_id_, "ed25519:" + device_id_,
                                 [&](std::string_view message) { return state.account.sign(message); });
  if (!signed_master) return std::nullopt;
  json::object by_key;
  by_key[device_id_] = std::move(keys);
  by_key[state.master_key->public_key()] = std::move(master);
  OutgoingRequest request{new_request_id(), "POST", client_path({"keys", "signatures", "upload"}),
                          base::write_compact(json::object{{user_id_, std::move(by_key)}})};
  state.pending[request.id] = PendingRequest{PendingRequest::Kind::SignatureUpload};
  return request;
}

base::Status CryptoMachine::device_signature_uploaded(const json::object& response) {
  auto& state = *state_;
  // A failure listed for this device leaves the signature due.
  if (const auto* failures = object_member(response, "failures"); failures && !failures->empty()) {
    // One failure entry is enough, whatever it names. Success is reported while the flag stays
    // set, so the next outgoing_requests call builds the upload again.
    return base::ok();
  }
  state.device_signature_due = false;
  auto saved = save_cross_signing(state);
  if (!saved) return saved;
  auto& own = state.users[user_id_];
  own.outdated = true;
  ++own.generation;
  return save_user(state, user_id_);
}

}  // namespace tovan::matrix::crypto
