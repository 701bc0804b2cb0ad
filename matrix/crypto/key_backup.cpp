// The server-side key backup (m.megolm_backup.v1.curve25519-aes-sha2): reading
// it with a backup private key held here, keeping it filled with every room key
// of this device, and the pending recovery set-up that makes a new one.

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json.h"
#include "matrix/crypto/crypto_machine.h"
#include "matrix/crypto/machine_state.h"
#include "matrix/crypto/secret_storage.h"
#include "matrix/crypto/signing.h"

namespace tovan::matrix::crypto {

using namespace detail;

namespace {

constexpr std::string_view kBackupAlgorithm = "m.megolm_backup.v1.curve25519-aes-sha2";
// use_backup_key seals with this purpose and load_backup_key opens with it, so both must keep
// using the same text.
constexpr std::string_view kBackupSealPurpose = "key backup";
constexpr std::string_view kSetUpSealPurpose = "recovery set-up";
// Room keys per upload: small enough for any server's request size limit.
constexpr std::size_t kBackupBatchSize = 100;

// The stored backup record: the sealed private key when held, the public key
// and whether the server stopped taking uploads for the version.
base::Status save_backup_record(MachineState& state, const std::string* sealed) {
  // The record is built anew from `state`, so callers change the version, public key and stopped
  // mark there before they call. A null `sealed` means that the private key already stored is
  // carried over.
  json::object record;
  if (sealed) {
    record["sealed"] = *sealed;
  } else if (auto stored = state.store.load(kBackupKind, ""); stored && stored->has_value()) {
    // The private key stays as it was sealed.
    if (auto old = base::parse_json(**stored); old && old->is_object()) {
      if (const auto* kept = string_member(old->as_object(), "sealed")) record["sealed"] = *kept;
    }
  }
  record["version"] = state.backup_version;
  record["public_key"] = state.backup_public_key;
  record["stopped"] = state.backup_stopped;
  return state.store.save(kBackupKind, "", base::write_compact(record));
}

// The key recorded as trusted comes first, then the public half of a master key held here. Empty
// means neither exists, and backup_version_seen then takes up no new version.
std::string trusted_master(const MachineState& state) {
  if (!state.trusted_master_key.empty()) return state.trusted_master_key;
  return state.master_key ? state.master_key->public_key() : std::string();
}

}  // namespace

namespace detail {

// Fills the state in two parts: the marks that say which backup version holds each room key, then
// the backup itself. The marks are read even when no backup record exists.
base::Status load_backup_key(MachineState& state) {
  auto marks = state.store.load_all(kBackedUpKind);
  if (!marks) return marks.failure();
  for (auto& mark : *marks) state.backed_up[mark.key] = std::move(mark.value);
  auto records = state.store.load_all(kBackupKind);
  if (!records) return records.failure();
  if (records->empty()) return base::ok();
  auto outer = base::parse_json(records->front().value);
  if (!outer || !outer->is_object()) return base::fail("The stored backup key is unreadable");
  const auto* sealed = string_member(outer->as_object(), "sealed");
  const auto* version = string_member(outer->as_object(), "version");
  // The version is required but the sealed key is not: backup_version_seen writes records without
  // one.
  if (!version) return base::fail("The stored backup key is unreadable");
  state.backup_version = std::string(*version);
  state.backup_public_key = std::string(text_member(outer->as_object(), "public_key"));
  const auto* stopped = outer->as_object().if_contains("stopped");
  // A missing or non-boolean member counts as not stopped.
  state.backup_stopped = stopped && stopped->is_bool() && stopped->as_bool();
  if (!sealed) return base::ok();  // trusted by its signature, no private key here
  auto key = open_secret(state, kBackupSealPurpose, *sealed);
  if (!key) return key.failure();
  auto decryption = PkDecryption::from_private_key(*key);
  // Wiped before the result is checked, so the key's text is gone on the failure path too.
  base::secure_zero(*key);
  if (!decryption) return decryption.failure();
  // With a private key at hand, the public key is derived from it and replaces the stored text.
  state.backup_public_key = decryption->public_key();
  state.backup_key = std::move(*decryption);
  return base::ok();
}

}  // namespace detail

OutgoingRequest CryptoMachine::backup_version_request() {
  // The answer goes to use_backup_key, not to receive_response.
  return OutgoingRequest{new_request_id(), "GET", client_path({"room_keys", "version"}), ""};
}

// Checks the description and the key before it changes anything, so a refused key leaves the
// backup in use as it was. On success uploads are on again, even if they had been stopped.
base::Status CryptoMachine::use_backup_key(std::string_view private_key, const json::value& version_info) {
  auto& state = *state_;
  const auto* info = version_info.if_object();
  if (!info) return base::fail("The key backup description is invalid");
  if (text_member(*info, "algorithm") != kBackupAlgorithm) {
    return base::fail("The key backup uses an unsupported algorithm");
  }
  const auto version = std::string(text_member(*info, "version"));
  const auto* auth_data = object_member(*info, "auth_data");
  if (version.empty() || !auth_data) return base::fail("The key backup description is invalid");
  auto decryption = PkDecryption::from_private_key(private_key);
  if (!decryption) return decryption.failure();
  // Only a key that matches the backup's public key may be used: otherwise
  // the server could make us read keys that someone else encrypted.
  if (text_member(*auth_data, "public_key") != decryption->public_key()) {
    return base::fail("The backup key does not match the key backup");
  }
  const std::string sealed = seal_secret(state, kBackupSealPurpose, private_key);
  // save_backup_record reads these fields from the state, so they change before the save, and the
  // old values are kept to be put back if it fails.
  const auto previous_version = std::exchange(state.backup_version, version);
  const auto previous_public = std::exchange(state.backup_public_key, decryption->public_key());
  const bool previous_stopped = std::exchange(state.backup_stopped, false);
  auto saved = save_backup_record(state, &sealed);
  if (!saved) {
    state.backup_version = previous_version;
    state.backup_public_key = previous_public;
    state.backup_stopped = previous_stopped;
    return saved;
  }
  // The private key is replaced last: after a failed save the old key still stands beside its own
  // version.
  state.backup_key = std::move(*decryption);
  return base::ok();
}

// Tells of a backup that can be read here. A version taken up by its signature alone gives none,
// although backups_enabled() may be true for it.
std::optional<KeyBackupInfo> CryptoMachine::backup() const {
  if (!state_->backup_key) return std::nullopt;
  return KeyBackupInfo{state_->backup_version, state_->backup_key->public_key()};
}

base::Result<OutgoingRequest> CryptoMachine::backup_room_keys_request(std::string_view room_id) {
  if (!state_->backup_key) return base::fail("No key backup key is held on this device");
  OutgoingRequest request{new_request_id(), "GET", client_path({"room_keys", "keys", room_id}), ""};
  // Names the version whose private key is held, so that the answer can be decrypted with it.
  request.query = {{"version", state_->backup_version}};
  return request;
}

// Decrypts each entry, checks it and offers it to the held room keys. Entries that cannot be used
// are skipped, while a store failure ends the import; what was taken before that stays.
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
    auto plaintext = state.backup_key->decrypt(std::string(text_member(*session_data, "ephemeral")),
                                               std::string(text_member(*session_data, "mac")),
                                               std::string(text_member(*session_data, "ciphertext")));
    if (!plaintext) continue;
    auto parsed = base::parse_json(*plaintext);
    base::secure_zero(*plaintext);
    if (!parsed || !parsed->is_object()) continue;
    auto& backed_up = parsed->as_object();
    const auto* session_key = string_member(backed_up, "session_key");
    const auto* claimed = object_member(backed_up, "sender_claimed_keys");
    // The algorithm is checked inside the decrypted text, and an entry without a session key has
    // nothing to import.
    if (text_member(backed_up, "algorithm") != kMegolmAlgorithm || !session_key) continue;
    auto session = InboundGroupSession::import(*session_key);
    // Through if_contains, not operator[]: that may rehash and move the members read above.
    base::secure_zero(backed_up.if_contains("session_key")->as_string().data(), session_key->size());
    // The session's ID comes from the key itself and must equal the name the server filed it
    // under. Otherwise one session's key could be stored as another's.
    if (!session || session->id() != session_id) continue;
    auto taken = take_imported_session(
        state, InboundEntry{std::string(room_id), std::string(session_id),
                            std::string(text_member(backed_up, "sender_key")), "",
                            claimed ? std::string(text_member(*claimed, "ed25519")) : std::string(), true,
                            std::move(*session)});
    if (!taken) return taken.failure();
    // False means that the held key was no worse. It gets no mark here, so a held key that the
    // backup lacks or has in a poorer form still goes up.
    if (!*taken) continue;
    // It came from this backup: it need not go up again.
    const auto key = inbound_key(room_id, session_id);
    // The store is written before the map, so memory does not claim a mark that a restart would
    // lose.
    if (auto marked = state.store.save(kBackedUpKind, key, state.backup_version); !marked) return marked.failure();
    state.backed_up[key] = state.backup_version;
    ++imported;
  }
  return imported;
}

