// The records the machine keeps of its state, each kind's writer beside its
// reader so that the two cannot drift apart. Values holding key material are
// pickled under the pickle key before they are written.

#include <boost/json.hpp>

#include <algorithm>

#include "base/json.h"
#include "matrix/crypto/crypto_machine.h"
#include "matrix/crypto/machine_state.h"

namespace tovan::matrix::crypto::detail {
namespace {

using base::bool_member;
using base::int_member;
using base::parse_object;
using base::string_items;

// Keeps the order of the input, and an empty vector becomes an empty array rather than null.
// save_room uses it for its member lists, which read_room turns back with string_items.
json::array string_array(const std::vector<std::string>& items) {
  json::array out;
  for (const auto& item : items) out.emplace_back(item);
  return out;
}

}  // namespace

// ---- account ----

base::Status save_account(MachineState& state, std::string_view user_id, std::string_view device_id) {
  // Both ids are stored beside the pickle so that read_account can tell whose record it holds
  // without opening the pickle first.
  json::object record;
  record["user_id"] = user_id;
  record["device_id"] = device_id;
  // Only this member is protected by the pickle key; the flags and counters around it are plain
  // JSON values in the record. Reading it back needs the same key.
  record["pickle"] = state.account.pickle(state.key());
  record["device_keys_uploaded"] = state.device_keys_uploaded;
  record["server_key_count"] = state.server_key_count;
  record["fallback_needed"] = state.fallback_needed;
  record["fallback_published_ms"] = state.fallback_published_ms;
  record["old_fallback_kept"] = state.old_fallback_kept;
  return state.store.save(kAccountKind, "", base::write_compact(record));
}

// Rebuilds the whole machine state from one record: parse, compare the owner, unpickle, then build
// the state and copy the counters in. The first failing step ends the load with its failure, so a
// caller gets either a state with a working account or no state.
base::Result<std::unique_ptr<MachineState>> read_account(std::string_view text, std::string_view user_id,
                                                         std::string_view device_id, CryptoRecordStore& store,
                                                         base::SecretView pickle_key, const base::Clock& clock) {
  auto record = parse_object(text);
  if (!record) return base::fail("The stored encryption account is unreadable");
  // This comes before unpickling, so a record of another login is reported as such and not as a
  // pickle that would not open. Both ids must match: the same user on a new device is refused too.
  if (text_member(*record, "user_id") != user_id || text_member(*record, "device_id") != device_id) {
    return base::fail("The stored encryption keys belong to another device");
  }
  auto account = Account::unpickle(std::string(text_member(*record, "pickle")), pickle_key.reveal_text());
  if (!account) return account.failure();
  // The account is moved into the state, so it must not be used through the local variable after
  // this line. The remaining fields are set on the finished object.
  auto state = std::make_unique<MachineState>(store, pickle_key, clock, std::move(*account));
  // Flags and counters that the record does not supply fall back to false or 0 instead of failing
  // the load; only the owner and the pickle are required.
  state->device_keys_uploaded = bool_member(*record, "device_keys_uploaded").value_or(false);
  state->fallback_needed = bool_member(*record, "fallback_needed").value_or(false);
  state->old_fallback_kept = bool_member(*record, "old_fallback_kept").value_or(false);
  state->server_key_count = int_member(*record, "server_key_count").value_or(0);
  state->fallback_published_ms = int_member(*record, "fallback_published_ms").value_or(0);
  return state;
}

// ---- Olm sessions ----

base::Status save_olm_session(MachineState& state, const OlmSessionEntry& entry) {
  json::object record;
  record["sender_key"] = entry.sender_key;
  record["pickle"] = entry.session.pickle(state.key());
  record["created_ms"] = entry.created_ms;
  record["last_used_ms"] = entry.last_used_ms;
  // One sender key can have several sessions, so the session id is part of the record's key.
  // Sender key "abc" with session "s1" is saved under "abc", a newline, then "s1", and a second
  // session "s2" gets a record of its own.
  return state.store.save(kOlmSessionKind, entry.sender_key + "\n" + entry.session.id(), base::write_compact(record));
}

// The sender key comes from the record's body, so the store key never has to be split again. The
// session id is not in the body, since the unpickled session supplies it.
base::Result<OlmSessionEntry> read_olm_session(std::string_view text, std::string_view pickle_key) {
  auto record = parse_object(text);
  if (!record) return base::fail("A stored Olm session is unreadable");
  auto session = Session::unpickle(std::string(text_member(*record, "pickle")), pickle_key);
  if (!session) return session.failure();
  // The values are matched to fields by position. The two times are both integers, so swapping
  // them would compile and quietly mix up creation and last use.
  return OlmSessionEntry{std::string(text_member(*record, "sender_key")), std::move(*session),
                         int_member(*record, "created_ms").value_or(0),
                         int_member(*record, "last_used_ms").value_or(0)};
}

// ---- room keys received ----

base::Status save_inbound(MachineState& state, const InboundEntry& entry) {
  json::object record;
  record["room_id"] = entry.room_id;
  record["session_id"] = entry.session_id;
  record["sender_key"] = entry.sender_key;
  record["sender_user"] = entry.sender_user;
  record["claimed_ed25519"] = entry.claimed_ed25519;
  record["imported"] = entry.imported;
  if (!entry.shared_by.empty()) record["shared_by"] = entry.shared_by;
  record["pickle"] = entry.session.pickle(state.key());
  // Room and session id go into both the store key and the body, which lets read_inbound restore
  // the entry from the text alone.
  return state.store.save(kInboundKind, inbound_key(entry.room_id, entry.session_id), base::write_compact(record));
}

base::Result<InboundEntry> read_inbound(std::string_view text, std::string_view pickle_key) {
  auto record = parse_object(text);
  if (!record) return base::fail("A stored room key is unreadable");
  auto session = InboundGroupSession::unpickle(std::string(text_member(*record, "pickle")), pickle_key);
  if (!session) return session.failure();
  // Filled by position, with five strings in a row: room, session, sender key, sender user,
  // claimed key. A changed field order in the struct would still compile here while putting values
  // in the wrong fields.
  return InboundEntry{std::string(text_member(*record, "room_id")),
                      std::string(text_member(*record, "session_id")),
                      std::string(text_member(*record, "sender_key")),
                      std::string(text_member(*record, "sender_user")),
                      std::string(text_member(*record, "claimed_ed25519")),
                      bool_member(*record, "imported").value_or(false),
                      std::move(*session),
                      std::string(text_member(*record, "shared_by"))};
}

// ---- own room keys ----

base::Status save_outbound(MachineState& state, std::string_view room_id, const OutboundEntry& entry) {
  // The room id serves only as the store key and is not in the body, so whoever loads the record
  // must pair the entry with its room. The session id is left out as well, because the session
  // itself yields it.
  json::object record;
  record["pickle"] = entry.session.pickle(state.key());
  record["created_ms"] = entry.created_ms;
  record["message_count"] = entry.message_count;
  record["shared_history"] = entry.shared_history;
  record["algorithm"] = entry.settings.algorithm;
  record["rotation_period_ms"] = entry.settings.rotation_period_ms;
  record["rotation_period_msgs"] = entry.settings.rotation_period_msgs;
  // Nested by user, then device, with the device's key as the value: {"ann": {"D1": "k1", "D2":
  // "k2"}} means two of ann's devices are listed.
  json::object shared;
  for (const auto& [user, devices] : entry.shared_with) {
    json::object by_device;
    for (const auto& [device, key] : devices) by_device[device] = key;
    shared[user] = std::move(by_device);
  }
  record["shared_with"] = std::move(shared);
  json::object withheld;
  // Withheld devices need no value, so each user maps to a plain list of device ids, unlike the
  // nested objects of shared_with.
  for (const auto& [user, devices] : entry.withheld) {
    json::array list;
    for (const auto& device : devices) list.emplace_back(device);
    withheld[user] = std::move(list);
  }
  record["withheld"] = std::move(withheld);
  return state.store.save(kOutboundKind, room_id, base::write_compact(record));
}

base::Result<OutboundEntry> read_outbound(std::string_view text, std::string_view pickle_key) {
  auto record = parse_object(text);
  if (!record) return base::fail("A stored room key is unreadable");
  auto session = OutboundGroupSession::unpickle(std::string(text_member(*record, "pickle")), pickle_key);
  if (!session) return session.failure();
  // The entry is built around its session, so the session has to be unpickled first. After the
  // move the id must be taken from entry.session, not from the local result.
  OutboundEntry entry{std::move(*session)};
  entry.session_id = entry.session.id();
  entry.created_ms = int_member(*record, "created_ms").value_or(0);
  entry.message_count = int_member(*record, "message_count").value_or(0);
  entry.shared_history = bool_member(*record, "shared_history").value_or(false);
  entry.settings.algorithm = std::string(text_member(*record, "algorithm"));
  entry.settings.rotation_period_ms = int_member(*record, "rotation_period_ms").value_or(0);
  entry.settings.rotation_period_msgs = int_member(*record, "rotation_period_msgs").value_or(0);
  // A missing or misshapen map leaves the entry's own map empty and does not fail the load.
  if (const auto* shared = object_member(*record, "shared_with")) {
    for (const auto& [user, devices] : *shared) {
      // Boost.JSON's as_object throws on a value of another kind, so the kind is tested first. One
      // bad user is skipped and the others are still read; the string test below does the same for
      // a single device.
      if (!devices.is_object()) continue;
      for (const auto& [device, curve] : devices.as_object()) {
        if (curve.is_string()) entry.shared_with[user][device] = std::string(curve.as_string());
      }
    }
  }
  if (const auto* withheld = object_member(*record, "withheld")) {
    for (const auto& [user, devices] : *withheld) {
      // The user's entry is created by the first insert, so a user stored with an empty list does
      // not reappear after loading.
      for (const auto& device : string_items(&devices)) entry.withheld[user].insert(device);
    }
  }
  return entry;
}

// ---- rooms ----

base::Status save_room(MachineState& state, std::string_view room_id) {
  // The record is taken from the state in memory, so the room must already be in state.rooms: at()
  // throws std::out_of_range for an unknown one. Change the room there first, then save.
  const auto& info = state.rooms.at(std::string(room_id));
  json::object record;
  // The member is written only when the room has encryption settings. Its absence is how read_room
  // tells a room without them from one whose settings are merely empty or zero.
  if (info.encryption) {
    record["encryption"] = json::object{{"algorithm", info.encryption->algorithm},
                                        {"rotation_period_ms", info.encryption->rotation_period_ms},
                                        {"rotation_period_msgs", info.encryption->rotation_period_msgs}};
  }
  record["history_visibility"] = info.history_visibility;
  record["joined"] = string_array(info.joined);
  record["invited"] = string_array(info.invited);
  return state.store.save(kRoomKind, room_id, base::write_compact(record));
}

base::Result<RoomCryptoInfo> read_room(std::string_view text) {
  auto record = parse_object(text);
  if (!record) return base::fail("Stored room encryption settings are unreadable");
  RoomCryptoInfo info;
  if (const auto* encryption = object_member(*record, "encryption")) {
    RoomEncryptionSettings settings;
    settings.algorithm = std::string(text_member(*encryption, "algorithm"));
    settings.rotation_period_ms = int_member(*encryption, "rotation_period_ms").value_or(0);
    settings.rotation_period_msgs = int_member(*encryption, "rotation_period_msgs").value_or(0);
    info.encryption = settings;
  }
  info.history_visibility = std::string(text_member(*record, "history_visibility"));
  // if_contains gives a null pointer when the member is absent, and string_items is handed that
  // pointer directly.
  info.joined = string_items(record->if_contains("joined"));
  info.invited = string_items(record->if_contains("invited"));
  return info;
}

// ---- users and their devices ----

base::Status save_user(MachineState& state, std::string_view user_id) {
  // As in save_room, the entry must already be in memory, or at() throws. The whole user is
  // written each time, all devices included, even if a single flag changed.
  const auto& user = state.users.at(std::string(user_id));
  json::object record;
  record["tracked"] = user.tracked;
  record["outdated"] = user.outdated;
  json::object devices;
  for (const auto& [id, device] : user.devices) {
    // Of each device only its id and key text are stored; nothing else held in memory about a
    // device is kept by this record.
    devices[id] = json::object{{"keys", device.keys_json}};
  }
  record["devices"] = std::move(devices);
  record["master"] = user.master_json;
  record["self_signing"] = user.self_signing_json;
  record["user_signing"] = user.user_signing_json;
  return state.store.save(kUserKind, user_id, base::write_compact(record));
}

// Devices are returned as pairs of id and key text in device_keys, apart from the entry. The
// caller has to turn them into the entry's devices; this function does not parse the key text.
base::Result<StoredUser> read_user(std::string_view text) {
  auto record = parse_object(text);
  if (!record) return base::fail("Stored device lists are unreadable");
  StoredUser stored;
  stored.entry.tracked = bool_member(*record, "tracked").value_or(false);
  stored.entry.outdated = bool_member(*record, "outdated").value_or(false);
  stored.entry.master_json = std::string(text_member(*record, "master"));
  stored.entry.self_signing_json = std::string(text_member(*record, "self_signing"));
  stored.entry.user_signing_json = std::string(text_member(*record, "user_signing"));
  if (const auto* devices = object_member(*record, "devices")) {
    for (const auto& [device_id, device] : *devices) {
      if (!device.is_object()) continue;
      stored.device_keys.emplace_back(device_id, text_member(device.as_object(), "keys"));
    }
  }
  return stored;
}

// ---- room key bundles ----

namespace {

// These words are part of the stored format: read_bundle compares against the same spellings, so
// renaming one here would make older records read as waiting. The switch has no default, which
// lets compilers warn about a new state that lacks a word.
std::string_view state_word(RoomKeyBundleReport::State state) {
  switch (state) {
    case RoomKeyBundleReport::State::waiting: return "waiting";
    case RoomKeyBundleReport::State::imported: return "imported";
    case RoomKeyBundleReport::State::refused: return "refused";
  }
  return "waiting";
}

}  // namespace

base::Status save_bundle(MachineState& state, const BundleEntry& entry) {
  json::object record;
  record["room_id"] = entry.room_id;
  record["sender"] = entry.sender;
  record["sender_device"] = entry.sender_device;
  record["sender_curve25519"] = entry.sender_curve25519;
  record["sender_ed25519"] = entry.sender_ed25519;
  // The file's key opens the bundle: sealed like every key, and gone once the bundle is done.
  if (!entry.sealed_file.empty()) record["file"] = entry.sealed_file;
  // The reader hands the file text back still sealed, which is why read_bundle, unlike the session
  // readers, takes no pickle key.
  record["received_ms"] = entry.received_ms;
  record["state"] = state_word(entry.state);
  if (!entry.reason.empty()) record["reason"] = entry.reason;
  record["imported"] = static_cast<std::int64_t>(entry.imported);
  // Keyed by room and sender, so two bundles from one sender for the same room share a key, while
  // bundles from different senders stay apart.
  return state.store.save(kRoomKeyBundleKind, bundle_key(entry.room_id, entry.sender), base::write_compact(record));
}

base::Result<BundleEntry> read_bundle(std::string_view text) {
  auto record = parse_object(text);
  if (!record) return base::fail("A stored room key bundle is unreadable");
  BundleEntry entry;
  entry.room_id = std::string(text_member(*record, "room_id"));
  entry.sender = std::string(text_member(*record, "sender"));
  entry.sender_device = std::string(text_member(*record, "sender_device"));
  entry.sender_curve25519 = std::string(text_member(*record, "sender_curve25519"));
  entry.sender_ed25519 = std::string(text_member(*record, "sender_ed25519"));
  entry.sealed_file = std::string(text_member(*record, "file"));
  entry.received_ms = int_member(*record, "received_ms").value_or(0);
  const auto word = text_member(*record, "state");
  // Anything other than the two finished words, including a missing member, counts as waiting,
  // matching the fallback in state_word.
  entry.state = word == "imported" ? RoomKeyBundleReport::State::imported
                : word == "refused" ? RoomKeyBundleReport::State::refused
                                    : RoomKeyBundleReport::State::waiting;
  entry.reason = std::string(text_member(*record, "reason"));
  // The clamp must come before the cast: a stored -1 would otherwise become 18446744073709551615
  // in a 64-bit size_t. With it, -1 gives 0 and 12 stays 12.
  entry.imported = static_cast<std::size_t>(std::max<std::int64_t>(0, int_member(*record, "imported").value_or(0)));
  // Room and sender make up the record's key, so an entry without either could not be saved back
  // under its own key. The other members may be empty.
  if (entry.room_id.empty() || entry.sender.empty()) return base::fail("A stored room key bundle is unreadable");
  return entry;
}

// As with the outbound session, the room id is only the store key, so read_bundle_join returns an
// inviter and a time without saying which room they belong to.
base::Status save_bundle_join(MachineState& state, std::string_view room_id, const BundleJoin& join) {
  json::object record;
  record["inviter"] = join.inviter;
  record["joined_ms"] = join.joined_ms;
  return state.store.save(kBundleJoinKind, room_id, base::write_compact(record));
}

base::Result<BundleJoin> read_bundle_join(std::string_view text) {
  auto record = parse_object(text);
  if (!record) return base::fail("A stored room join is unreadable");
  // Only unparsable text is an error here; a join time that cannot be read becomes 0.
  return BundleJoin{std::string(text_member(*record, "inviter")), int_member(*record, "joined_ms").value_or(0)};
}

}  // namespace tovan::matrix::crypto::detail
