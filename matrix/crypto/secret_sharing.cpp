// The account's secrets on this device: taking them from secret storage after
// a recovery, asking a device verified in a flow for the missing ones, and
// answering the account's trusted devices that ask for ours.

#include <algorithm>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json.h"
#include "matrix/crypto/crypto_machine.h"
#include "matrix/crypto/machine_state.h"
#include "matrix/crypto/secret_storage.h"

namespace tovan::matrix::crypto {

using namespace detail;

namespace {

constexpr std::string_view kSecretRequestType = "m.secret.request";
constexpr std::string_view kSecretSendType = "m.secret.send";
constexpr std::string_view kBackupSealPurpose = "key backup";  // as load_backup_key opens it

bool is_known_secret(std::string_view name) {
  return std::find(kKnownSecrets.begin(), kKnownSecrets.end(), name) != kKnownSecrets.end();
}

// Hands out the slot itself, not a copy, so that import_secrets can write a new key through it and
// put the old one back. The backup key has no slot here and gives nullptr like an unknown name, so
// a name from outside has to be tested before the result is dereferenced.
std::optional<SigningKey>* held_key(MachineState& state, std::string_view name) {
  if (name == kMasterKeySecret) return &state.master_key;
  if (name == kSelfSigningKeySecret) return &state.self_signing_key;
  if (name == kUserSigningKeySecret) return &state.user_signing_key;
  return nullptr;
}

// The public counterpart of held_key. The result points into the given entry and can be an empty
// string, which check_secret treats like a key that was not found.
const std::string* published_key(const UserEntry& own, std::string_view name) {
  if (name == kMasterKeySecret) return &own.master_key;
  if (name == kSelfSigningKeySecret) return &own.self_signing_key;
  if (name == kUserSigningKeySecret) return &own.user_signing_key;
  return nullptr;
}

// The 32 bytes behind a secret's text; wiped by the caller.
base::Result<std::string> secret_bytes(std::string_view name, std::string_view value) {
  // The length is checked after decoding: 43 characters of unpadded base64 give 32 bytes, while
  // text that decodes to 31 or 33 bytes is refused. The decoded buffer is wiped on both ways out,
  // since the caller can reach just the returned string.
  auto bytes = base::decode_base64_any(value);
  if (!bytes || bytes->size() != 32) {
    if (bytes) base::secure_zero(bytes->data(), bytes->size());
    return base::fail("The secret " + std::string(name) + " is not a key");
  }
  auto text = base::to_string(*bytes);
  base::secure_zero(bytes->data(), bytes->size());
  return text;
}

// The backup private key, checked against a GET room_keys/version answer.
base::Status check_backup_key(std::string_view raw_key, const json::value* version_info) {
  // A null answer, one that is not an object and one without auth_data end in the same failure.
  // Success therefore proves that version_info is not null, which import_secrets relies on when it
  // dereferences the pointer at its end.
  const auto* info = version_info ? version_info->if_object() : nullptr;
  const auto* auth_data = info ? object_member(*info, "auth_data") : nullptr;
  if (!auth_data) return base::fail("The account has no key backup for the recovered backup key");
  auto decryption = PkDecryption::from_private_key(raw_key);
  if (!decryption) return decryption.failure();
  // The public key is computed from the private one and compared with the account's, so a
  // well-formed key that belongs to another backup fails here.
  if (text_member(*auth_data, "public_key") != decryption->public_key()) {
    return base::fail("The secret m.megolm_backup.v1 does not match the account's key backup");
  }
  return base::ok();
}

}  // namespace

// Looks at the keys in memory without reading the store; an unknown name counts as not held. For
// the backup key held_secret_value can still fail after a true here, when the stored record is
// missing or cannot be opened.
bool CryptoMachine::holds_secret(std::string_view name) const {
  const auto& state = *state_;
  if (name == kMasterKeySecret) return state.master_key.has_value();
  if (name == kSelfSigningKeySecret) return state.self_signing_key.has_value();
  if (name == kUserSigningKeySecret) return state.user_signing_key.has_value();
  if (name == kBackupKeySecret) return state.backup_key.has_value();
  return false;
}

// A cross-signing secret must be the private half of the published key.
base::Status CryptoMachine::check_secret(std::string_view name, std::string_view value) const {
  // published_key gives nullptr for the backup key and for unknown names, so those fail here as
  // well. The backup key is tested by check_backup_key instead.
  auto own = state_->users.find(user_id_);
  const auto* published = own != state_->users.end() ? published_key(own->second, name) : nullptr;
  if (!published || published->empty()) {
    return base::fail("The account has no published key for the secret " + std::string(name));
  }
  auto seed = secret_bytes(name, value);
  if (!seed) return seed.failure();
  // The seed is wiped before the result is looked at, so neither failing return below has to do
  // it.
  auto key = SigningKey::from_seed(*seed);
  base::secure_zero(*seed);
  if (!key) return key.failure();
  if (key->public_key() != *published) {
    return base::fail("The secret " + std::string(name) + " does not match the account's published key");
  }
  return base::ok();
}

// Works in two phases: the loop checks the secrets into locals, then the keys go into the state
// and are saved. If a good master key comes with a user-signing key that does not match, the call
// fails with nothing changed. It needs the account's own entry with a published master key, and
// backup_version_info when the backup key is among the secrets.
base::Status CryptoMachine::import_secrets(const std::map<std::string, base::Secret>& secrets,
                                           const json::value* backup_version_info) {
  auto& state = *state_;
  auto own = state.users.find(user_id_);
  if (own == state.users.end() || own->second.master_key.empty()) {
    return base::fail("The account's cross-signing identity is not known yet");
  }
  // Every secret is checked before anything is kept.
  std::map<std::string, SigningKey> keys;
  std::optional<base::Secret> backup_key;
  for (const auto& [name, value] : secrets) {
    if (name == kBackupKeySecret) {
      auto raw = secret_bytes(name, value.reveal_text());
      if (!raw) return raw.failure();
      auto checked = check_backup_key(*raw, backup_version_info);
      // Handed to a Secret before the check's result is looked at, so the failing return takes the
      // same way as the good one.
      backup_key = base::Secret::take(*raw);
      if (!checked) return checked;
      continue;
    }
    // A name without a slot is passed over, not refused, so a map that also holds other secrets
    // still imports.
    if (!held_key(state, name)) continue;
    auto checked = check_secret(name, value.reveal_text());
    if (!checked) return checked;
    auto seed = secret_bytes(name, value.reveal_text());
    if (!seed) return seed.failure();
    auto key = SigningKey::from_seed(*seed);
    base::secure_zero(*seed);
    if (!key) return key.failure();
    keys.emplace(name, std::move(*key));
  }
  if (!keys.empty()) {
    // On a failed save the keys held before stay.
    std::map<std::string, std::optional<SigningKey>> previous;
    // previous gets one entry per replaced key, with an empty optional where none was held. The
    // rollback below therefore also clears a slot that was empty before, and leaves alone the
    // slots this call did not touch.
    for (auto& [name, key] : keys) {
      auto* slot = held_key(state, name);
      previous.emplace(name, std::move(*slot));
      *slot = std::move(key);
    }
    auto saved = save_cross_signing(state);
    if (!saved) {
      for (auto& [name, key] : previous) *held_key(state, name) = std::move(key);
      return saved;
    }
    // The private master key opened with the user's key proves the identity.
    if (state.master_key && state.master_key->public_key() == own->second.master_key &&
        state.trusted_master_key != own->second.master_key) {
      // Reached only when a cross-signing key was imported: a backup key by itself never changes
      // the trust. The condition also saves a second write when this master key is already the
      // trusted one.
      state.trusted_master_key = own->second.master_key;
      auto trusted = save_own_trust(state);
      if (!trusted) return trusted;
    }
  }
  // Comes last, after the cross-signing keys are saved, so a failure here leaves those imported.
  if (backup_key) return use_backup_key(backup_key->reveal_text(), *backup_version_info);
  return base::ok();
}

// Gives the value as m.secret.send carries it: unpadded base64 of a signing key's seed or of the
// raw backup key, the form secret_bytes reads back. The caller has to wipe the result, as
// secret_answers_due does.
base::Result<std::string> CryptoMachine::held_secret_value(std::string_view name) const {
  auto& state = *state_;
  const std::optional<SigningKey>* key = name == kMasterKeySecret         ? &state.master_key
                                         : name == kSelfSigningKeySecret ? &state.self_signing_key
                                         : name == kUserSigningKeySecret ? &state.user_signing_key
                                                                         : nullptr;
  if (key && *key) return base::encode_base64_unpadded(base::as_bytes((*key)->seed()));
  // For the backup key, the member in memory only tells that one is held; the private bytes are
  // loaded from the store and opened on each call.
  if (name != kBackupKeySecret || !state.backup_key) return base::fail("This device does not hold the secret");
  auto stored = state.store.load(kBackupKind, "");
  if (!stored) return stored.failure();
  if (!stored->has_value()) return base::fail("This device does not hold the secret");
  auto record = base::parse_json(**stored);
  const auto* sealed = record && record->is_object() ? string_member(record->as_object(), "sealed") : nullptr;
  if (!sealed) return base::fail("The stored backup key is unreadable");
  auto raw = open_secret(state, kBackupSealPurpose, *sealed);
  if (!raw) return raw.failure();
  auto value = base::encode_base64_unpadded(base::as_bytes(*raw));
  base::secure_zero(*raw);
  return value;
}

// After a flow with an own device ended done: that device is asked for what is missing here.
void CryptoMachine::ask_for_missing_secrets(std::string_view device_id) {
  auto& state = *state_;
  for (auto name : kKnownSecrets) {
    if (holds_secret(name)) continue;
    // One open request per secret name: while an entry for the name exists, no second one is sent.
    // receive_secret_send removes the entry when it takes an answer, so a backup key that later
    // fails its check can be asked for again after another flow.
    bool asked = std::any_of(state.secret_requests.begin(), state.secret_requests.end(),
                             [&](const auto& entry) { return entry.second.name == name; });
    if (asked) continue;
    const auto request_id = new_request_id();
    json::object content{{"action", "request"},
                         {"name", name},
                         {"request_id", request_id},
                         {"requesting_device_id", device_id_}};
    state.queued.push_back(to_device_request(
        kSecretRequestType, json::object{{user_id_, json::object{{device_id, std::move(content)}}}}));
    // Recorded under the id that goes out, together with the asked device, because
    // receive_secret_send takes an answer only when both fit. The name is kept too, as that is
    // where the answer's meaning comes from.
    state.secret_requests[request_id] = MachineState::SecretRequest{std::string(name), {std::string(device_id)}};
  }
}

void CryptoMachine::receive_secret_event(const ToDeviceEvent& event) {
  // Secrets move only between devices of the account.
  if (event.sender != user_id_) return;
  auto parsed = base::parse_json(event.content_json);
  if (!parsed || !parsed->is_object()) return;
  auto& content = parsed->as_object();
  if (event.type == kSecretSendType) {
    receive_secret_send(event, content);
    // Done after the call so that the early returns in receive_secret_send are covered too.
    // content refers into parsed, so this overwrites the text in the parsed document itself.
    if (auto* secret = content.if_contains("secret"); secret && secret->is_string()) {
      base::secure_zero(secret->as_string().data(), secret->as_string().size());
    }
  } else if (event.type == kSecretRequestType) {
    receive_secret_request(content);
  }
}

// An answer must be encrypted, name an open request, come from a device that was asked and carry a
// usable value. Where one of these fails, the function returns with the request still open, so a
// later good answer can be taken.
void CryptoMachine::receive_secret_send(const ToDeviceEvent& event, const json::object& content) {
  auto& state = *state_;
  // A plain send could come from anyone who can reach this device.
  if (!event.encrypted) return;
  auto request = state.secret_requests.find(std::string(text_member(content, "request_id")));
  if (request == state.secret_requests.end()) return;
  auto own = state.users.find(user_id_);
  if (own == state.users.end()) return;
  // Only a device that was asked, by the keys its Olm channel proves.
  std::string answering;
  // Both keys must match those listed for the same device id; one alone is not enough. A device
  // that was asked but has since left the device list cannot answer.
  for (const auto& device_id : request->second.sent_to) {
    auto device = own->second.devices.find(device_id);
    if (device != own->second.devices.end() && device->second.curve25519 == event.sender_curve25519 &&
        device->second.ed25519 == event.sender_ed25519) {
      answering = device_id;
    }
  }
  if (answering.empty()) return;
  const auto* value = string_member(content, "secret");
  if (!value) return;
  // Taken from the request this device made, not from the event, so the sender cannot choose which
  // secret its value is stored as.
  const auto name = request->second.name;

  if (name == kBackupKeySecret) {
    // Kept until the current backup's public key confirms it.
    auto raw = secret_bytes(name, *value);
    if (!raw) return;
    // The server's answer comes back under this id, and backup_checked finds the waiting key by
    // it. The request is moved into the queue last because both maps still need its id.
    OutgoingRequest check = backup_version_request();
    state.pending[check.id] = PendingRequest{PendingRequest::Kind::BackupCheck};
    state.backup_keys_to_check.insert_or_assign(check.id, base::Secret::take(*raw));
    state.queued.push_back(std::move(check));
  } else {
    if (!check_secret(name, *value)) return;
    // import_secrets takes a map, so the single secret is wrapped in one. The null version info is
    // not read, as the backup key went the other way.
    std::map<std::string, base::Secret> one;
    one.emplace(name, base::Secret::from_text(*value));
    if (!import_secrets(one, nullptr)) return;
  }
  // The request is answered: the other devices asked need not answer it.
  std::vector<std::string> rest;
  // With A, B and C asked and B answering, rest holds A and C, and each gets a
  // request_cancellation with the same request id. With one device asked, rest is empty and
  // nothing is sent.
  for (const auto& device_id : request->second.sent_to) {
    if (device_id != answering) rest.push_back(device_id);
  }
  // Copied before the erase, which destroys the entry that request points at; the cancellations
  // still need the id.
  const auto request_id = request->first;
  state.secret_requests.erase(request);
  if (rest.empty()) return;
  json::object by_device;
  for (const auto& device_id : rest) {
    by_device[device_id] = json::object{
        {"action", "request_cancellation"}, {"request_id", request_id}, {"requesting_device_id", device_id_}};
  }
  state.queued.push_back(to_device_request(kSecretRequestType, json::object{{user_id_, std::move(by_device)}}));
}

// The second half of taking a shared backup key, run with the version answer that
// receive_secret_send queued the request for. An id with no waiting key is no error and changes
// nothing.
base::Status CryptoMachine::backup_checked(std::string_view request_id, const json::value& response) {
  auto& state = *state_;
  auto key = state.backup_keys_to_check.find(std::string(request_id));
  if (key == state.backup_keys_to_check.end()) return base::ok();
  // Moved out before the erase destroys the entry. The key is thus tried against one answer and
  // does not stay behind in the map if it fails.
  base::Secret raw = std::move(key->second);
  state.backup_keys_to_check.erase(key);
  // A key that does not fit the current backup is dropped without a word.
  if (!check_backup_key(raw.reveal_text(), &response)) return base::ok();
  return use_backup_key(raw.reveal_text(), response);
}

// Only notes that an answer is owed; secret_answers_due sends it. A request that is refused is
// dropped silently, so the requesting device learns nothing from this side.
void CryptoMachine::receive_secret_request(const json::object& content) {
  auto& state = *state_;
  const auto action = std::string(text_member(content, "action"));
  const auto requesting = std::string(text_member(content, "requesting_device_id"));
  const auto request_id = std::string(text_member(content, "request_id"));
  if (requesting.empty() || request_id.empty() || requesting == device_id_) return;
  if (action == "request_cancellation") {
    // Both the id and the device must match: request ids are chosen by the requesting devices, so
    // two of them could use the same one.
    std::erase_if(state.secret_answers, [&](const auto& answer) {
      return answer.request_id == request_id && answer.device_id == requesting;
    });
    return;
  }
  if (action != "request") return;
  const auto name = std::string(text_member(content, "name"));
  if (!is_known_secret(name) || !holds_secret(name)) return;
  auto own = state.users.find(user_id_);
  if (own == state.users.end()) return;
  auto device = own->second.devices.find(requesting);
  if (device == own->second.devices.end()) return;
  // Only a device this one trusts: cross-signed by the identity trusted here, or verified in a flow.
  const bool trusted = (device->second.cross_signed && master_trusted_here(own->second.master_key)) ||
                       state.verified_devices.count(requesting + " " + device->second.ed25519) > 0;
  // An entry in verified_devices joins the device id and its Ed25519 key with a space. A
  // verification thus counts for that key, and the same id listed with a new key does not inherit
  // it.
  if (!trusted) return;
  // A request delivered twice while its answer waits is noted once. After the answer has left the
  // list, the same request would be noted anew.
  for (const auto& answer : state.secret_answers) {
    if (answer.request_id == request_id && answer.device_id == requesting) return;
  }
  state.secret_answers.push_back({request_id, requesting, name, false});
}

// Answers to trusted devices' requests, over Olm: sessions are claimed first where there are none.
std::vector<OutgoingRequest> CryptoMachine::secret_answers_due() {
  // Each call takes an answer one step further. With an Olm session it is encrypted and leaves the
  // list; without one, the first call adds the device to a key claim and keeps the answer, and
  // later calls keep it while that claim is pending. Once the claim is over, a session means
  // sending and no session means giving up.
  auto& state = *state_;
  std::vector<OutgoingRequest> out;
  std::vector<std::pair<std::string, std::string>> to_claim;
  auto own = state.users.find(user_id_);
  std::vector<MachineState::SecretAnswer> waiting;
  for (auto& answer : state.secret_answers) {
    if (own == state.users.end()) break;
    auto device = own->second.devices.find(answer.device_id);
    // Answers not moved into waiting vanish when the list is replaced at the end. That covers a
    // device gone from the list, a secret no longer held and a failed encryption; none of them is
    // tried again.
    if (device == own->second.devices.end()) continue;
    if (best_session(state, device->second.curve25519)) {
      auto value = held_secret_value(answer.name);
      if (!value) continue;
      json::object content{{"request_id", answer.request_id}, {"secret", *value}};
      // The JSON object has its own copy by now, so this one can go. The copy inside content is
      // needed for the encryption and is wiped right after it.
      base::secure_zero(*value);
      auto sent = encrypt_to_device(kSecretSendType, content, {{user_id_, answer.device_id}});
      auto& secret = content["secret"].as_string();
      base::secure_zero(secret.data(), secret.size());
      if (sent) out.push_back(std::move(*sent));
      continue;
    }
    if (answer.claim_sent) {
      // Still no session after the claim answered: the answer is given up.
      bool claiming = std::any_of(state.pending.begin(), state.pending.end(), [&](const auto& entry) {
        const auto& devices = entry.second.devices;
        return entry.second.kind == PendingRequest::Kind::KeysClaim &&
               std::find(devices.begin(), devices.end(), std::pair{user_id_, answer.device_id}) != devices.end();
      });
      if (claiming) waiting.push_back(std::move(answer));
      continue;
    }
    answer.claim_sent = true;
    // A device that asks for four secrets has four waiting answers but is named once in the claim.
    if (std::find(to_claim.begin(), to_claim.end(), std::pair{user_id_, answer.device_id}) == to_claim.end()) {
      to_claim.emplace_back(user_id_, answer.device_id);
    }
    waiting.push_back(std::move(answer));
  }
  state.secret_answers = std::move(waiting);
  if (!to_claim.empty()) out.push_back(keys_claim_request(to_claim));
  return out;
}

}  // namespace tovan::matrix::crypto