// ---- uploads ----

bool CryptoMachine::backups_enabled() const {
  // No private key is asked for: encrypting to the backup takes just its public key.
  const auto& state = *state_;
  return !state.backup_version.empty() && !state.backup_public_key.empty() && !state.backup_stopped;
}

base::Status CryptoMachine::backup_version_seen(const json::value* version_info) {
  // The outcomes are: no backup on the server stops uploads; our own version changes nothing;
  // another version stops uploads to ours and is then taken up if it passes the checks below.
  // Failing those checks is no error, and the caller gets ok.
  auto& state = *state_;
  const auto* info = version_info ? version_info->if_object() : nullptr;
  if (!info) {
    // No backup on the server any more.
    if (backups_enabled()) {
      state.backup_stopped = true;
      return save_backup_record(state, nullptr);
    }
    return base::ok();
  }
  const auto version = std::string(text_member(*info, "version"));
  const auto* auth_data = object_member(*info, "auth_data");
  // This also leaves a stopped version stopped. Uploads to the same version start again through
  // use_backup_key.
  if (!state.backup_version.empty() && version == state.backup_version) return base::ok();
  // With "3" in use and "4" on the server, the stop for "3" is saved first, so it holds even when
  // "4" is not taken up.
  if (!state.backup_version.empty() && !state.backup_stopped) {
    // Another client replaced the backup: its key must come through recovery.
    state.backup_stopped = true;
    if (auto saved = save_backup_record(state, nullptr); !saved) return saved;
  }
  // A version that the trusted master key signed may be filled without its
  // private key; anything else could be a server's key to read ours.
  const auto master = trusted_master(state);
  if (master.empty() || !auth_data || text_member(*info, "algorithm") != kBackupAlgorithm) return base::ok();
  const auto public_key = std::string(text_member(*auth_data, "public_key"));
  // The signature must be under the trusted master key's own ID for this user, and the public key
  // must be one that PkEncryption accepts, since each later upload builds its encryption from it.
  if (version.empty() || public_key.empty() ||
      !verify_json_signature(*auth_data, user_id_, "ed25519:" + master, master) ||
      !PkEncryption::for_public_key(public_key)) {
    return base::ok();
  }
  // The held private key belongs to the version being replaced and cannot read what goes into the
  // new one.
  state.backup_key.reset();
  state.backup_version = version;
  state.backup_public_key = public_key;
  state.backup_stopped = false;
  // Written directly instead of through save_backup_record, which would carry the old version's
  // sealed key into this record. load_backup_key would then open that key and put its public key
  // in place of the new one.
  json::object record{{"version", version}, {"public_key", public_key}, {"stopped", false}};
  return state.store.save(kBackupKind, "", base::write_compact(record));
}

