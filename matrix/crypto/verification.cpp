// Verification of this device against another device of the own account:
// the request/ready exchange over to-device messages, the SAS exchange on
// libolm's key agreement (curve25519-hkdf-sha256, SHA-256 commitment,
// hkdf-hmac-sha256.v2 MACs) and what a finished flow proves: the other
// device, the account's master key and, when the self-signing key is held
// here, a signature of the other device.

#include "matrix/crypto/verification.h"

#include <olm/olm.h>
#include <olm/sas.h>

#include <algorithm>
#include <stdexcept>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json.h"
#include "matrix/crypto/machine_state.h"
#include "matrix/crypto/sas_emoji.h"
#include "matrix/crypto/signing.h"

namespace tovan::matrix::crypto {

using namespace detail;

namespace {

// These identifiers are written into outgoing messages and compared byte for byte with what the
// other device sends, so a changed character here makes the two sides fail to agree. The two MAC
// names also choose the libolm call: a flow whose mac_method equals kMacV2 uses the fixed base64
// variant, and the other name uses the older one.
constexpr std::string_view kKeyAgreement = "curve25519-hkdf-sha256";
constexpr std::string_view kHash = "sha256";
constexpr std::string_view kMacV2 = "hkdf-hmac-sha256.v2";
constexpr std::string_view kMacOld = "hkdf-hmac-sha256";
constexpr std::string_view kRequestType = "m.key.verification.request";
constexpr std::string_view kReadyType = "m.key.verification.ready";
constexpr std::string_view kStartType = "m.key.verification.start";
constexpr std::string_view kAcceptType = "m.key.verification.accept";
constexpr std::string_view kKeyType = "m.key.verification.key";
constexpr std::string_view kMacType = "m.key.verification.mac";
constexpr std::string_view kDoneType = "m.key.verification.done";
constexpr std::string_view kCancelType = "m.key.verification.cancel";
// Finished flows kept for their handles.
constexpr std::size_t kMaxKeptFlows = 32;

// Reads a list from a message or record that may be malformed. A missing member or one that is not
// an array gives an empty list, and items that are not strings are skipped, so callers only have
// to test whether the values they need are there.
std::vector<std::string> strings_in(const json::object& object, std::string_view name) {
  std::vector<std::string> out;
  const auto* value = object.if_contains(name);
  if (!value || !value->is_array()) return out;
  for (const auto& item : value->as_array()) {
    if (item.is_string()) out.emplace_back(item.as_string());
  }
  return out;
}

bool contains(const std::vector<std::string>& items, std::string_view item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

json::array json_strings(const std::vector<std::string>& items) {
  json::array out;
  for (const auto& item : items) out.emplace_back(item);
  return out;
}

// Hashes the accepting device's public key text followed by the canonical JSON of the start
// content. accept_sas sends the result before it reveals the key, and the starting device
// recomputes it when the key arrives. Both sides must therefore feed in the same start content,
// member for member; canonical form removes differences in member order and spacing.
std::string commitment_of(std::string_view public_key, const json::object& start_content) {
  auto canonical = base::canonical_json(start_content);
  std::string material(public_key);
  if (canonical) material += *canonical;
  auto digest = base::sha256(material);
  return base::encode_base64_unpadded(base::ByteView(digest));
}

}  // namespace

// ---- texts and the string itself ----

std::string_view verification_cancel_reason(std::string_view code) {
  if (code == "m.user") return "The user cancelled the verification.";
  if (code == "m.timeout") return "The verification process timed out.";
  if (code == "m.unknown_transaction") return "The device does not know about the given transaction ID.";
  if (code == "m.unknown_method") return "The device does not know how to handle the requested method.";
  if (code == "m.unexpected_message") return "The device received an unexpected message.";
  if (code == "m.key_mismatch") return "The expected key did not match the verified one";
  if (code == "m.user_mismatch") return "The expected user did not match the verified user";
  if (code == "m.invalid_message") return "The received message was invalid.";
  if (code == "m.accepted") return "A m.key.verification.request was accepted by a different device.";
  if (code == "m.mismatched_commitment") return "The hash commitment did not match.";
  if (code == "m.mismatched_sas") return "The SAS did not match.";
  // Cancel codes can come straight from the other device's message, so an unlisted or empty code
  // is a normal case and still gets a text.
  return "Unknown cancel reason";
}

// Gives seven emoji from six bytes, or none when there are fewer. Each six-bit group is a number
// from 0 to 63 and is used directly as an index, so kSasEmojiTable needs 64 entries in the same
// order on both devices.
std::vector<SasEmoji> sas_emoji_from_bytes(std::string_view bytes) {
  std::vector<SasEmoji> out;
  if (bytes.size() < 6) return out;
  std::uint64_t bits = 0;
  // The cast to an unsigned byte matters: a plain char may be signed, and a value of 0x80 or more
  // would then extend its sign over the bits already gathered.
  for (std::size_t i = 0; i < 6; ++i) bits = (bits << 8) | static_cast<std::uint8_t>(bytes[i]);
  // The first 42 of the 48 bits, six at a time.
  for (int i = 0; i < 7; ++i) {
    // The first group sits at bits 47 to 42, hence the shift by 42 that shrinks by six each round;
    // the last shift is 6, which leaves the lowest six bits unused. For the bytes 04 20 C4 00 00
    // 00 the indexes are 1, 2, 3, 4, 0, 0, 0.
    const auto index = static_cast<std::size_t>((bits >> (42 - 6 * i)) & 0x3F);
    out.push_back({std::string(kSasEmojiTable[index].symbol), std::string(kSasEmojiTable[index].description)});
  }
  return out;
}

// Cuts the first 39 bits of five bytes into three 13-bit numbers and adds 1000, so each lies
// between 1000 and 9191 and has four digits. The bytes 01 02 03 04 05 give 32 + 1000 = 1032, 2048
// + 12 + 1000 = 3060 and 512 + 2 + 1000 = 1514. Fewer than five bytes give three zeros, which a
// real result cannot contain.
std::array<int, 3> sas_decimals_from_bytes(std::string_view bytes) {
  if (bytes.size() < 5) return {};
  auto b = [&](std::size_t i) { return static_cast<int>(static_cast<std::uint8_t>(bytes[i])); };
  return {((b(0) << 5) | (b(1) >> 3)) + 1000, (((b(1) & 0x7) << 10) | (b(2) << 2) | (b(3) >> 6)) + 1000,
          (((b(3) & 0x3F) << 7) | (b(4) >> 1)) + 1000};
}

// ---- libolm key agreement ----

namespace detail {

// libolm builds its object inside memory that the caller provides, so sas_ points into memory_ and
// is not freed on its own. The initializer of sas_ reads memory_, which requires memory_ to be
// declared before it in the class.
SasKeyAgreement::SasKeyAgreement() : memory_(new std::byte[olm_sas_size()]), sas_(olm_sas(memory_.get())) {}

// The constructor only prepares the memory; the key pair comes into being here, from fresh random
// bytes. Each call gives a new pair, so a flow that starts over never continues with an earlier
// key.
SasKeyAgreement SasKeyAgreement::create() {
  SasKeyAgreement out;
  auto random = random_bytes(olm_create_sas_random_length(out.sas_));
  auto result = olm_create_sas(out.sas_, random.data(), random.size());
  // The random bytes determine the private key, so they are wiped before the result is looked at,
  // on failure as well as on success.
  base::secure_zero(random);
  if (result == olm_error()) throw std::runtime_error("the SAS key agreement could not be created");
  return out;
}

SasKeyAgreement::SasKeyAgreement(SasKeyAgreement&& other) noexcept
    : memory_(std::move(other.memory_)), sas_(other.sas_) {
  // The heap block does not move when its owner changes, so the copied pointer stays valid. The
  // source has to lose it, or its destructor would clear the object that now belongs to the new
  // owner.
  other.sas_ = nullptr;
}

SasKeyAgreement& SasKeyAgreement::operator=(SasKeyAgreement&& other) noexcept {
  if (this != &other) {
    // The old object is cleared before memory_ is replaced, because the replacement frees the
    // block that sas_ points into. The self-assignment test above keeps this from wiping the
    // object that is to be kept.
    if (sas_) olm_clear_sas(sas_);
    memory_ = std::move(other.memory_);
    sas_ = other.sas_;
    other.sas_ = nullptr;
  }
  return *this;
}

SasKeyAgreement::~SasKeyAgreement() {
  // A moved-from object has a null sas_ and nothing to clear. Otherwise the key material is wiped
  // here, before the member destructor releases the memory.
  if (sas_) olm_clear_sas(sas_);
}

// Returns libolm's base64 text, not raw bytes. The same text goes into the key message, the
// commitment and the SAS info string, so all three agree without any conversion.
std::string SasKeyAgreement::public_key() const {
  std::string key(olm_sas_pubkey_length(sas_), '\0');
  olm_sas_get_pubkey(sas_, key.data(), key.size());
  return key;
}

// Has to succeed before generate_bytes or mac is used, since the shared secret that both derive
// from comes from this key and our private one.
base::Status SasKeyAgreement::set_their_key(std::string_view key) {
  std::string copy(key);  // libolm overwrites its input
  if (olm_sas_set_their_key(sas_, copy.data(), copy.size()) == olm_error()) {
    return base::fail("The other device's verification key is malformed");
  }
  return base::ok();
}

// Both devices get equal bytes only when they hold the same shared secret and pass the same info,
// character for character. That is why take_sas_bytes orders the parts by role and not by which
// side it runs on.
base::Result<std::string> SasKeyAgreement::generate_bytes(std::string_view info, std::size_t count) {
  std::string out(count, '\0');
  if (olm_sas_generate_bytes(sas_, info.data(), info.size(), out.data(), out.size()) == olm_error()) {
    return base::fail(olm_sas_last_error(sas_));
  }
  return out;
}

// Computes a MAC over input with a key derived from the shared secret and info. The two libolm
// calls encode the result differently, so both devices must use the one that belongs to the agreed
// method; with the wrong one the texts differ even for equal keys.
base::Result<std::string> SasKeyAgreement::mac(std::string_view input, std::string_view info, bool fixed_base64) {
  std::string out(olm_sas_mac_length(sas_), '\0');
  auto length = fixed_base64
                    ? olm_sas_calculate_mac_fixed_base64(sas_, input.data(), input.size(), info.data(), info.size(),
                                                         out.data(), out.size())
                    : olm_sas_calculate_mac(sas_, input.data(), input.size(), info.data(), info.size(), out.data(),
                                            out.size());
  if (length == olm_error()) return base::fail(olm_sas_last_error(sas_));
  return out;
}

// Restores what save_own_trust wrote. No stored record is the normal state before anything was
// verified and counts as success, while a record that does not parse to an object is an error, so
// that lost trust is not taken for trust never given.
base::Status load_own_trust(MachineState& state) {
  auto stored = state.store.load(kOwnTrustKind, "");
  if (!stored) return stored.failure();
  if (!stored->has_value()) return base::ok();
  auto record = base::parse_json(**stored);
  if (!record || !record->is_object()) return base::fail("The stored device trust is unreadable");
  state.trusted_master_key = std::string(text_member(record->as_object(), "master"));
  // Each entry is the device ID, a space and its ed25519 key, as finish_verification builds it.
  // The trust thus belongs to a key and not just to an ID that could return with another key.
  for (const auto& device : strings_in(record->as_object(), "devices")) state.verified_devices.insert(device);
  return base::ok();
}

// Writes the whole record from memory each time, master key and devices together, so
// load_own_trust must have run before the first save or the earlier entries are replaced.
base::Status save_own_trust(MachineState& state) {
  json::object record;
  record["master"] = state.trusted_master_key;
  json::array devices;
  for (const auto& device : state.verified_devices) devices.emplace_back(device);
  record["devices"] = std::move(devices);
  return state.store.save(kOwnTrustKind, "", base::write_compact(record));
}

}  // namespace detail

// ---- plain to-device ----

OutgoingRequest CryptoMachine::to_device_request(std::string_view event_type, const json::object& messages) {
  // One ID serves as the transaction ID in the request path and as the key of the pending entry,
  // which lets the response be matched to this request later.
  auto id = new_request_id();
  OutgoingRequest request{id, "PUT", client_path({"sendToDevice", event_type, id}),
                          base::write_compact(json::object{{"messages", messages}})};
  state_->pending[id] = PendingRequest{PendingRequest::Kind::ToDevice};
  return request;
}

// ---- identity and own device ----

bool CryptoMachine::master_trusted_here(std::string_view published_master) const {
  const auto& state = *state_;
  // The empty key has to be refused first: trusted_master_key is empty too while nothing is
  // trusted, and the last comparison would then report trust.
  if (published_master.empty()) return false;
  // There are two grounds for trust: this device holds the master key itself, or a finished
  // verification recorded its public half. Both compare with the key published now, so a replaced
  // master key is not trusted through the old one.
  if (state.master_key && state.master_key->public_key() == published_master) return true;
  return state.trusted_master_key == published_master;
}

// Reports the account's keys from the device list data held in memory. Without a user entry or a
// master key there is no identity to report; the other two keys may be empty in the result.
std::optional<OwnIdentity> CryptoMachine::own_identity() const {
  auto own = state_->users.find(user_id_);
  if (own == state_->users.end() || own->second.master_key.empty()) return std::nullopt;
  OwnIdentity identity;
  identity.master_key = own->second.master_key;
  identity.self_signing_key = own->second.self_signing_key;
  identity.user_signing_key = own->second.user_signing_key;
  identity.trusted = master_trusted_here(identity.master_key);
  return identity;
}

// Looks this device up as the server's list shows it, not as it knows itself, so the result is
// empty until a query has brought the entry in.
std::optional<OwnDeviceRecord> CryptoMachine::own_device_record() const {
  auto own = state_->users.find(user_id_);
  if (own == state_->users.end()) return std::nullopt;
  auto device = own->second.devices.find(device_id_);
  if (device == own->second.devices.end()) return std::nullopt;
  OwnDeviceRecord record;
  record.device = device->second;
  record.owner_known = !own->second.master_key.empty();
  // The signature alone proves nothing when the identity behind it could be
  // one the server made up: the identity must be trusted here too.
  record.cross_signed_by_owner =
      record.owner_known && device->second.cross_signed && master_trusted_here(own->second.master_key);
  return record;
}

// Signs this device's own keys with the self-signing key held here, which needs no exchange with
// another device. The signed JSON is uploaded under user and device ID; whether the server took it
// is settled in verification_signature_uploaded.
base::Result<OutgoingRequest> CryptoMachine::verify_own_device_request() {
  auto& state = *state_;
  if (!state.self_signing_key) return base::fail("This device does not hold the account's self-signing key");
  auto device_keys = base::parse_json(signed_device_keys_json());
  if (!device_keys) return device_keys.failure();
  auto& keys = device_keys->as_object();
  const auto& ssk = *state.self_signing_key;
  auto signed_ok = sign_json(keys, user_id_, "ed25519:" + ssk.public_key(),
                             [&](std::string_view message) { return ssk.sign(message); });
  if (!signed_ok) return signed_ok.failure();
  OutgoingRequest request{new_request_id(), "POST", client_path({"keys", "signatures", "upload"}),
                          base::write_compact(json::object{{user_id_, json::object{{device_id_, std::move(keys)}}}})};
  PendingRequest pending{PendingRequest::Kind::VerificationSignature};
  // Names the signed device as a user and device pair, the form in which
  // verification_signature_uploaded looks up refusals.
  pending.devices = {{user_id_, device_id_}};
  state.pending[request.id] = std::move(pending);
  return request;
}

// A response that succeeds as a whole can still refuse single signatures, listed in it by user and
// then by device. The own device list is marked outdated in either case, and only afterwards is a
// refusal returned as an error. When several devices are refused, the text names the last one.
base::Status CryptoMachine::verification_signature_uploaded(
    const std::vector<std::pair<std::string, std::string>>& devices, const json::object& response) {
  auto& state = *state_;
  std::string refused;
  if (const auto* failures = object_member(response, "failures")) {
    for (const auto& [user_id, device_id] : devices) {
      const auto* by_user = object_member(*failures, user_id);
      const auto* failure = by_user ? object_member(*by_user, device_id) : nullptr;
      if (!failure) continue;
      auto error = std::string(text_member(*failure, "error"));
      refused = "The server refused the signature of device " + device_id +
                (error.empty() ? std::string(".") : ": " + error);
    }
  }
  // Our view of the signatures comes from the next query.
  auto& own = state.users[user_id_];
  own.outdated = true;
  ++own.generation;
  auto saved = save_user(state, user_id_);
  if (!saved) return saved;
  if (!refused.empty()) return base::fail(refused);
  return base::ok();
}

// ---- flows ----

std::optional<OutgoingRequest> CryptoMachine::flow_message(VerificationFlow& flow, std::string_view type,
                                                           json::object content) {
  // Set here so that each message of a flow carries its ID. start_sas also puts it into its
  // content beforehand, because the copy it keeps for the commitment must match what is sent.
  content["transaction_id"] = flow.flow_id;
  std::vector<std::string> targets;
  // Until a device has answered with ready, the message goes to all devices that were asked, which
  // is how the request itself and an early cancel reach them. From then on only the answering
  // device is addressed.
  if (!flow.other_device.empty()) {
    targets.push_back(flow.other_device);
  } else {
    targets = flow.asked_devices;
  }
  if (targets.empty()) return std::nullopt;
  json::object by_device;
  for (const auto& device : targets) by_device[device] = content;
  return to_device_request(type, json::object{{user_id_, std::move(by_device)}});
}

std::optional<OutgoingRequest> CryptoMachine::cancel_flow(VerificationFlow& flow, std::string_view code) {
  // A flow ends once. A second cancel, or one after done, changes nothing and sends nothing, so
  // callers may call this without checking first and must expect an empty result.
  if (flow.cancelled || flow.done) return std::nullopt;
  flow.cancelled = true;
  flow.cancelled_by_us = true;
  flow.cancel_code = std::string(code);
  // Drops the shared secret with the flow; the cancel message needs none of it. Code that runs
  // after a possible cancel must test flow.cancelled before it uses key_agreement.
  flow.key_agreement.reset();
  return flow_message(flow, kCancelType,
                      json::object{{"code", code}, {"reason", verification_cancel_reason(code)}});
}

// Opens a flow with all other known devices of the account and returns its ID with the request to
// send. The flow is stored before the request goes out, so an answer finds it; it stays in the
// created phase until the first ready names the other device.
base::Result<std::pair<std::string, OutgoingRequest>> CryptoMachine::request_verification(
    const std::vector<std::string>& methods) {
  auto& state = *state_;
  if (methods.empty()) return base::fail("A verification request needs at least one method");
  std::vector<std::string> devices;
  if (auto own = state.users.find(user_id_); own != state.users.end()) {
    for (const auto& [id, device] : own->second.devices) {
      if (id != device_id_) devices.push_back(id);
    }
  }
  if (devices.empty()) return base::fail("No other device of this account is known to verify this one with");
  VerificationFlow flow;
  flow.flow_id = new_request_id();
  flow.created_ms = state.now();
  flow.our_methods = methods;
  flow.asked_devices = devices;
  json::object content{{"from_device", device_id_},
                       {"methods", json_strings(methods)},
                       {"timestamp", state.now()}};
  // asked_devices is set by now and not empty, so flow_message has targets and the result can be
  // dereferenced below. The ID is copied out before the flow is moved into the map.
  auto request = flow_message(flow, kRequestType, std::move(content));
  auto id = flow.flow_id;
  state.verifications.insert_or_assign(id, std::move(flow));
  return std::make_pair(id, std::move(*request));
}

void CryptoMachine::forget_verification(std::string_view flow_id) {
  state_->verifications.erase(std::string(flow_id));
}

// Derives the phase from the flow's flags. The order of the tests is what counts: the flags of
// earlier steps stay set, so a cancelled flow may also have sas_exists, and the end states have to
// be asked for first.
std::optional<VerificationRequestState> CryptoMachine::verification_request_state(std::string_view flow_id) const {
  auto it = state_->verifications.find(std::string(flow_id));
  if (it == state_->verifications.end()) return std::nullopt;
  const auto& flow = it->second;
  VerificationRequestState out;
  out.other_device = flow.other_device;
  out.their_methods = flow.their_methods;
  if (flow.cancelled) {
    out.phase = VerificationRequestPhase::cancelled;
    out.cancel = {flow.cancel_code, std::string(verification_cancel_reason(flow.cancel_code)), flow.cancelled_by_us};
  } else if (flow.done) {
    out.phase = VerificationRequestPhase::done;
  } else if (flow.sas_exists) {
    out.phase = VerificationRequestPhase::transitioned;
  } else if (!flow.other_device.empty()) {
    out.phase = VerificationRequestPhase::ready;
  } else {
    out.phase = VerificationRequestPhase::created;
  }
  return out;
}

// As for the request, later states are tested before earlier ones. There is nothing to report
// until one side has sent a start.
std::optional<SasState> CryptoMachine::sas_state(std::string_view flow_id) const {
  auto it = state_->verifications.find(std::string(flow_id));
  if (it == state_->verifications.end() || !it->second.sas_exists) return std::nullopt;
  const auto& flow = it->second;
  SasState out;
  out.started_by_us = flow.we_started;
  // The bytes are turned into emoji and numbers whatever the phase, so they can still be read
  // after confirming or after the end. The emoji are left out when the two devices agreed on
  // numbers only; the numbers are always part of the agreement.
  if (!flow.sas_bytes.empty()) {
    if (contains(flow.sas_methods, "emoji")) out.emoji = sas_emoji_from_bytes(flow.sas_bytes);
    out.decimals = sas_decimals_from_bytes(flow.sas_bytes);
  }
  if (flow.cancelled) {
    out.phase = SasPhase::cancelled;
    out.cancel = {flow.cancel_code, std::string(verification_cancel_reason(flow.cancel_code)), flow.cancelled_by_us};
  } else if (flow.done) {
    out.phase = SasPhase::done;
  } else if (flow.we_confirmed) {
    out.phase = SasPhase::confirmed;
  } else if (!flow.sas_bytes.empty()) {
    out.phase = SasPhase::keys_exchanged;
    out.can_be_presented = true;
  } else if (flow.accepted) {
    out.phase = SasPhase::accepted;
  } else {
    // Before acceptance the phase tells whose turn it is: created means our start awaits the other
    // device's accept, started means their start awaits accept_sas here.
    out.phase = flow.we_started ? SasPhase::created : SasPhase::started;
  }
  return out;
}

// Sends our start in a flow that a device has answered. An empty result without an error means
// that one side does not list the SAS method, and the flow is left as it was.
base::Result<std::optional<OutgoingRequest>> CryptoMachine::start_sas(std::string_view flow_id) {
  auto it = state_->verifications.find(std::string(flow_id));
  if (it == state_->verifications.end()) return base::fail("The verification is not known");
  auto& flow = it->second;
  if (flow.cancelled || flow.done) return base::fail("The verification is over");
  if (flow.other_device.empty()) return base::fail("The other device has not answered the verification request");
  if (flow.sas_exists) return base::fail("The emoji verification has already started");
  if (!contains(flow.their_methods, kSasMethod) || !contains(flow.our_methods, kSasMethod)) {
    return std::optional<OutgoingRequest>();
  }
  json::object content{{"from_device", device_id_},
                       {"method", kSasMethod},
                       {"key_agreement_protocols", json::array{kKeyAgreement}},
                       {"hashes", json::array{kHash}},
                       {"message_authentication_codes", json::array{kMacV2, kMacOld}},
                       {"short_authentication_string", json::array{"decimal", "emoji"}},
                       {"transaction_id", flow.flow_id}};
  flow.sas_exists = true;
  flow.we_started = true;
  // Kept exactly as sent, transaction ID included, since the commitment check on the other
  // device's key hashes it again. A member added to the message but not to this copy would make
  // that check fail.
  flow.start_content = content;
  flow.key_agreement = SasKeyAgreement::create();
  return flow_message(flow, kStartType, std::move(content));
}

// Takes a step back when its message could not be sent, so that the user can try it again. An
// unsent start returns the flow to ready, and an unsent accept returns it to the other device's
// start, whose content is kept. Once the exchange has moved past these points nothing is undone,
// because the other device has evidently seen the message.
void CryptoMachine::sas_step_not_sent(std::string_view flow_id) {
  auto it = state_->verifications.find(std::string(flow_id));
  if (it == state_->verifications.end()) return;
  auto& flow = it->second;
  if (flow.cancelled || flow.done) return;
  if (flow.we_started && !flow.accepted) {
    flow.sas_exists = false;
    flow.we_started = false;
    flow.start_content.clear();
    flow.key_agreement.reset();
  } else if (!flow.we_started && flow.accepted && flow.their_key.empty()) {
    flow.accepted = false;
    flow.key_agreement.reset();
    flow.mac_method.clear();
    flow.sas_methods.clear();
  }
}

// Puts the flow at the point where accept_sas can be called. This also replaces a start of our own
// that lost against theirs: its key pair is dropped, and accept_sas creates another.
void CryptoMachine::take_their_start(VerificationFlow& flow, const json::object& content) {
  flow.sas_exists = true;
  flow.we_started = false;
  flow.accepted = false;
  // The content is kept whole, with members this device does not know, because the commitment
  // covers all of it.
  flow.start_content = content;
  flow.key_agreement.reset();
}

// Answers the other device's start: picks from its offers, creates our key pair and commits to the
// public key without showing it. The key itself follows only after theirs has arrived.
base::Result<OutgoingRequest> CryptoMachine::accept_sas(std::string_view flow_id) {
  auto it = state_->verifications.find(std::string(flow_id));
  if (it == state_->verifications.end()) return base::fail("The verification is not known");
  auto& flow = it->second;
  if (flow.cancelled || flow.done || !flow.sas_exists || flow.we_started || flow.accepted) {
    return base::fail("The emoji verification cannot be accepted now");
  }
  const auto& start = flow.start_content;
  auto agreements = strings_in(start, "key_agreement_protocols");
  auto hashes = strings_in(start, "hashes");
  auto macs = strings_in(start, "message_authentication_codes");
  auto strings = strings_in(start, "short_authentication_string");
  // The old MAC only when the other device offers nothing better.
  std::string mac = contains(macs, kMacV2) ? std::string(kMacV2) : contains(macs, kMacOld) ? std::string(kMacOld) : "";
  std::vector<std::string> sas_methods;
  // The numbers are required further down and the emoji are optional. Offers other than these two
  // are left out of the answer, so the agreed list holds only what this device can show.
  for (auto method : {"decimal", "emoji"}) {
    if (contains(strings, method)) sas_methods.emplace_back(method);
  }
  if (!contains(agreements, kKeyAgreement) || !contains(hashes, kHash) || mac.empty() ||
      !contains(sas_methods, "decimal")) {
    auto cancel = cancel_flow(flow, "m.unknown_method");
    // The caller receives an error here, which has no room for a request, so the cancel message
    // goes through the queue.
    if (cancel) state_->queued.push_back(std::move(*cancel));
    return base::fail("The other device offers no verification method that this device knows");
  }
  flow.key_agreement = SasKeyAgreement::create();
  flow.mac_method = mac;
  flow.sas_methods = sas_methods;
  flow.accepted = true;
  json::object content{{"method", kSasMethod},
                       {"key_agreement_protocol", kKeyAgreement},
                       {"hash", kHash},
                       {"message_authentication_code", mac},
                       {"short_authentication_string", json_strings(sas_methods)},
                       {"commitment", commitment_of(flow.key_agreement->public_key(), flow.start_content)}};
  return *flow_message(flow, kAcceptType, std::move(content));
}

// Derives the six bytes that both devices display. It needs their_key set and handed to the key
// agreement, since the key is both a part of the secret and a part of the info string.
void CryptoMachine::take_sas_bytes(VerificationFlow& flow) {
  const auto our_key = flow.key_agreement->public_key();
  // The starting device comes first in the info string on both sides. If AAA started and BBB
  // accepted, both write AAA with its key and then BBB with its key, although each of them sees
  // itself as \"our\" side.
  const auto& starter_key = flow.we_started ? our_key : flow.their_key;
  const auto& accepter_key = flow.we_started ? flow.their_key : our_key;
  const auto& starter_device = flow.we_started ? device_id_ : flow.other_device;
  const auto& accepter_device = flow.we_started ? flow.other_device : device_id_;
  std::string info = "MATRIX_KEY_VERIFICATION_SAS|" + user_id_ + "|" + starter_device + "|" + starter_key + "|" +
                     user_id_ + "|" + accepter_device + "|" + accepter_key + "|" + flow.flow_id;
  auto bytes = flow.key_agreement->generate_bytes(info, 6);
  if (!bytes) {
    auto cancel = cancel_flow(flow, "m.invalid_message");
    if (cancel) state_->queued.push_back(std::move(*cancel));
    return;
  }
  flow.sas_bytes = std::move(*bytes);
}

// Vouches for this device's signing key and, if trusted here, for the account's master key. Each
// key gets its own MAC with its ID in the info string, and one more MAC covers the list of IDs. An
// empty result means that libolm failed, and confirm_sas then cancels.
std::optional<OutgoingRequest> CryptoMachine::our_mac(VerificationFlow& flow) {
  const bool v2 = flow.mac_method == kMacV2;
  const std::string base_info =
      "MATRIX_KEY_VERIFICATION_MAC" + user_id_ + device_id_ + user_id_ + flow.other_device + flow.flow_id;
  // The map keeps the IDs sorted, which the list MAC depends on: the receiver sorts the IDs it
  // gets and joins them with commas. In another order the two texts would differ.
  std::map<std::string, std::string> keys;
  keys["ed25519:" + device_id_] = identity_.ed25519;
  if (auto identity = own_identity(); identity && identity->trusted) {
    keys["ed25519:" + identity->master_key] = identity->master_key;
  }
  json::object mac;
  std::string key_ids;
  for (const auto& [id, key] : keys) {
    auto value = flow.key_agreement->mac(key, base_info + id, v2);
    if (!value) return std::nullopt;
    mac[id] = *value;
    if (!key_ids.empty()) key_ids += ",";
    key_ids += id;
  }
  auto keys_mac = flow.key_agreement->mac(key_ids, base_info + "KEY_IDS", v2);
  if (!keys_mac) return std::nullopt;
  return flow_message(flow, kMacType, json::object{{"mac", std::move(mac)}, {"keys", *keys_mac}});
}

// Checks the other device's MACs and records what they prove, without changing any trust yet; that
// is left to finish_verification. Each failure cancels the flow, so the caller looks at
// flow.cancelled afterwards.
void CryptoMachine::check_their_mac(VerificationFlow& flow, const json::object& content) {
  auto fail = [&](std::string_view code) {
    auto cancel = cancel_flow(flow, code);
    if (cancel) state_->queued.push_back(std::move(*cancel));
  };
  const auto* mac = object_member(content, "mac");
  const auto keys_mac = std::string(text_member(content, "keys"));
  if (!mac || keys_mac.empty()) return fail("m.invalid_message");
  const bool v2 = flow.mac_method == kMacV2;
  const std::string base_info =
      "MATRIX_KEY_VERIFICATION_MAC" + user_id_ + flow.other_device + user_id_ + device_id_ + flow.flow_id;
  std::vector<std::string> ids;
  for (const auto& [id, value] : *mac) ids.emplace_back(id);
  // JSON members have no guaranteed order, so the IDs are sorted to rebuild the list that the
  // sender computed its MAC over.
  std::sort(ids.begin(), ids.end());
  std::string key_ids;
  for (const auto& id : ids) key_ids += (key_ids.empty() ? "" : ",") + id;
  auto same = [](const std::string& a, std::string_view b) {
    return a.size() == b.size() && base::constant_time_equal(base::as_bytes(a), base::as_bytes(b));
  };
  auto expected_keys = flow.key_agreement->mac(key_ids, base_info + "KEY_IDS", v2);
  // Checked before the single keys: it shows that the set of IDs is the one the sender meant, with
  // none added or removed on the way.
  if (!expected_keys || !same(*expected_keys, keys_mac)) return fail("m.key_mismatch");

  const auto own = state_->users.find(user_id_);
  const std::string published_master = own == state_->users.end() ? std::string() : own->second.master_key;
  bool device_ok = false;
  std::string master_ok;
  for (const auto& [id, value] : *mac) {
    if (!value.is_string()) return fail("m.invalid_message");
    std::string key;
    if (id == "ed25519:" + flow.other_device) {
      key = flow.other_ed25519;  // as the device list has it, never as the message claims
    } else if (!published_master.empty() && id == "ed25519:" + published_master) {
      key = published_master;
    } else {
      continue;  // a key that this device cannot check proves nothing, and is not taken
    }
    auto expected = flow.key_agreement->mac(key, base_info + std::string(id), v2);
    if (!expected || !same(*expected, value.as_string())) return fail("m.key_mismatch");
    // Tells the two accepted kinds of key apart. The device key and the master key are recorded
    // separately, since either may be vouched for without the other.
    if (key == published_master) {
      master_ok = key;
    } else {
      device_ok = true;
    }
  }
  // The list MAC may be right and still name only keys that were skipped above. That proves
  // nothing about a known key, so at least one must have been checked.
  if (!device_ok && master_ok.empty()) return fail("m.key_mismatch");
  flow.their_mac_verified = true;
  flow.their_device_mac_ok = device_ok;
  flow.their_verified_master = master_ok;
}

// The user has said that the emoji or numbers match. Our MAC goes out now, and if theirs was
// already checked, our done follows in the same list, so the requests must be sent in the order
// returned.
base::Result<std::vector<OutgoingRequest>> CryptoMachine::confirm_sas(std::string_view flow_id) {
  auto it = state_->verifications.find(std::string(flow_id));
  if (it == state_->verifications.end()) return base::fail("The verification is not known");
  auto& flow = it->second;
  if (flow.cancelled || flow.done || flow.sas_bytes.empty() || flow.we_confirmed) {
    return base::fail("The emoji verification cannot be confirmed now");
  }
  // Recorded first: a failed send leaves the flow confirmed here.
  flow.we_confirmed = true;
  std::vector<OutgoingRequest> out;
  auto mac = our_mac(flow);
  if (!mac) {
    // The cancel is returned in place of the MAC and not queued, because this method can hand
    // requests to its caller.
    if (auto cancel = cancel_flow(flow, "m.invalid_message")) out.push_back(std::move(*cancel));
    return out;
  }
  out.push_back(std::move(*mac));
  if (flow.their_mac_verified) {
    if (auto done = finish_verification(flow)) out.push_back(std::move(*done));
  }
  return out;
}

// Both MACs are in: our done, and once theirs arrived too, what the flow proved.
std::optional<OutgoingRequest> CryptoMachine::finish_verification(VerificationFlow& flow) {
  std::optional<OutgoingRequest> done;
  // This runs up to twice for a flow: when both MACs are in place, and again when the other
  // device's done arrives. The flag keeps our done from being sent a second time. If their done
  // came before our confirmation, one call does both parts.
  if (!flow.done_sent) {
    flow.done_sent = true;
    done = flow_message(flow, kDoneType, json::object());
  }
  // Trust is recorded only once both sides have reported done, and only once for a flow. Until
  // then the call does no more than hand back our own done message.
  if (!flow.done_received || flow.done) return done;
  flow.done = true;
  flow.key_agreement.reset();
  auto& state = *state_;
  auto own = state.users.find(user_id_);
  if (own == state.users.end()) return done;
  auto device = own->second.devices.find(flow.other_device);
  bool changed = false;
  // other_ed25519 was noted when the device answered the request. The device may have vanished
  // from the list or changed its key since, and then the proof does not apply to what is listed
  // now.
  if (flow.their_device_mac_ok && device != own->second.devices.end() &&
      device->second.ed25519 == flow.other_ed25519) {
    // insert reports true only for a new entry, so verifying the same device again does not cause
    // another write.
    changed |= state.verified_devices.insert(flow.other_device + " " + flow.other_ed25519).second;
    ask_for_missing_secrets(flow.other_device);
    // A device holding the self-signing key vouches for the other device.
    if (state.self_signing_key && !device->second.cross_signed) {
      auto keys = base::parse_json(device->second.keys_json);
      if (keys && keys->is_object()) {
        auto& object = keys->as_object();
        // Signatures do not cover the unsigned member, and the server may have added to it, so it
        // does not belong in the uploaded object.
        object.erase("unsigned");
        const auto& ssk = *state.self_signing_key;
        auto signed_ok = sign_json(object, user_id_, "ed25519:" + ssk.public_key(),
                                   [&](std::string_view message) { return ssk.sign(message); });
        if (signed_ok) {
          OutgoingRequest request{
              new_request_id(), "POST", client_path({"keys", "signatures", "upload"}),
              base::write_compact(json::object{{user_id_, json::object{{flow.other_device, std::move(object)}}}})};
          PendingRequest pending{PendingRequest::Kind::VerificationSignature};
          pending.devices = {{user_id_, flow.other_device}};
          state.pending[request.id] = std::move(pending);
          // The signature travels through the queue because the return value is taken by the done
          // message.
          state.queued.push_back(std::move(request));
        }
      }
    }
  }
  // The master key is compared again with the published one, as it may have been replaced since
  // the MAC was checked. Once stored, it makes master_trusted_here accept the identity without its
  // private key being here.
  if (!flow.their_verified_master.empty() && flow.their_verified_master == own->second.master_key &&
      state.trusted_master_key != flow.their_verified_master) {
    state.trusted_master_key = flow.their_verified_master;
    changed = true;
  }
  if (changed) (void)save_own_trust(state);
  return done;
}

// An unknown or finished flow is no error: nothing needs to be sent, and the result is empty.
// Callers can therefore cancel without knowing how far the flow got.
base::Result<std::optional<OutgoingRequest>> CryptoMachine::cancel_verification(std::string_view flow_id,
                                                                                std::string_view code) {
  auto it = state_->verifications.find(std::string(flow_id));
  if (it == state_->verifications.end()) return std::optional<OutgoingRequest>();
  return cancel_flow(it->second, code);
}

// Cancels flows that have reached the time limit, counted from the request and not from the last
// message, and then trims the map. The cancelled flows count as finished and may be removed in the
// same call.
void CryptoMachine::expire_verifications() {
  auto& state = *state_;
  for (auto& [id, flow] : state.verifications) {
    if (flow.cancelled || flow.done || state.now() - flow.created_ms < kVerificationTimeoutMs) continue;
    if (auto cancel = cancel_flow(flow, "m.timeout")) state.queued.push_back(std::move(*cancel));
  }
  // Finished flows stay readable through their handles; only the oldest of
  // them go once there are many.
  while (state.verifications.size() > kMaxKeptFlows) {
    auto oldest = state.verifications.end();
    for (auto it = state.verifications.begin(); it != state.verifications.end(); ++it) {
      if (!it->second.cancelled && !it->second.done) continue;
      if (oldest == state.verifications.end() || it->second.created_ms < oldest->second.created_ms) oldest = it;
    }
    if (oldest == state.verifications.end()) break;
    state.verifications.erase(oldest);
  }
}

// Drives a flow forward from what the other device sends. The sender is checked first, then the
// flow, its age and the device, and only then the message type. Replies are queued. A message that
// does not fit the flow's current step cancels it, while one from a device that has no part in it
// is ignored.
void CryptoMachine::receive_verification_event(const ToDeviceEvent& event) {
  auto& state = *state_;
  // Only own devices take part in these flows.
  if (event.sender != user_id_) return;
  auto parsed = base::parse_json(event.content_json);
  if (!parsed || !parsed->is_object()) return;
  const auto& content = parsed->as_object();
  const auto flow_id = std::string(text_member(content, "transaction_id"));
  if (flow_id.empty() || event.type == kRequestType) return;  // this device takes no requests of others
  const auto from_device = std::string(text_member(content, "from_device"));

  auto queue = [&](std::optional<OutgoingRequest> request) {
    if (request) state.queued.push_back(std::move(*request));
  };
  // The own device that sent it, as far as the message shows.
  auto known_sender_device = [&]() -> std::string {
    // An encrypted message is matched by the curve25519 key it came with, which must belong to a
    // listed device. A plain one offers only the from_device it names, and many messages name
    // none, which gives an empty result.
    auto own = state.users.find(user_id_);
    if (own == state.users.end()) return {};
    for (const auto& [id, device] : own->second.devices) {
      if (id == device_id_) continue;
      if (event.encrypted ? device.curve25519 == event.sender_curve25519 : id == from_device) return id;
    }
    return {};
  };

  auto it = state.verifications.find(flow_id);
  if (it == state.verifications.end()) {
    // A cancel for an unknown flow gets no answer, or two devices that both forgot the flow could
    // go on cancelling at each other. A start without a preceding request is ignored as well.
    if (event.type == kStartType || event.type == kCancelType) return;
    // A plain message does not tell which device sent it: then every other
    // own device hears of it.
    std::vector<std::string> devices;
    if (auto device = known_sender_device(); !device.empty()) {
      devices.push_back(device);
    } else if (auto own = state.users.find(user_id_); own != state.users.end()) {
      for (const auto& [id, device_info] : own->second.devices) {
        if (id != device_id_) devices.push_back(id);
      }
    }
    json::object by_device;
    for (const auto& device : devices) {
      by_device[device] = json::object{{"transaction_id", flow_id},
                                       {"code", "m.unknown_transaction"},
                                       {"reason", verification_cancel_reason("m.unknown_transaction")}};
    }
    if (!by_device.empty()) queue(to_device_request(kCancelType, json::object{{user_id_, std::move(by_device)}}));
    return;
  }
  auto& flow = it->second;
  if (flow.cancelled || flow.done) return;
  // Tested here too, so that a late message cannot continue a flow that expire_verifications has
  // not visited yet.
  if (state.now() - flow.created_ms >= kVerificationTimeoutMs) {
    queue(cancel_flow(flow, "m.timeout"));
    return;
  }

  if (event.type == kReadyType) {
    // Only a device that was asked can answer. If the message was encrypted, the key it came with
    // must also belong to the device it names.
    if (!contains(flow.asked_devices, from_device)) return;
    if (event.encrypted && known_sender_device() != from_device) return;
    if (!flow.other_device.empty()) {
      // Another device answered first.
      if (from_device != flow.other_device) {
        // The cancel goes to the late device alone and is built by hand: cancel_flow would end the
        // flow that is running with the first one.
        queue(to_device_request(
            kCancelType, json::object{{user_id_, json::object{{from_device,
                                                               json::object{{"transaction_id", flow_id},
                                                                            {"code", "m.accepted"},
                                                                            {"reason", verification_cancel_reason(
                                                                                           "m.accepted")}}}}}}));
      }
      // A repeated ready from the chosen device also ends here, so it cannot change the keys or
      // methods noted the first time.
      return;
    }
    auto own = state.users.find(user_id_);
    auto device = own->second.devices.find(from_device);
    if (device == own->second.devices.end()) return;
    // Setting other_device moves the flow to ready and directs all further messages to this
    // device. Its keys are noted now from the device list, and the later checks compare against
    // these and not against a newer list.
    flow.other_device = from_device;
    flow.other_curve25519 = device->second.curve25519;
    flow.other_ed25519 = device->second.ed25519;
    flow.their_methods = strings_in(content, "methods");
    // The devices that did not answer learn that another one did.
    json::object by_device;
    for (const auto& asked : flow.asked_devices) {
      if (asked == from_device) continue;
      by_device[asked] = json::object{{"transaction_id", flow_id},
                                      {"code", "m.accepted"},
                                      {"reason", verification_cancel_reason("m.accepted")}};
    }
    if (!by_device.empty()) queue(to_device_request(kCancelType, json::object{{user_id_, std::move(by_device)}}));
    return;
  }

  // Everything after ready comes from the device that answered it.
  if (flow.other_device.empty()) {
    // A requested device that declines before any answered ends the request.
    if (event.type == kCancelType && (from_device.empty() || contains(flow.asked_devices, from_device))) {
      flow.cancelled = true;
      flow.cancel_code = std::string(text_member(content, "code"));
    }
    return;
  }
  // The accept, key, MAC and done messages that this device sends carry no from_device, so its
  // absence is accepted here; if it is present, it must name the chosen device.
  if (!from_device.empty() && from_device != flow.other_device) return;
  if (event.encrypted && event.sender_curve25519 != flow.other_curve25519) return;

  if (event.type == kCancelType) {
    flow.cancelled = true;
    flow.cancelled_by_us = false;
    flow.cancel_code = std::string(text_member(content, "code"));
    flow.key_agreement.reset();
    return;
  }
  if (event.type == kStartType) {
    if (text_member(content, "method") != kSasMethod || !contains(flow.our_methods, kSasMethod)) {
      return queue(cancel_flow(flow, "m.unknown_method"));
    }
    if (!flow.sas_exists) return take_their_start(flow, content);
    if (flow.we_started && !flow.accepted) {
      // Both sides started: the start of the device with the smaller ID counts.
      if (device_id_ < flow.other_device) return;
      return take_their_start(flow, content);
    }
    // Reached when their start was already taken or ours was already accepted. Swapping the start
    // now would no longer match the commitment that was made for it.
    return queue(cancel_flow(flow, "m.unexpected_message"));
  }
  if (!flow.sas_exists) return queue(cancel_flow(flow, "m.unexpected_message"));

  if (event.type == kAcceptType) {
    // Only the starting device waits for an accept, and only for one. A second accept could
    // otherwise replace the commitment after our key was sent.
    if (!flow.we_started || flow.accepted) return queue(cancel_flow(flow, "m.unexpected_message"));
    const auto mac = std::string(text_member(content, "message_authentication_code"));
    auto strings = strings_in(content, "short_authentication_string");
    // The answer has to stay within what start_sas offered, and numbers must be among the display
    // methods.
    if (text_member(content, "key_agreement_protocol") != kKeyAgreement ||
        text_member(content, "hash") != kHash || (mac != kMacV2 && mac != kMacOld) ||
        !contains(strings, "decimal")) {
      return queue(cancel_flow(flow, "m.unknown_method"));
    }
    // Stored before our key goes out below. The other device has fixed its key by now, and the key
    // message is checked against this value.
    flow.commitment = std::string(text_member(content, "commitment"));
    if (flow.commitment.empty()) return queue(cancel_flow(flow, "m.invalid_message"));
    flow.accepted = true;
    flow.mac_method = mac;
    for (const auto& method : strings) {
      if (method == "decimal" || method == "emoji") flow.sas_methods.push_back(method);
    }
    flow.our_key_sent = true;
    return queue(flow_message(flow, kKeyType, json::object{{"key", flow.key_agreement->public_key()}}));
  }
  if (event.type == kKeyType) {
    // The starter gets here after the accept, the accepter after accept_sas, so key_agreement
    // exists on both sides. A second key is refused because the displayed bytes are derived from
    // the first.
    if (!flow.accepted || !flow.their_key.empty()) return queue(cancel_flow(flow, "m.unexpected_message"));
    const auto key = std::string(text_member(content, "key"));
    if (key.empty()) return queue(cancel_flow(flow, "m.invalid_message"));
    // Only the starter holds a commitment to check; the accepter is the side that made it. The
    // check comes before the key is used, so no emoji are shown for a key other than the promised
    // one.
    if (flow.we_started && commitment_of(key, flow.start_content) != flow.commitment) {
      return queue(cancel_flow(flow, "m.mismatched_commitment"));
    }
    if (!flow.key_agreement->set_their_key(key)) return queue(cancel_flow(flow, "m.invalid_message"));
    flow.their_key = key;
    // The starter sent its key along with the handling of the accept. The accepter reveals its own
    // only now, after the starter's key has arrived.
    if (!flow.we_started) {
      flow.our_key_sent = true;
      queue(flow_message(flow, kKeyType, json::object{{"key", flow.key_agreement->public_key()}}));
    }
    return take_sas_bytes(flow);
  }
  if (event.type == kMacType) {
    // The MACs need the shared secret, which is there once sas_bytes is filled. Their MAC may come
    // before our user has confirmed; it is checked at once, and confirm_sas later finds the
    // result.
    if (flow.sas_bytes.empty() || flow.their_mac_verified) return queue(cancel_flow(flow, "m.unexpected_message"));
    check_their_mac(flow, content);
    if (flow.cancelled || !flow.we_confirmed) return;
    return queue(finish_verification(flow));
  }
  if (event.type == kDoneType) {
    // A done is only valid after a MAC that passed. If our user has not confirmed yet, it is just
    // remembered, and confirm_sas completes the flow.
    if (!flow.their_mac_verified) return queue(cancel_flow(flow, "m.unexpected_message"));
    flow.done_received = true;
    if (flow.we_confirmed) queue(finish_verification(flow));
    return;
  }
}

}  // namespace tovan::matrix::crypto
