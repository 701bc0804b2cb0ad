// The device's account, its key uploads, device tracking and Olm to-device
// messages. Room keys and room events are in room_encryption.cpp.

#include "matrix/crypto/crypto_machine.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/json.h"
#include "matrix/crypto/machine_state.h"
#include "matrix/crypto/signing.h"

namespace tovan::matrix::crypto {

using namespace detail;

namespace {

// The algorithm of the one-time and fallback keys handled here, and the prefix of their key IDs,
// as in signed_curve25519:AAAAAQ. Counts and unused types of other algorithms are ignored.
constexpr std::string_view kSignedCurve = "signed_curve25519";
// The previous fallback key is kept this long after a new one was published.
constexpr std::int64_t kOldFallbackLifetimeMs = 60 * 60 * 1000;

using base::parse_object;
using base::string_items;

// Names a message for replay detection by the SHA-256 of its sender key, type and body. The
// newlines keep the fields apart: without them, type 1 with body 2x and type 12 with body x would
// give the same hash.
std::string olm_hash(std::string_view sender_key, std::int64_t type, std::string_view body) {
  std::string material(sender_key);
  material += '\n';
  material += std::to_string(type);
  material += '\n';
  material += body;
  auto digest = base::sha256(material);
  return base::hex_encode(digest);
}

// The Ed25519 key of a cross-signing key object ("keys": {"ed25519:<k>": "<k>"}).
std::optional<std::string> cross_signing_public_key(const json::object& key, std::string_view user_id,
                                                    std::string_view usage) {
  // These tests refuse a key standing in the wrong place: another user's, one with another usage,
  // or an object with several keys, where it would be unclear which one is meant.
  if (text_member(key, "user_id") != user_id) return std::nullopt;
  auto usages = string_items(key.if_contains("usage"));
  if (std::find(usages.begin(), usages.end(), usage) == usages.end()) return std::nullopt;
  const auto* keys = object_member(key, "keys");
  if (!keys || keys->size() != 1) return std::nullopt;
  // The name must repeat the value: ed25519:abc with the value abc passes, ed25519:abc with the
  // value abd does not. Signatures are not checked here; that is left to the caller.
  const auto& [id, value] = *keys->begin();
  if (!value.is_string() || id != "ed25519:" + std::string(value.as_string())) return std::nullopt;
  return std::string(value.as_string());
}

}  // namespace

// ---- shared helpers ----

namespace detail {

// A newline joins the two parts. The same text is the key in memory and of the backed-up marks in
// the store, so with another format the stored marks would no longer match.
std::string inbound_key(std::string_view room_id, std::string_view session_id) {
  return std::string(room_id) + "\n" + std::string(session_id);
}

std::string bundle_key(std::string_view room_id, std::string_view sender) {
  return std::string(room_id) + "\n" + std::string(sender);
}

// Twelve random bytes become 24 hex digits, so an ID has 29 characters with its prefix. It keys
// state.pending and doubles as the transaction ID in encrypt_to_device.
std::string new_request_id() {
  auto bytes = random_bytes(12);
  auto id = base::hex_encode(base::as_bytes(bytes));
  return "tovan" + id;
}

std::vector<std::string> client_path(std::initializer_list<std::string_view> segments) {
  std::vector<std::string> path{"_matrix", "client", "v3"};
  for (auto segment : segments) path.emplace_back(segment);
  return path;
}

bool history_is_shared(std::string_view history_visibility) {
  return history_visibility == "shared" || history_visibility == "world_readable";
}

// The session is stored before it enters memory, so a failed save leaves the memory as it was.
// Then the list for this sender key is trimmed to kMaxOlmSessionsPerDevice, in the store first and
// in memory after it.
base::Status add_olm_session(MachineState& state, OlmSessionEntry entry) {
  auto saved = save_olm_session(state, entry);
  if (!saved) return saved;
  auto& sessions = state.olm_sessions[entry.sender_key];
  sessions.push_back(std::move(entry));
  // load() does not trim, so more than one session may have to go, hence a loop.
  while (sessions.size() > kMaxOlmSessionsPerDevice) {
    // Never the one just added.
    auto oldest = std::min_element(sessions.begin(), sessions.end() - 1, [](const auto& a, const auto& b) {
      return a.last_used_ms < b.last_used_ms;
    });
    auto removed = state.store.remove(kOlmSessionKind, oldest->sender_key + "\n" + oldest->session.id());
    if (!removed) return removed;
    sessions.erase(oldest);
  }
  return base::ok();
}

// Null means that no session exists for the key and one has to be set up first. The pointer goes
// into a vector, so it holds only until a session is added or removed for that key.
OlmSessionEntry* best_session(MachineState& state, std::string_view curve25519) {
  auto it = state.olm_sessions.find(std::string(curve25519));
  if (it == state.olm_sessions.end() || it->second.empty()) return nullptr;
  // The most recently used; among equals the newest, which is the one a
  // recovered peer expects.
  OlmSessionEntry* best = nullptr;
  // The >= lets a later entry win a tie: with the times 5, 9 and 9 the third entry is chosen.
  for (auto& entry : it->second) {
    if (!best || entry.last_used_ms >= best->last_used_ms) best = &entry;
  }
  return best;
}

// Takes a room key received directly. If the held copy starts at index 10, one from index 4
// replaces it, while one from 10 or 12 is dropped with success, as the lower index reads more
// messages. A held copy marked as imported skips both tests and is replaced in either case.
base::Status add_inbound_session(MachineState& state, InboundEntry entry) {
  auto key = inbound_key(entry.room_id, entry.session_id);
  if (auto it = state.inbound.find(key); it != state.inbound.end()) {
    // A session is never taken over by another sender, and a later copy
    // (higher first index) never replaces an earlier one.
    if (it->second.sender_key != entry.sender_key && !it->second.imported) {
      return base::fail("A room key arrived from a different device than the one that created it");
    }
    if (it->second.session.first_known_index() <= entry.session.first_known_index() && !it->second.imported) {
      return base::ok();
    }
  }
  // Store first, then memory: if saving fails, the old copy stays in use.
  auto saved = save_inbound(state, entry);
  if (!saved) return saved;
  state.inbound.insert_or_assign(key, std::move(entry));
  // A new or better copy goes to the backup again.
  if (state.backed_up.erase(key) > 0) return state.store.remove(kBackedUpKind, key);
  return base::ok();
}

// Takes an imported key only if it reaches further back than the held one: with 10 held, an
// offered 4 is taken, while 10 or 12 gives false. False means not needed, not failed.
base::Result<bool> take_imported_session(MachineState& state, InboundEntry entry) {
  const auto key = inbound_key(entry.room_id, entry.session_id);
  if (auto held = state.inbound.find(key); held != state.inbound.end()) {
    if (held->second.session.first_known_index() <= entry.session.first_known_index()) return false;
    if (!held->second.imported) {
      // The held copy came straight from its sender, so what is known of its origin outlives the
      // swap, and the imported record's own claims are discarded.
      entry.sender_user = held->second.sender_user;
      entry.sender_key = held->second.sender_key;
      entry.claimed_ed25519 = held->second.claimed_ed25519;
    }
  }
  entry.imported = true;
  if (auto saved = save_inbound(state, entry); !saved) return saved.failure();
  state.inbound.insert_or_assign(key, std::move(entry));
  return true;
}

// Builds the Olm payload with both ends named inside it, so that a receiver can make the checks
// found in decrypt_to_device: sender, recipient and their Ed25519 keys. Fails without a session,
// and encrypt_to_device then leaves the device out.
base::Result<json::object> olm_encrypt_for(MachineState& state, const CryptoMachine& machine,
                                           const DeviceInfo& device, std::string_view event_type,
                                           const json::object& content) {
  auto* entry = best_session(state, device.curve25519);
  if (!entry) return base::fail("No encrypted channel to the device");
  json::object plaintext;
  plaintext["type"] = event_type;
  plaintext["content"] = content;
  plaintext["sender"] = machine.user_id();
  plaintext["sender_device"] = machine.device_id();
  plaintext["keys"] = json::object{{"ed25519", machine.identity_keys().ed25519}};
  plaintext["recipient"] = device.user_id;
  plaintext["recipient_keys"] = json::object{{"ed25519", device.ed25519}};
  auto own_keys = base::parse_json(machine.signed_device_keys_json());
  if (own_keys) plaintext["sender_device_keys"] = std::move(*own_keys);
  auto text = base::write_compact(plaintext);
  // Encrypting advances the session's ratchet, so from here until save_olm_session below the entry
  // is ahead of its stored form.
  auto message = entry->session.encrypt(text);
  base::secure_zero(text);
  // The content may carry keys (room keys, secrets): its copy is wiped too.
  if (auto* copied = plaintext["content"].if_object()) {
    for (auto& [name, value] : *copied) {
      if (value.is_string()) base::secure_zero(value.as_string().data(), value.as_string().size());
    }
  }
  // Saved before the message is handed out: after a restart from the older state, the session
  // would use the same message key twice.
  auto saved = save_olm_session(state, *entry);
  if (!saved) return saved.failure();
  json::object out;
  out["algorithm"] = kOlmAlgorithm;
  out["sender_key"] = machine.identity_keys().curve25519;
  // The ciphertext is listed under the receiver's Curve25519 key, which is where decrypt_to_device
  // looks for its own.
  out["ciphertext"] = json::object{{device.curve25519, json::object{{"type", message.type}, {"body", message.body}}}};
  return out;
}

}  // namespace detail

// ---- creation and loading ----

SyncChanges sync_changes_from_response(const json::value& response) {
  SyncChanges changes;
  const auto* root = response.if_object();
  if (!root) return changes;
  if (const auto* to_device = object_member(*root, "to_device")) {
    if (const auto* events = to_device->if_contains("events"); events && events->is_array()) {
      // The events are borrowed, not copied: the pointer goes into the response, which must stay
      // alive and unchanged until receive_sync_changes is done with them.
      changes.to_device_events = &events->as_array();
    }
  }
  if (const auto* lists = object_member(*root, "device_lists")) {
    changes.changed_users = string_items(lists->if_contains("changed"));
    changes.left_users = string_items(lists->if_contains("left"));
  }
  // A server may leave the count out when it is zero.
  changes.one_time_key_count = 0;
  if (const auto* counts = object_member(*root, "device_one_time_keys_count")) {
    if (const auto* count = counts->if_contains(kSignedCurve); count && count->is_int64()) {
      changes.one_time_key_count = count->as_int64();
    }
  }
  // Left unset when the member is missing, which differs from an empty list: unset says nothing,
  // while an empty list says that the fallback key has been used, and receive_sync_changes_in then
  // asks for a new one.
  if (const auto* types = root->if_contains("device_unused_fallback_key_types")) {
    changes.unused_fallback_key_types = string_items(types);
  }
  return changes;
}

// The identity keys are read once from the account, which must therefore be complete before the
// state is passed in.
CryptoMachine::CryptoMachine(std::string user_id, std::string device_id, std::unique_ptr<MachineState> state)
    : user_id_(std::move(user_id)), device_id_(std::move(device_id)), state_(std::move(state)) {
  identity_ = state_->account.identity_keys();
}

CryptoMachine::~CryptoMachine() = default;

// Makes the keys of a new device. An existing account record is refused, since overwriting it
// would throw away the identity by which others know this device.
base::Result<std::unique_ptr<CryptoMachine>> CryptoMachine::create(std::string_view user_id,
                                                                   std::string_view device_id, CryptoRecordStore& store,
                                                                   base::SecretView pickle_key,
                                                                   const base::Clock& clock) {
  if (pickle_key.empty()) return base::fail("The encryption store key is missing");
  auto existing = store.load_all(kAccountKind);
  if (!existing) return existing.failure();
  if (!existing->empty()) return base::fail("This device already has encryption keys");
  auto state = std::make_unique<MachineState>(store, pickle_key, clock, Account::create());
  // Made before the first save, so that the stored account already includes it and the first key
  // upload can offer it.
  state->account.generate_fallback_key();
  std::unique_ptr<CryptoMachine> machine(
      new CryptoMachine(std::string(user_id), std::string(device_id), std::move(state)));
  auto saved = save_account(*machine->state_, user_id, device_id);
  if (!saved) return saved.failure();
  // Our own devices are always tracked.
  auto tracked = machine->update_tracked_users({std::string(user_id)});
  if (!tracked) return tracked.failure();
  return machine;
}

// Opens a device made by create. The account is read first because the machine cannot be built
// without it; load() then fetches the rest. An unreadable session, room or user record makes the
// whole call fail, instead of leaving a machine that runs with keys missing.
base::Result<std::unique_ptr<CryptoMachine>> CryptoMachine::open(std::string_view user_id, std::string_view device_id,
                                                                 CryptoRecordStore& store, base::SecretView pickle_key,
                                                                 const base::Clock& clock) {
  if (pickle_key.empty()) return base::fail("The encryption store key is missing");
  auto records = store.load_all(kAccountKind);
  if (!records) return records.failure();
  if (records->empty()) return base::fail("This device has no stored encryption keys");
  auto state = read_account(records->front().value, user_id, device_id, store, pickle_key, clock);
  if (!state) return state.failure();
  std::unique_ptr<CryptoMachine> machine(
      new CryptoMachine(std::string(user_id), std::string(device_id), std::move(*state)));
  auto loaded = machine->load();
  if (!loaded) return loaded.failure();
  return machine;
}

// Expects empty maps: Olm sessions are appended, so a second call would double them.
// reload_sessions builds fresh maps instead.
base::Status CryptoMachine::load() {
  auto& state = *state_;
  const auto key = state.key();
  auto sessions = state.store.load_all(kOlmSessionKind);
  if (!sessions) return sessions.failure();
  for (const auto& stored : *sessions) {
    auto entry = read_olm_session(stored.value, key);
    if (!entry) return entry.failure();
    state.olm_sessions[entry->sender_key].push_back(std::move(*entry));
  }

  auto inbound = state.store.load_all(kInboundKind);
  if (!inbound) return inbound.failure();
  for (const auto& stored : *inbound) {
    auto entry = read_inbound(stored.value, key);
    if (!entry) return entry.failure();
    // The map key is rebuilt from the entry's own fields, so it matches what add_inbound_session
    // looks up.
    auto map_key = inbound_key(entry->room_id, entry->session_id);
    state.inbound.insert_or_assign(map_key, std::move(*entry));
  }

  auto outbound = state.store.load_all(kOutboundKind);
  if (!outbound) return outbound.failure();
  for (const auto& stored : *outbound) {
    auto entry = read_outbound(stored.value, key);
    if (!entry) return entry.failure();
    state.outbound.insert_or_assign(stored.key, std::move(*entry));
  }

  auto rooms = state.store.load_all(kRoomKind);
  if (!rooms) return rooms.failure();
  for (const auto& stored : *rooms) {
    auto info = read_room(stored.value);
    if (!info) return info.failure();
    state.rooms.insert_or_assign(stored.key, std::move(*info));
  }

  auto users = state.store.load_all(kUserKind);
  if (!users) return users.failure();
  for (const auto& stored : *users) {
    auto user = read_user(stored.value);
    if (!user) return user.failure();
    // The entry goes into the map before its devices are read, because read_device looks up the
    // self-signing key in state.users to decide whether a device is cross-signed. The
    // cross-signing keys must thus be set ahead of the device loop.
    state.users.insert_or_assign(stored.key, std::move(user->entry));
    auto& entry = state.users.at(stored.key);
    // The cross-signing keys and devices were checked when they arrived;
    // reading them again repeats the checks.
    if (auto master = parse_object(entry.master_json)) {
      // A stored object that does not pass gives an empty key, which the rest of the code reads as
      // having none.
      entry.master_key = cross_signing_public_key(*master, stored.key, "master").value_or("");
    }
    if (auto ssk = parse_object(entry.self_signing_json)) {
      entry.self_signing_key = cross_signing_public_key(*ssk, stored.key, "self_signing").value_or("");
    }
    if (auto usk = parse_object(entry.user_signing_json)) {
      entry.user_signing_key = cross_signing_public_key(*usk, stored.key, "user_signing").value_or("");
    }
    for (const auto& [device_id, keys_json] : user->device_keys) {
      auto keys = parse_object(keys_json);
      // A device whose stored keys fail to parse or verify is left out and does not stop the load.
      if (!keys) continue;
      if (auto info = read_device(stored.key, device_id, *keys)) entry.devices[device_id] = std::move(*info);
    }
  }

  auto cross_signing = load_cross_signing(state);
  if (!cross_signing) return cross_signing;
  auto backup = load_backup_key(state);
  if (!backup) return backup;
  auto trust = load_own_trust(state);
  if (!trust) return trust;
  auto bundles = load_room_key_bundles(state);
  if (!bundles) return bundles;

  // Replay records (Olm message hashes, Megolm indices) stay in the store and
  // are looked up one at a time.
  return base::ok();
}

// Builds and signs the object anew on each call. outgoing_requests uploads it, olm_encrypt_for
// embeds it in payloads, and device_signature_request has it signed by the self-signing key.
std::string CryptoMachine::signed_device_keys_json() const {
  json::object keys;
  keys["algorithms"] = json::array{kOlmAlgorithm, kMegolmAlgorithm};
  keys["device_id"] = device_id_;
  keys["keys"] = json::object{{"curve25519:" + device_id_, identity_.curve25519},
                              {"ed25519:" + device_id_, identity_.ed25519}};
  keys["user_id"] = user_id_;
  auto signed_ok = sign_json(keys, user_id_, "ed25519:" + device_id_,
                             [this](std::string_view message) { return state_->account.sign(message); });
  (void)signed_ok;  // our own object holds only strings: canonical JSON cannot fail
  return base::write_compact(keys);
}

// ---- devices ----

std::optional<DeviceInfo> CryptoMachine::read_device(std::string_view user_id, std::string_view device_id,
                                                     const json::object& keys) const {
  // The names inside the object must match the place where it was listed, or one device's validly
  // signed keys could be presented as another's.
  if (text_member(keys, "user_id") != user_id || text_member(keys, "device_id") != device_id) {
    return std::nullopt;
  }
  const auto* key_map = object_member(keys, "keys");
  if (!key_map) return std::nullopt;
  DeviceInfo device;
  device.user_id = user_id;
  device.device_id = device_id;
  device.curve25519 = std::string(text_member(*key_map, "curve25519:" + std::string(device_id)));
  device.ed25519 = std::string(text_member(*key_map, "ed25519:" + std::string(device_id)));
  if (device.curve25519.empty() || device.ed25519.empty()) return std::nullopt;
  // The device signs its own keys, which ties the Curve25519 key and the names to the Ed25519 key.
  // Without a valid signature of its own the device is treated as absent.
  if (!verify_json_signature(keys, user_id, "ed25519:" + std::string(device_id), device.ed25519)) {
    return std::nullopt;
  }
  device.algorithms = string_items(keys.if_contains("algorithms"));
  // The cross-signing state is settled here against the self-signing key known at this moment. A
  // key that arrives later changes nothing until the device is read again.
  if (auto user = state_->users.find(std::string(user_id));
      user != state_->users.end() && !user->second.self_signing_key.empty()) {
    device.cross_signed = verify_json_signature(keys, user_id, "ed25519:" + user->second.self_signing_key,
                                                user->second.self_signing_key);
  }
  device.keys_json = base::write_compact(keys);
  return device;
}

// Returns copies, so the list stays valid when a later query replaces the device map. An unknown
// user gives an empty list.
std::vector<DeviceInfo> CryptoMachine::devices(std::string_view user_id) const {
  std::vector<DeviceInfo> out;
  if (auto it = state_->users.find(std::string(user_id)); it != state_->users.end()) {
    for (const auto& [id, device] : it->second.devices) out.push_back(device);
  }
  return out;
}

bool CryptoMachine::is_user_tracked(std::string_view user_id) const {
  auto it = state_->users.find(std::string(user_id));
  return it != state_->users.end() && it->second.tracked;
}

// Anything but a tracked user with a current list counts as outdated, so an unknown user gives
// true here and false from is_user_tracked.
bool CryptoMachine::is_user_outdated(std::string_view user_id) const {
  auto it = state_->users.find(std::string(user_id));
  return it == state_->users.end() || !it->second.tracked || it->second.outdated;
}

// Only users not yet tracked are touched, so repeated calls cost no saves. No query is sent here:
// the outdated flag makes outgoing_requests include the user in its next one.
base::Status CryptoMachine::update_tracked_users(const std::vector<std::string>& users) {
  for (const auto& user_id : users) {
    auto& user = state_->users[user_id];
    if (user.tracked) continue;
    user.tracked = true;
    user.outdated = true;
    ++user.generation;
    auto saved = save_user(*state_, user_id);
    if (!saved) return saved;
  }
  return base::ok();
}

// Records what was known at sending time: a sequence number to order the answers, and each user's
// generation to detect changes while the query is under way. The empty array per user asks for all
// of that user's devices.
OutgoingRequest CryptoMachine::keys_query_request(const std::vector<std::string>& users) {
  PendingRequest pending;
  pending.kind = PendingRequest::Kind::KeysQuery;
  pending.sequence = state_->next_sequence++;
  json::object device_keys;
  for (const auto& user : users) {
    device_keys[user] = json::array();
    pending.queried[user] = state_->users[user].generation;
  }
  OutgoingRequest request{new_request_id(), "POST", client_path({"keys", "query"}),
                          base::write_compact(json::object{{"device_keys", std::move(device_keys)},
                                                           {"timeout", 10000}})};
  state_->pending[request.id] = std::move(pending);
  return request;
}

base::Status CryptoMachine::apply_keys_query(std::uint64_t sequence, const std::map<std::string, std::uint64_t>& queried,
                                             const json::object& response) {
  const auto* all_devices = object_member(response, "device_keys");
  const auto* masters = object_member(response, "master_keys");
  const auto* self_signings = object_member(response, "self_signing_keys");
  const auto* user_signings = object_member(response, "user_signing_keys");
  // The answer is judged user by user: if query 7 has been applied for one user, a late answer to
  // query 5 skips that user but can still count for another.
  for (const auto& [user_id, generation] : queried) {
    auto& user = state_->users[user_id];
    // An answer older than one already applied would undo newer knowledge.
    if (sequence < user.applied_query) continue;
    // Set even when the answer does not list the user, because needs_cross_signing_bootstrap takes
    // a value other than zero as the sign that the server has been asked.
    user.applied_query = sequence;

    // Cross-signing keys first: device checks depend on the self-signing key.
    if (masters) {
      if (const auto* master = object_member(*masters, user_id)) {
        if (auto key = cross_signing_public_key(*master, user_id, "master")) {
          user.master_key = *key;
          user.master_json = base::write_compact(*master);
        }
      }
    }
    // Captures the user by reference and runs after the master key above was updated, so the other
    // keys are checked against the newest master key. With an empty master key the check fails and
    // they are not taken.
    auto signed_by_master = [&](const json::object& key) {
      return !user.master_key.empty() &&
             verify_json_signature(key, user_id, "ed25519:" + user.master_key, user.master_key);
    };
    if (self_signings) {
      if (const auto* ssk = object_member(*self_signings, user_id)) {
        auto key = cross_signing_public_key(*ssk, user_id, "self_signing");
        if (key && signed_by_master(*ssk)) {
          user.self_signing_key = *key;
          user.self_signing_json = base::write_compact(*ssk);
        }
      }
    }
    // User-signing keys of other users are ignored, even if an answer carries them.
    if (user_signings && user_id == user_id_) {
      if (const auto* usk = object_member(*user_signings, user_id)) {
        auto key = cross_signing_public_key(*usk, user_id, "user_signing");
        if (key && signed_by_master(*usk)) {
          user.user_signing_key = *key;
          user.user_signing_json = base::write_compact(*usk);
        }
      }
    }

    const auto* listed = all_devices ? object_member(*all_devices, user_id) : nullptr;
    // A listed user gets a new device map, so devices missing from the answer vanish. A user who
    // is not listed keeps the old map.
    if (listed) {
      std::map<std::string, DeviceInfo> devices;
      for (const auto& [device_id, keys] : *listed) {
        if (!keys.is_object()) continue;
        auto device = read_device(user_id, device_id, keys.as_object());
        if (!device) continue;
        if (user_id == user_id_ && device_id == device_id_ &&
            (device->curve25519 != identity_.curve25519 || device->ed25519 != identity_.ed25519)) {
          continue;  // someone else's keys under our own device ID
        }
        // A known device never changes its keys; a change is refused.
        if (auto old = user.devices.find(std::string(device_id));
            old != user.devices.end() && old->second.ed25519 != device->ed25519) {
          // The old entry is carried over instead of being left out, so a different Ed25519 key
          // neither takes effect nor removes the device.
          devices.emplace(old->first, old->second);
          continue;
        }
        devices.emplace(std::string(device_id), std::move(*device));
      }
      user.devices = std::move(devices);
    }
    // A query sent at generation 3 clears the flag only if the generation is still 3. If a change
    // notice has raised it to 4 meanwhile, the devices are taken but the flag stays, and another
    // query follows.
    if (user.generation == generation) user.outdated = false;
    auto saved = save_user(*state_, user_id);
    if (!saved) return saved;
  }
  return base::ok();
}

// ---- key upload ----

base::Result<std::vector<OutgoingRequest>> CryptoMachine::outgoing_requests() {
  // Yields only what is due at this moment. The caller must report each outcome through
  // receive_response or request_failed, since a pending key upload, key query or signature upload
  // holds back the next of its kind.
  auto& state = *state_;
  std::vector<OutgoingRequest> out;

  // While an upload is unanswered, its keys still count as unpublished in the account, and a
  // second upload would offer them again.
  bool upload_in_flight = std::any_of(state.pending.begin(), state.pending.end(), [](const auto& entry) {
    return entry.second.kind == PendingRequest::Kind::KeysUpload;
  });
  if (!upload_in_flight) {
    // Half of the account's capacity is kept available. With a capacity of 100 the target is 50;
    // 30 keys on the server and 5 unpublished ones make 35, so 15 are generated. At 50 or more,
    // none are.
    const auto target = static_cast<std::int64_t>(state.account.max_one_time_keys() / 2);
    auto pending_keys = state.account.unpublished_one_time_keys();
    const auto have = state.server_key_count + static_cast<std::int64_t>(pending_keys.size());
    bool changed = false;
    if (have < target) {
      state.account.generate_one_time_keys(static_cast<std::size_t>(target - have));
      pending_keys = state.account.unpublished_one_time_keys();
      changed = true;
    }
    // A fallback key that was made but not yet published is offered again instead of being
    // replaced, so a failed upload does not use up keys.
    if (state.fallback_needed && !state.account.unpublished_fallback_key()) {
      state.account.generate_fallback_key();
      changed = true;
    }
    if (changed) {
      // Keys are stored before they are offered, so an answer can never name
      // a key that a restart lost.
      auto saved = save_account(state, user_id_, device_id_);
      if (!saved) return saved.failure();
    }
    auto fallback = state.account.unpublished_fallback_key();
    // Unpublished keys left from a failed upload come back here, even when nothing was generated
    // in this call.
    if (!state.device_keys_uploaded || !pending_keys.empty() || fallback) {
      json::object body;
      auto signer = [this](std::string_view message) { return state_->account.sign(message); };
      const std::string key_id = "ed25519:" + device_id_;
      if (!state.device_keys_uploaded) {
        auto keys = base::parse_json(signed_device_keys_json());
        body["device_keys"] = std::move(*keys);
      }
      if (!pending_keys.empty()) {
        json::object keys;
        for (const auto& key : pending_keys) {
          // Each one-time key is signed by the device, because the claiming side checks that
          // signature before it uses the key, as apply_keys_claim does.
          json::object item{{"key", key.key}};
          auto signed_ok = sign_json(item, user_id_, key_id, signer);
          if (!signed_ok) return signed_ok.failure();
          keys[std::string(kSignedCurve) + ":" + key.key_id] = std::move(item);
        }
        body["one_time_keys"] = std::move(keys);
      }
      if (fallback) {
        // The fallback flag is put in before signing, so the signature covers it.
        json::object item{{"key", fallback->key}, {"fallback", true}};
        auto signed_ok = sign_json(item, user_id_, key_id, signer);
        if (!signed_ok) return signed_ok.failure();
        body["fallback_keys"] = json::object{{std::string(kSignedCurve) + ":" + fallback->key_id, std::move(item)}};
      }
      OutgoingRequest request{new_request_id(), "POST", client_path({"keys", "upload"}), base::write_compact(body)};
      state.pending[request.id] = PendingRequest{PendingRequest::Kind::KeysUpload};
      out.push_back(std::move(request));
    }
  }

  // Device lists: one query in flight per user; newer change notices wait.
  std::set<std::string> in_flight;
  for (const auto& [id, pending] : state.pending) {
    if (pending.kind != PendingRequest::Kind::KeysQuery) continue;
    for (const auto& [user, generation] : pending.queried) in_flight.insert(user);
  }
  std::vector<std::string> due;
  for (const auto& [user_id, user] : state.users) {
    if (user.tracked && user.outdated && !in_flight.count(user_id)) due.push_back(user_id);
  }
  if (!due.empty()) out.push_back(keys_query_request(due));
  if (auto signature = device_signature_request()) out.push_back(std::move(*signature));

  // New sessions for devices whose messages we could not read.
  std::vector<std::pair<std::string, std::string>> to_claim;
  // An entry is erased once the user's list is current, whether or not a device with that
  // Curve25519 key is found in it. While the list is unknown or outdated, the entry stays for a
  // later call.
  for (auto it = state.wedged.begin(); it != state.wedged.end();) {
    const auto& [user_id, curve] = *it;
    auto user = state.users.find(user_id);
    if (user == state.users.end() || user->second.outdated) {
      ++it;  // wait for the device list
      continue;
    }
    for (const auto& [device_id, device] : user->second.devices) {
      if (device.curve25519 == curve) to_claim.emplace_back(user_id, device_id);
    }
    it = state.wedged.erase(it);
  }
  if (!to_claim.empty()) {
    auto request = keys_claim_request(to_claim);
    // The mark makes receive_response queue an empty message to these devices after the claim is
    // applied.
    state.pending[request.id].unwedge = true;
    out.push_back(std::move(request));
  }
  expire_verifications();
  for (auto& answer : secret_answers_due()) out.push_back(std::move(answer));
  // A backup that cannot be written to holds up none of the other requests.
  if (auto upload = backup_upload_request(); upload && *upload) out.push_back(std::move(**upload));
  // Requests queued elsewhere, such as the empty message after a claim, go out last, and clearing
  // the queue makes sure that they go out once.
  for (auto& queued : state.queued) out.push_back(std::move(queued));
  state.queued.clear();
  return out;
}

// ---- responses ----

base::Status CryptoMachine::receive_response(std::string_view request_id, const json::value& response) {
  auto it = state_->pending.find(std::string(request_id));
  if (it == state_->pending.end()) return base::fail("The answer matches no encryption request");
  // Taken out of the map before it is handled, so a second answer to the same request fails, and
  // the handlers below can add requests of their own without disturbing this one.
  PendingRequest pending = std::move(it->second);
  state_->pending.erase(it);
  const auto* body = response.if_object();
  // An answer that is not an object is handled as an empty one, so the cases below can look up
  // members without another test.
  static const json::object kEmpty;
  if (!body) body = &kEmpty;

  switch (pending.kind) {
    case PendingRequest::Kind::KeysUpload: {
      // Only an accepted upload marks the keys as published; before that, outgoing_requests offers
      // the same ones again.
      state_->account.mark_keys_as_published();
      if (!state_->device_keys_uploaded) state_->device_keys_uploaded = true;
      if (state_->fallback_needed) {
        state_->fallback_needed = false;
        // A zero time means that no fallback key was published before, so there is no old one to
        // keep. The new time is set after this test and is at least 1, so a clock standing at 0 is
        // not mistaken for never.
        state_->old_fallback_kept = state_->fallback_published_ms != 0;
        state_->fallback_published_ms = std::max<std::int64_t>(state_->now(), 1);
      }
      if (const auto* counts = object_member(*body, "one_time_key_counts")) {
        const auto* count = counts->if_contains(kSignedCurve);
        // Counts that omit this algorithm mean zero, while an answer without the counts member
        // leaves the former value.
        state_->server_key_count = count && count->is_int64() ? count->as_int64() : 0;
      }
      return save_account(*state_, user_id_, device_id_);
    }
    case PendingRequest::Kind::KeysQuery:
      return apply_keys_query(pending.sequence, pending.queried, *body);
    case PendingRequest::Kind::KeysClaim: {
      auto applied = apply_keys_claim(pending.devices, *body);
      if (!applied || !pending.unwedge) return applied;
      // An empty event over the new session tells the peer to use it.
      auto dummy = encrypt_to_device("m.dummy", json::object(), pending.devices);
      // The new session got the current time when it was added, so best_session chose it over
      // older ones. If no message could be built, the claim still counts as applied.
      if (dummy) state_->queued.push_back(std::move(*dummy));
      return base::ok();
    }
    case PendingRequest::Kind::RoomKeyShare: {
      auto out = state_->outbound.find(pending.room_id);
      // If the room has moved on to another outbound session meanwhile, the note about who got the
      // old one no longer applies.
      if (out == state_->outbound.end() || out->second.session_id != pending.session_id) return base::ok();
      // Recipients are recorded only after the server took the message, so a failed send does not
      // count them as having the key. A device that has left the list meanwhile is passed over.
      for (const auto& [user, device] : pending.devices) {
        const auto& users = state_->users;
        auto known = users.find(user);
        if (known == users.end()) continue;
        auto found = known->second.devices.find(device);
        if (found == known->second.devices.end()) continue;
        out->second.shared_with[user][device] = found->second.curve25519;
      }
      return save_outbound(*state_, pending.room_id, out->second);
    }
    case PendingRequest::Kind::ToDevice:
      return base::ok();
    case PendingRequest::Kind::CrossSigningUpload:
      return cross_signing_uploaded();
    case PendingRequest::Kind::SignatureUpload:
      return device_signature_uploaded(*body);
    case PendingRequest::Kind::VerificationSignature:
      return verification_signature_uploaded(pending.devices, *body);
    case PendingRequest::Kind::BackupCheck:
      // The ID and the whole response are passed on, because the state of a running check is kept
      // in backup_keys_to_check under the request ID.
      return backup_checked(request_id, response);
    case PendingRequest::Kind::BackupUpload:
      return backup_uploaded(pending);
  }
  return base::ok();
}

// Forgets a request that will get no answer; an unknown ID is ignored. For a key upload or query
// that is enough, because what made it due is unchanged and outgoing_requests builds it again. The
// kinds named below have further state to settle.
void CryptoMachine::request_failed(std::string_view request_id, std::string_view errcode) {
  auto it = state_->pending.find(std::string(request_id));
  if (it == state_->pending.end()) return;
  auto kind = it->second.kind;
  // Copied before the erase, which destroys the entry it lives in.
  const std::string version = it->second.version;
  state_->pending.erase(it);
  if (kind == PendingRequest::Kind::BackupUpload) backup_upload_refused(version, errcode);
  if (kind == PendingRequest::Kind::CrossSigningUpload) cross_signing_failed();
  if (kind == PendingRequest::Kind::BackupCheck) state_->backup_keys_to_check.erase(std::string(request_id));
}

// Walks the devices of the request, not those of the answer, so a device the server left out is
// noted as failed and one that was not asked for is ignored.
base::Status CryptoMachine::apply_keys_claim(const std::vector<std::pair<std::string, std::string>>& devices,
                                             const json::object& response) {
  const auto* claimed = object_member(response, "one_time_keys");
  for (const auto& [user_id, device_id] : devices) {
    bool established = false;
    const auto* by_user = claimed ? object_member(*claimed, user_id) : nullptr;
    const auto* keys = by_user ? object_member(*by_user, device_id) : nullptr;
    auto user = state_->users.find(user_id);
    const DeviceInfo* device = nullptr;
    if (user != state_->users.end()) {
      if (auto found = user->second.devices.find(device_id); found != user->second.devices.end()) {
        device = &found->second;
      }
    }
    if (keys && device) {
      // The first key that verifies and yields a session ends the search; a bad one is passed over
      // in favour of the next.
      for (const auto& [key_id, key] : *keys) {
        if (!key.is_object() || !std::string_view(key_id).starts_with(std::string(kSignedCurve) + ":")) continue;
        const auto* one_time_key = string_member(key.as_object(), "key");
        // The signature must come from the Ed25519 key in our own device list, not from one named
        // in the answer, or the session could end up with a different device.
        if (!one_time_key ||
            !verify_json_signature(key.as_object(), user_id, "ed25519:" + device_id, device->ed25519)) {
          continue;
        }
        auto session = Session::create_outbound(state_->account, device->curve25519, *one_time_key);
        if (!session) continue;
        auto added =
            add_olm_session(*state_, OlmSessionEntry{device->curve25519, std::move(*session), state_->now(), state_->now()});
        if (!added) return added;
        established = true;
        break;
      }
    }
    // A failure is remembered with its time, and a later success erases that note.
    if (established) {
      state_->failed_claims.erase({user_id, device_id});
    } else {
      state_->failed_claims[{user_id, device_id}] = std::max<std::int64_t>(state_->now(), 1);
    }
  }
  return base::ok();
}

// ---- sync ----

base::Result<SyncOutcome> CryptoMachine::receive_sync_changes(const SyncChanges& changes) {
  // All that one sync's messages change (sessions advanced, messages marked seen,
  // the room keys and secrets they carry) is saved in one transaction: a kill
  // between saves would leave a session advanced past a message whose key is
  // not saved, and the server's resend would then be refused as a replay.
  SyncOutcome outcome;
  // The outcome is filled by reference inside the transaction and returned only if the transaction
  // succeeds; otherwise it is dropped together with what it gathered.
  auto status = state_->store.atomically([&] { return receive_sync_changes_in(changes, outcome); });
  if (!status) {
    // Nothing of the pass was saved: the sessions in memory go back to the
    // stored ones, so that the same messages, sent again, decrypt again.
    (void)reload_sessions();
    return status.failure();
  }
  return outcome;
}

// Puts back what a rolled-back sync pass may have changed in memory: the account with its upload
// and fallback state, the Olm sessions and the room keys.
base::Status CryptoMachine::reload_sessions() {
  auto& state = *state_;
  auto records = state.store.load_all(kAccountKind);
  if (!records) return records.failure();
  if (records->empty()) return base::fail("This device has no stored encryption keys");
  auto stored = read_account(records->front().value, user_id_, device_id_, state.store, state.pickle_key, state.clock);
  if (!stored) return stored.failure();
  state.account = std::move((*stored)->account);
  state.device_keys_uploaded = (*stored)->device_keys_uploaded;
  state.fallback_needed = (*stored)->fallback_needed;
  state.old_fallback_kept = (*stored)->old_fallback_kept;
  state.server_key_count = (*stored)->server_key_count;
  state.fallback_published_ms = (*stored)->fallback_published_ms;
  const auto key = state.key();
  auto sessions = state.store.load_all(kOlmSessionKind);
  if (!sessions) return sessions.failure();
  // Both maps are built aside and moved in together at the end, so an unreadable record leaves the
  // session maps in use whole.
  std::map<std::string, std::vector<OlmSessionEntry>> olm_sessions;
  for (const auto& record : *sessions) {
    auto entry = read_olm_session(record.value, key);
    if (!entry) return entry.failure();
    olm_sessions[entry->sender_key].push_back(std::move(*entry));
  }
  auto inbound = state.store.load_all(kInboundKind);
  if (!inbound) return inbound.failure();
  std::map<std::string, InboundEntry> keys;
  for (const auto& record : *inbound) {
    auto entry = read_inbound(record.value, key);
    if (!entry) return entry.failure();
    auto map_key = inbound_key(entry->room_id, entry->session_id);
    keys.insert_or_assign(std::move(map_key), std::move(*entry));
  }
  state.olm_sessions = std::move(olm_sessions);
  state.inbound = std::move(keys);
  return base::ok();
}

base::Status CryptoMachine::receive_sync_changes_in(const SyncChanges& changes, SyncOutcome& outcome) {
  auto& state = *state_;

  // A sync without a position names no device changes, however many there were
  // since the lists were last fetched: every tracked list is fetched again.
  std::set<std::string> changed(changes.changed_users.begin(), changes.changed_users.end());
  if (changes.from_start) {
    for (const auto& [user_id, user] : state.users)
      if (user.tracked) changed.insert(user_id);
  }
  for (const auto& user_id : changed) {
    auto it = state.users.find(user_id);
    // A notice about an untracked user is dropped without loss, because update_tracked_users marks
    // a user as outdated when tracking starts.
    if (it == state.users.end() || !it->second.tracked) continue;
    it->second.outdated = true;
    // A query already in flight may predate the change: its answer leaves the flag set.
    ++it->second.generation;
    auto saved = save_user(state, user_id);
    if (!saved) return saved;
  }
  for (const auto& user_id : changes.left_users) {
    if (user_id == user_id_) continue;  // our own devices stay tracked
    auto it = state.users.find(user_id);
    if (it == state.users.end() || !it->second.tracked) continue;
    it->second.tracked = false;
    it->second.outdated = false;
    // Tracking ends, but the known devices stay in the entry. If the user is tracked again,
    // update_tracked_users sets the outdated flag, and the changed generation keeps an older
    // answer from clearing it.
    ++it->second.generation;
    auto saved = save_user(state, user_id);
    if (!saved) return saved;
  }

  bool account_changed = false;
  // Until the device keys are uploaded, the count in a sync is not used, since no one-time keys
  // have been accepted for this device.
  if (changes.one_time_key_count && state.device_keys_uploaded) {
    state.server_key_count = *changes.one_time_key_count;
  }
  if (changes.unused_fallback_key_types && state.device_keys_uploaded && !state.fallback_needed) {
    const auto& types = *changes.unused_fallback_key_types;
    // The server lists the key types whose fallback key is still unused. If signed_curve25519 is
    // missing, the key has been handed out, and outgoing_requests makes a new one. While a
    // replacement is already due, the list is not looked at.
    if (std::find(types.begin(), types.end(), kSignedCurve) == types.end()) {
      state.fallback_needed = true;
      account_changed = true;
    }
  }
  // A message made with the previous fallback key may still be on its way, so that key stays for
  // 3,600,000 ms after its successor was published: with publication at 1,000,000 it is dropped
  // from 4,600,000 on.
  if (state.old_fallback_kept && state.now() - state.fallback_published_ms >= kOldFallbackLifetimeMs) {
    state.account.forget_old_fallback_key();
    state.old_fallback_kept = false;
    account_changed = true;
  }
  if (account_changed) {
    auto saved = save_account(state, user_id_, device_id_);
    if (!saved) return saved;
  }

  if (changes.to_device_events) {
    for (const auto& raw : *changes.to_device_events) {
      // One bad event does not stop the rest: malformed ones are skipped, and those that fail to
      // decrypt leave their reason in outcome.refused.
      const auto* event = raw.if_object();
      if (!event) continue;
      const auto type = std::string(text_member(*event, "type"));
      const auto sender = std::string(text_member(*event, "sender"));
      const auto* content = object_member(*event, "content");
      // decrypt_to_device relies on this test, as it dereferences the content member without
      // checking again.
      if (type.empty() || sender.empty() || !content) continue;
      if (type != "m.room.encrypted") {
        // Room keys are accepted only through Olm.
        if (type == "m.room_key" || type == "m.forwarded_room_key") continue;
        if (is_room_key_bundle_type(type)) {
          outcome.refused.push_back("A room key bundle that was not encrypted was ignored");
          continue;
        }
        // The empty sender keys and the false flag set a clear-text event apart from a decrypted
        // one, which carries both keys and true.
        outcome.to_device.push_back({sender, type, base::write_compact(*content), "", "", false});
        continue;
      }
      auto decrypted = decrypt_to_device(*event, outcome);
      if (!decrypted) {
        outcome.refused.push_back(decrypted.error());
        continue;
      }
      // The content holds the room key in clear, so it is wiped whether or not the key was
      // accepted, and the event does not reach outcome.to_device.
      if (decrypted->type == "m.room_key") {
        auto parsed = parse_object(decrypted->content_json);
        auto received = parsed ? receive_room_key(*decrypted, *parsed, outcome) : parsed.failure();
        if (!received) outcome.refused.push_back(received.error());
        base::secure_zero(decrypted->content_json);
        continue;
      }
      if (is_room_key_bundle_type(decrypted->type)) {
        auto parsed = parse_object(decrypted->content_json);
        auto received = parsed ? receive_room_key_bundle(*decrypted, *parsed) : parsed.failure();
        if (!received) outcome.refused.push_back(received.error());
        base::secure_zero(decrypted->content_json);
        continue;
      }
      if (decrypted->type == "m.forwarded_room_key") {
        // This device asks no one for keys, so a forwarded key is unsolicited.
        base::secure_zero(decrypted->content_json);
        outcome.refused.push_back("An unrequested forwarded room key was ignored");
        continue;
      }
      outcome.to_device.push_back(std::move(*decrypted));
    }
  }
  // Verification messages are the verification flows' own, taken in order.
  std::vector<ToDeviceEvent> others;
  // Runs after the loop above, so sessions and room keys from the whole batch are already in
  // place. What remains in others is all that the caller gets to see.
  for (auto& event : outcome.to_device) {
    if (event.type.starts_with("m.key.verification.")) {
      receive_verification_event(event);
    } else if (event.type == "m.secret.send" || event.type == "m.secret.request") {
      // Secrets are this device's own business and go no further.
      receive_secret_event(event);
      base::secure_zero(event.content_json);
    } else {
      others.push_back(std::move(event));
    }
  }
  outcome.to_device = std::move(others);
  return base::ok();
}

// Works in three stages: refuse replays, decrypt with a known or a new session, then check whom
// the payload names as sender and recipient. Session changes are saved as soon as decryption
// works, even if a later check refuses the message.
base::Result<ToDeviceEvent> CryptoMachine::decrypt_to_device(const json::object& event, SyncOutcome&) {
  auto& state = *state_;
  const auto sender = std::string(text_member(event, "sender"));
  const auto& content = *object_member(event, "content");
  if (text_member(content, "algorithm") != kOlmAlgorithm) {
    return base::fail("An encrypted to-device message uses an unsupported algorithm");
  }
  const auto sender_key = std::string(text_member(content, "sender_key"));
  const auto* ciphertexts = object_member(content, "ciphertext");
  // One message may carry ciphertexts for several devices, listed by Curve25519 key; this device's
  // own must be among them.
  const auto* mine = ciphertexts ? object_member(*ciphertexts, identity_.curve25519) : nullptr;
  if (sender_key.empty() || !mine) return base::fail("An encrypted to-device message is not for this device");
  const auto* type_value = mine->if_contains("type");
  const auto* body = string_member(*mine, "body");
  if (!type_value || !type_value->is_int64() || !body) return base::fail("An encrypted to-device message is malformed");
  const auto type = type_value->as_int64();
  // Type 0 is a pre-key message, which can open a session; type 1 is a normal message, which needs
  // an existing one.
  if (type != 0 && type != 1) return base::fail("An encrypted to-device message is malformed");

  // Looked up before a session is touched: decrypting a repeated message would fail, and that
  // failure would be taken for a session out of step and lead to a needless new one.
  auto hash = olm_hash(sender_key, type, *body);
  auto seen = state.store.load(kOlmHashKind, hash);
  if (!seen) return seen.failure();
  if (seen->has_value()) return base::fail("An encrypted to-device message was replayed");

  // A message that no session can read means the sessions with that device
  // went out of step: a fresh one is set up (at most once an hour per device).
  auto wedged = [&](const char* text) -> base::Result<ToDeviceEvent> {
    auto last = state.unwedged_at.find(sender_key);
    if (last == state.unwedged_at.end() || state.now() - last->second >= kUnwedgeIntervalMs) {
      state.unwedged_at[sender_key] = state.now();
      // outgoing_requests turns this entry into a key claim once the sender's device list is
      // current, and the tracking call below gets that list fetched if it was not tracked before.
      state.wedged.insert({sender, sender_key});
      (void)update_tracked_users({sender});
    }
    return base::fail(text);
  };
  std::optional<std::string> plaintext;
  OlmSessionEntry* used = nullptr;
  auto& sessions = state.olm_sessions[sender_key];
  // A pre-key message belongs to one session at most; a normal message is
  // tried with each session.
  for (auto& entry : sessions) {
    if (type == 0 && !entry.session.matches_inbound(sender_key, *body)) continue;
    auto result = entry.session.decrypt(static_cast<int>(type), *body);
    if (result) {
      plaintext = std::move(*result);
      used = &entry;
      break;
    }
    // A pre-key message that matches this session but fails in it cannot be read by another one,
    // so the search ends here.
    if (type == 0) return wedged("An encrypted to-device message could not be decrypted");
  }
  if (!plaintext) {
    if (type != 0) return wedged("An encrypted to-device message has no matching session");
    // The new session stays a local value until its first message decrypts; a failure before that
    // leaves it out of both the session list and the store.
    auto session = Session::create_inbound(state.account, sender_key, *body);
    if (!session) return wedged("An encrypted to-device message could not start a session");
    auto result = session->decrypt(0, *body);
    if (!result) return wedged("An encrypted to-device message could not be decrypted");
    plaintext = std::move(*result);
    // The one-time key is used up only once a message decrypted with it.
    state.account.remove_one_time_keys(*session);
    // The account without the used key and the new session are saved one after the other. The
    // transaction opened in receive_sync_changes keeps them together, so the key cannot be gone
    // while the session is missing.
    auto saved = save_account(state, user_id_, device_id_);
    if (!saved) return saved.failure();
    auto added = add_olm_session(state, {sender_key, std::move(*session), state.now(), state.now()});
    if (!added) return added.failure();
  } else {
    // Marks this session as the most recent, so that best_session answers over the one the peer
    // has just used.
    used->last_used_ms = state.now();
    auto saved = save_olm_session(state, *used);
    if (!saved) return saved.failure();
  }
  // Recorded only after decryption, so a message that could not be read may be tried again when it
  // is sent again. One that the checks below refuse counts as seen.
  auto saved = state.store.save(kOlmHashKind, hash, "");
  if (!saved) return saved.failure();

  auto parsed = parse_object(*plaintext);
  base::secure_zero(*plaintext);
  if (!parsed) return base::fail("A decrypted to-device message is malformed");
  const auto& clear = *parsed;
  const auto* recipient_keys = object_member(clear, "recipient_keys");
  const auto* keys = object_member(clear, "keys");
  const auto* clear_content = object_member(clear, "content");
  const auto clear_type = std::string(text_member(clear, "type"));
  if (!recipient_keys || !keys || !clear_content || clear_type.empty()) {
    return base::fail("A decrypted to-device message is malformed");
  }
  // Olm ties the message to a Curve25519 key, but the sender name outside the ciphertext is only
  // the server's word. The payload must name the same user, or a message could be passed off as
  // someone else's.
  if (text_member(clear, "sender") != sender) {
    return base::fail("A decrypted to-device message names another sender");
  }
  // Ties the payload to this user and device, so that a recipient cannot encrypt a payload it
  // received once more and pass it on as if it had been addressed here.
  if (text_member(clear, "recipient") != user_id_ ||
      text_member(*recipient_keys, "ed25519") != identity_.ed25519) {
    return base::fail("A decrypted to-device message was meant for another device");
  }
  const auto sender_ed25519 = std::string(text_member(*keys, "ed25519"));
  if (sender_ed25519.empty()) return base::fail("A decrypted to-device message is malformed");
  // A device we know with this Curve25519 key must also have this Ed25519 key.
  if (auto user = state.users.find(sender); user != state.users.end()) {
    for (const auto& [id, device] : user->second.devices) {
      if (device.curve25519 == sender_key && device.ed25519 != sender_ed25519) {
        return base::fail("A decrypted to-device message claims keys of another device");
      }
    }
  }
  std::string checked_device_id;
  // The embedded device keys are optional, but when present they must agree on user, both keys and
  // signature, or the message is refused. Only keys that pass give the event its sender_device_id.
  if (const auto* device_keys = object_member(clear, "sender_device_keys")) {
    const auto device_id = std::string(text_member(*device_keys, "device_id"));
    const auto* key_map = object_member(*device_keys, "keys");
    if (text_member(*device_keys, "user_id") != sender || device_id.empty() || !key_map ||
        text_member(*key_map, "curve25519:" + device_id) != sender_key ||
        text_member(*key_map, "ed25519:" + device_id) != sender_ed25519 ||
        !verify_json_signature(*device_keys, sender, "ed25519:" + device_id, sender_ed25519)) {
      return base::fail("A decrypted to-device message carries device keys that do not match");
    }
    checked_device_id = device_id;
  }
  ToDeviceEvent out{sender, clear_type, base::write_compact(*clear_content), sender_key, sender_ed25519, true};
  out.sender_device_id = std::move(checked_device_id);
  if (auto user = state.users.find(sender); user != state.users.end()) {
    // The flag is set only if one listed device has both keys. Without a match the message is
    // still delivered, so whoever uses the event has to look at the flag.
    for (const auto& [id, device] : user->second.devices) {
      if (device.curve25519 == sender_key && device.ed25519 == sender_ed25519) out.sender_device_known = true;
    }
  }
  return out;
}

base::Status CryptoMachine::receive_room_key(const ToDeviceEvent& event, const json::object& content,
                                             SyncOutcome& outcome) {
  if (text_member(content, "algorithm") != kMegolmAlgorithm) {
    return base::fail("A room key uses an unsupported algorithm");
  }
  const auto room_id = std::string(text_member(content, "room_id"));
  const auto session_id = std::string(text_member(content, "session_id"));
  const auto* session_key = string_member(content, "session_key");
  if (room_id.empty() || session_id.empty() || !session_key) return base::fail("A room key is malformed");
  auto session = InboundGroupSession::create(*session_key);
  if (!session) return base::fail("A room key is malformed");
  // The session's ID comes from the key itself, so this keeps a sender from filing a key under the
  // ID of another session.
  if (session->id() != session_id) return base::fail("A room key does not match its session ID");
  // The sender fields come from the decrypted event and not from the content, so
  // add_inbound_session compares the held copy with the device that really sent this one.
  auto added = add_inbound_session(*state_, InboundEntry{room_id, session_id, event.sender_curve25519, event.sender,
                                                         event.sender_ed25519, false, std::move(*session)});
  if (!added) return added;
  // Also reported when the held copy was as good or better, since add_inbound_session returns
  // success for that too.
  outcome.new_room_keys.push_back(room_id + " " + session_id);
  return base::ok();
}

// Encrypts the content separately for each device. Unknown devices and those without a session are
// skipped in silence, and the call fails only when none is left, so success does not mean that the
// whole list was reached.
base::Result<OutgoingRequest> CryptoMachine::encrypt_to_device(
    std::string_view event_type, const json::object& content,
    const std::vector<std::pair<std::string, std::string>>& devices) {
  json::object messages;
  for (const auto& [user_id, device_id] : devices) {
    auto user = state_->users.find(user_id);
    if (user == state_->users.end()) continue;
    auto device = user->second.devices.find(device_id);
    if (device == user->second.devices.end()) continue;
    auto encrypted = olm_encrypt_for(*state_, *this, device->second, event_type, content);
    if (!encrypted) continue;
    auto& by_user = messages[user_id];
    // A new member starts out as null, so the first device of a user turns it into an object and
    // later devices join it.
    if (!by_user.is_object()) by_user = json::object();
    by_user.as_object()[device_id] = std::move(*encrypted);
  }
  if (messages.empty()) return base::fail("None of the devices can receive encrypted messages yet");
  auto id = new_request_id();
  // The same ID is the transaction ID in the path and the key in pending, so the server can
  // recognise a repeated send of this request as the same one.
  OutgoingRequest request{id, "PUT", client_path({"sendToDevice", "m.room.encrypted", id}),
                          base::write_compact(json::object{{"messages", std::move(messages)}})};
  state_->pending[id] = PendingRequest{PendingRequest::Kind::ToDevice};
  return request;
}

}  // namespace tovan::matrix::crypto