// A mark for another version counts as missing. With 120 room keys held, 50 marked "4" and 70
// marked "3", the result is 70 while "4" is in use.
std::size_t CryptoMachine::room_keys_not_backed_up() const {
  const auto& state = *state_;
  std::size_t missing = 0;
  for (const auto& [key, entry] : state.inbound) {
    auto mark = state.backed_up.find(key);
    if (mark == state.backed_up.end() || mark->second != state.backup_version) ++missing;
  }
  return missing;
}

base::Result<std::optional<OutgoingRequest>> CryptoMachine::backup_upload_request() {
  auto& state = *state_;
  if (!backups_enabled()) return std::optional<OutgoingRequest>();
  // One batch at a time: marks are set when the answer is in, so a second request made before that
  // would pack the same room keys again.
  for (const auto& [id, pending] : state.pending) {
    if (pending.kind == PendingRequest::Kind::BackupUpload) return std::optional<OutgoingRequest>();
  }
  auto encryption = PkEncryption::for_public_key(state.backup_public_key);
  if (!encryption) return encryption.failure();
  json::object rooms;
  PendingRequest pending{PendingRequest::Kind::BackupUpload};
  pending.version = state.backup_version;
  for (const auto& [key, entry] : state.inbound) {
    // With 250 room keys to upload, successive calls give 100, 100 and 50, each after the one
    // before it was answered.
    if (pending.sessions.size() >= kBackupBatchSize) break;
    auto mark = state.backed_up.find(key);
    if (mark != state.backed_up.end() && mark->second == state.backup_version) continue;
    // Exported from the earliest index held, so that the backup can read every message that this
    // device can.
    auto exported = entry.session.export_at(entry.session.first_known_index());
    if (!exported) continue;  // nothing that could be read back
    json::object data{{"algorithm", kMegolmAlgorithm},
                      {"forwarding_curve25519_key_chain", json::array()},
                      {"sender_key", entry.sender_key},
                      {"sender_claimed_keys", json::object{{"ed25519", entry.claimed_ed25519}}},
                      {"session_key", *exported}};
    // The JSON object made its own copy of the session key. This wipes the export, and the copy is
    // wiped once the plaintext is written.
    wipe(*exported);
    std::string plaintext = base::write_compact(data);
    auto& copied = data["session_key"].as_string();
    base::secure_zero(copied.data(), copied.size());
    auto message = encryption->encrypt(plaintext);
    wipe(plaintext);
    // These members stay outside the encryption and are readable by the server. Just
    // `session_data` holds the encrypted key.
    json::object item{{"first_message_index", entry.session.first_known_index()},
                      {"forwarded_count", entry.imported ? 1 : 0},
                      {"is_verified", false},
                      {"session_data", json::object{{"ephemeral", message.ephemeral_key},
                                                    {"ciphertext", message.ciphertext},
                                                    {"mac", message.mac}}}};
    // The first room key of a room finds a null value here and turns it into an object with empty
    // sessions. Later ones add to it.
    auto& room = rooms[entry.room_id];
    if (!room.is_object()) room = json::object{{"sessions", json::object()}};
    room.as_object()["sessions"].as_object()[entry.session_id] = std::move(item);
    pending.sessions.push_back(key);
  }
  // Nothing was packed, so no pending entry is left behind to block later calls.
  if (pending.sessions.empty()) return std::optional<OutgoingRequest>();
  OutgoingRequest request{new_request_id(), "PUT", client_path({"room_keys", "keys"}),
                          base::write_compact(json::object{{"rooms", std::move(rooms)}})};
  request.query = {{"version", state.backup_version}};
  // Keeps the packed keys and their version until the answer comes. The entry also holds back the
  // next batch meanwhile.
  state.pending[request.id] = std::move(pending);
  return std::optional<OutgoingRequest>(std::move(request));
}

// Marks with the version the batch was sent to, not the one in use now. If "4" replaced "3" while
// the request was under way, the keys are marked "3" and still count as missing from "4". After a
// failed save the remaining keys stay unmarked and are offered again.
base::Status CryptoMachine::backup_uploaded(const PendingRequest& pending) {
  auto& state = *state_;
  for (const auto& key : pending.sessions) {
    if (auto saved = state.store.save(kBackedUpKind, key, pending.version); !saved) return saved;
    state.backed_up[key] = pending.version;
  }
  return base::ok();
}

void CryptoMachine::backup_upload_refused(std::string_view version, std::string_view errcode) {
  auto& state = *state_;
  // The version is no longer the server's current one: uploads stop until a
  // new backup key comes. Any other failure is tried again later.
  if (errcode != "M_WRONG_ROOM_KEYS_VERSION" && errcode != "M_NOT_FOUND") return;
  // A late refusal for an earlier version must not stop uploads to the one now in use.
  if (version != state.backup_version || state.backup_stopped) return;
  // Set in memory first, so uploads stop for this run whatever becomes of the save.
  state.backup_stopped = true;
  (void)save_backup_record(state, nullptr);
}

// ---- recovery set-up ----

base::Result<CryptoMachine::RecoverySetUp> CryptoMachine::recovery_set_up() {
  // A stored set-up is opened and given back; otherwise new keys are made and stored. Repeated
  // calls therefore give the same keys until the record is dropped, and an interrupted set-up can
  // go on with what it already sent.
  auto& state = *state_;
  auto stored = state.store.load(kRecoverySetUpKind, "");
  if (!stored) return stored.failure();
  if (stored->has_value()) {
    auto outer = base::parse_json(**stored);
    const auto* object = outer ? outer->if_object() : nullptr;
    const auto* sealed = object ? string_member(*object, "sealed") : nullptr;
    if (!sealed) return base::fail("The stored recovery set-up is unreadable");
    auto opened = open_secret(state, kSetUpSealPurpose, *sealed);
    if (!opened) return opened.failure();
    auto inner = base::parse_json(*opened);
    // From here on the keys' text lives on in the parsed JSON, which is wiped separately after
    // decoding.
    base::secure_zero(*opened);
    const auto* keys = inner ? inner->if_object() : nullptr;
    if (!keys) return base::fail("The stored recovery set-up is unreadable");
    // Read in place, so that no copy of the keys' text is left behind.
    const auto* storage_text = string_member(*keys, "storage_key");
    const auto* backup_text = string_member(*keys, "backup_key");
    // A missing member is decoded as empty text and then refused by the length check, so the
    // wiping below runs in that case too.
    auto storage = base::decode_base64_any(storage_text ? std::string_view(*storage_text) : std::string_view());
    auto backup = base::decode_base64_any(backup_text ? std::string_view(*backup_text) : std::string_view());
    for (auto name : {"storage_key", "backup_key"}) {
      if (auto* text = inner->as_object().if_contains(name); text && text->is_string())
        base::secure_zero(text->as_string().data(), text->as_string().size());
    }
    // One key may have decoded well while the other did not, so each is wiped if present before
    // the failure is returned.
    if (!storage || !backup || storage->size() != 32 || backup->size() != 32) {
      if (storage) base::secure_zero(storage->data(), storage->size());
      if (backup) base::secure_zero(backup->data(), backup->size());
      return base::fail("The stored recovery set-up is unreadable");
    }
    // The key ID and version come from the outer record, which is not sealed. The version is empty
    // until recovery_set_up_version stored one.
    RecoverySetUp out{std::string(text_member(*object, "key_id")), base::Secret::from_bytes(*storage),
                      base::Secret::from_bytes(*backup), "", std::string(text_member(*object, "version"))};
    base::secure_zero(storage->data(), storage->size());
    base::secure_zero(backup->data(), backup->size());
    // The public key is not in the record. Deriving it from the private key keeps the two from
    // disagreeing.
    auto decryption = PkDecryption::from_private_key(out.backup_private.reveal_text());
    if (!decryption) return decryption.failure();
    out.backup_public = decryption->public_key();
    return out;
  }
  auto storage = base::random_bytes(32);
  auto backup = base::random_bytes(32);
  // 24 bytes give 32 base64 characters without padding. The filter below drops any '+' and '/', so
  // the ID can come out shorter than 32.
  auto id_bytes = base::random_bytes(24);
  if (!storage || !backup || !id_bytes) return base::fail("No random bytes for the new recovery keys");
  RecoverySetUp out{base::encode_base64_unpadded(*id_bytes), base::Secret::from_bytes(*storage),
                    base::Secret::from_bytes(*backup), "", ""};
  base::secure_zero(*storage);
  base::secure_zero(*backup);
  // Key IDs go into account data types: letters and digits only.
  std::erase_if(out.key_id, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); });
  auto decryption = PkDecryption::from_private_key(out.backup_private.reveal_text());
  if (!decryption) return decryption.failure();
  out.backup_public = decryption->public_key();
  json::object inner{{"storage_key", base::encode_base64_unpadded(out.storage_key.reveal_bytes())},
                     {"backup_key", base::encode_base64_unpadded(out.backup_private.reveal_bytes())}};
  std::string text = base::write_compact(inner);
  // The object still holds both keys after it was written out as text, so its strings are wiped in
  // place.
  for (auto name : {"storage_key", "backup_key"}) {
    auto& value = inner[name].as_string();
    base::secure_zero(value.data(), value.size());
  }
  // Just the two keys are sealed. The version stays outside, so that it can be filled in later
  // without opening the seal.
  json::object record{{"key_id", out.key_id}, {"version", ""}, {"sealed", seal_secret(state, kSetUpSealPurpose, text)}};
  base::secure_zero(text);
  // Saved before the keys are given out: a caller that put them to use without a stored copy could
  // not get them back after a restart.
  if (auto saved = state.store.save(kRecoverySetUpKind, "", base::write_compact(record)); !saved) {
    return saved.failure();
  }
  return out;
}

// Needs a record made by recovery_set_up and fails when there is none.
base::Status CryptoMachine::recovery_set_up_version(std::string_view version) {
  auto& state = *state_;
  auto stored = state.store.load(kRecoverySetUpKind, "");
  if (!stored) return stored.failure();
  if (!stored->has_value()) return base::fail("No recovery set-up is pending");
  auto record = base::parse_json(**stored);
  if (!record || !record->is_object()) return base::fail("The stored recovery set-up is unreadable");
  // Replaces this one member. The key ID and the sealed keys are written back as they were read.
  record->as_object()["version"] = version;
  return state.store.save(kRecoverySetUpKind, "", base::write_compact(*record));
}

base::Status CryptoMachine::drop_recovery_set_up() { return state_->store.remove(kRecoverySetUpKind, ""); }

base::Result<bool> CryptoMachine::has_unfinished_recovery_set_up() const {
  // Looks at presence alone: a record that cannot be opened still counts as an unfinished set-up.
  auto stored = state_->store.load(kRecoverySetUpKind, "");
  if (!stored) return stored.failure();
  return stored->has_value();
}

// Signs the same object twice, each signature under its own key ID. The master key's is the one
// that backup_version_seen looks for, which lets a device that trusts this master key fill the
// backup without its private key.
base::Result<std::string> CryptoMachine::backup_auth_data(std::string_view public_key) {
  auto& state = *state_;
  if (!state.master_key) return base::fail("The account's master key is not on this device");
  json::object auth_data{{"public_key", public_key}};
  const auto& master = *state.master_key;
  auto by_master = sign_json(auth_data, user_id_, "ed25519:" + master.public_key(),
                             [&](std::string_view message) { return master.sign(message); });
  if (!by_master) return by_master.failure();
  // Made with the account's own signing key and filed under the device ID, where the master
  // signature is filed under its public key.
  auto by_device = sign_json(auth_data, user_id_, "ed25519:" + device_id_,
                             [&](std::string_view message) { return state.account.sign(message); });
  if (!by_device) return by_device.failure();
  return base::write_compact(auth_data);
}

base::Result<base::Secret> CryptoMachine::secret_value(std::string_view name) const {
  auto value = held_secret_value(name);
  if (!value) return value.failure();
  return base::Secret::take(*value);
}

// A set-up must be pending, since recovery_set_up makes new keys when none is stored.
base::Status CryptoMachine::finish_recovery_set_up(const json::value& version_info) {
  auto set_up = recovery_set_up();
  if (!set_up) return set_up.failure();
  // The backup key is checked and saved before the record goes. If either fails, the set-up stays
  // stored and this can be called again.
  if (auto used = use_backup_key(set_up->backup_private.reveal_text(), version_info); !used) return used;
  return drop_recovery_set_up();
}

}  // namespace tovan::matrix::crypto
