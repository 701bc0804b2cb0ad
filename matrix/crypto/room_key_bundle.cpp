// Room key bundles on the receiving side, in the order of the proposal:
//   1. the bundle message: an Olm-encrypted to-device event that names the
//      room and the encrypted file, with the sender's device keys inside the
//      encryption (a message without them is ignored);
//   2. what the receiving client does: it keeps the message and downloads the
//      bundle only once the own user accepted an invitation to that room from
//      that very user, or at once when it arrives shortly after such a join;
//      once that join is known, a bundle of the room from anyone else is
//      refused;
//      a restart between download and import imports at the next start;
//   3. the import: only the sessions of that room, remembered as the inviter's
//      word rather than as keys this device received from their creators.
// The download itself is matrix::Encryption's; the machine keeps no I/O.

#include <boost/json.hpp>

#include <algorithm>

#include "base/crypto.h"
#include "base/json.h"
#include "matrix/crypto/crypto_machine.h"
#include "matrix/crypto/machine_state.h"
#include "matrix/identifiers.h"

namespace tovan::matrix::crypto {

using namespace detail;

namespace {

constexpr std::string_view kFileSealPurpose = "room key bundle file";
// Bundle messages kept at most from one sending device, and from one user.
// Anyone who can reach this device over Olm can send them, so their number is
// bounded; bounded per sender, so that one sender's messages never push out
// another's. The user's bound holds because a device ID is only what the
// Olm message's sender signed for itself: one account can make up many.
constexpr std::size_t kMaxKeptBundlesPerDevice = 256;
constexpr std::size_t kMaxKeptBundlesPerUser = 1024;
constexpr std::string_view kNotTheInviter =
    "The room key bundle came from a user other than the one whose invitation was accepted";

// Zeroes every `session_key` text of a parsed bundle.
void zero_session_keys(json::value& bundle) {
  auto* object = bundle.if_object();
  auto* keys = object ? object->if_contains("room_keys") : nullptr;
  if (!keys || !keys->is_array()) return;
  for (auto& item : keys->as_array()) {
    auto* entry = item.if_object();
    auto* key = entry ? entry->if_contains("session_key") : nullptr;
    if (key && key->is_string()) base::secure_zero(key->as_string().data(), key->as_string().size());
  }
}

// Ends a bundle: its report is kept, its file key is not.
base::Status finish_bundle(MachineState& state, BundleEntry& entry, RoomKeyBundleReport::State outcome,
                           std::string reason, std::size_t imported) {
  entry.state = outcome;
  entry.reason = std::move(reason);
  entry.imported = imported;
  base::secure_zero(entry.sealed_file);
  return save_bundle(state, entry);
}

// Drops a sender's bundles beyond `bound`: its finished reports first, then
// its oldest waiting bundles.
template <typename Sender>
base::Status keep_within_bound(MachineState& state, std::size_t bound, Sender is_sender) {
  std::vector<std::map<std::string, BundleEntry>::iterator> kept;
  for (auto it = state.bundles.begin(); it != state.bundles.end(); ++it)
    if (is_sender(it->second)) kept.push_back(it);
  if (kept.size() <= bound) return base::ok();
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    const bool a_waiting = a->second.state == RoomKeyBundleReport::State::waiting;
    const bool b_waiting = b->second.state == RoomKeyBundleReport::State::waiting;
    if (a_waiting != b_waiting) return b_waiting;
    return a->second.received_ms < b->second.received_ms;
  });
  for (std::size_t i = 0; i < kept.size() - bound; ++i) {
    if (auto removed = state.store.remove(kRoomKeyBundleKind, kept[i]->first); !removed) return removed;
    state.bundles.erase(kept[i]);
  }
  return base::ok();
}

}  // namespace

BundledRoomKey::~BundledRoomKey() { base::secure_zero(session_key); }

base::Result<RoomKeyBundle> read_room_key_bundle(std::string_view json_text, std::string_view room_id) {
  auto parsed = base::parse_json(json_text);
  if (!parsed) return base::fail("The room key bundle is not JSON");
  struct Zeroed {
    json::value& value;
    ~Zeroed() { zero_session_keys(value); }
  } zeroed{*parsed};
  const auto* object = parsed->if_object();
  const auto* keys = object ? object->if_contains("room_keys") : nullptr;
  if (!keys || !keys->is_array()) return base::fail("The room key bundle holds no room keys");
  RoomKeyBundle bundle;
  for (const auto& item : keys->as_array()) {
    const auto* entry = item.if_object();
    if (!entry) {
      ++bundle.malformed;
      continue;
    }
    const auto* entry_room = string_member(*entry, "room_id");
    if (!entry_room) {
      ++bundle.malformed;
      continue;
    }
    if (*entry_room != room_id) {
      ++bundle.other_rooms;
      continue;
    }
    const auto* session_key = string_member(*entry, "session_key");
    const auto session_id = text_member(*entry, "session_id");
    const auto sender_key = text_member(*entry, "sender_key");
    if (text_member(*entry, "algorithm") != kMegolmAlgorithm || !session_key || session_key->empty() ||
        session_id.empty() || sender_key.empty()) {
      ++bundle.malformed;
      continue;
    }
    BundledRoomKey key;
    key.room_id = std::string(room_id);
    key.session_id = std::string(session_id);
    key.sender_key = std::string(sender_key);
    if (const auto* claimed = object_member(*entry, "sender_claimed_keys"))
      key.claimed_ed25519 = std::string(text_member(*claimed, "ed25519"));
    key.session_key = std::string(*session_key);
    bundle.room_keys.push_back(std::move(key));
  }
  if (const auto* withheld = object->if_contains("withheld"); withheld && withheld->is_array())
    bundle.withheld = withheld->as_array().size();
  return bundle;
}

// ---- 1. the bundle message ----

base::Status CryptoMachine::receive_room_key_bundle(const ToDeviceEvent& event, const json::object& content) {
  auto& state = *state_;
  // The proposal makes the sender's device keys mandatory: without them the
  // message does not say which device sent it.
  if (!event.encrypted || event.sender_device_id.empty()) {
    return base::fail("A room key bundle without the sender's device keys was ignored");
  }
  if (event.sender == user_id_) return base::fail("A room key bundle from the own account was ignored");
  const auto room_id = text_member(content, "room_id");
  if (!parse_room_id(room_id)) return base::fail("A room key bundle names no valid room");
  const auto* file = content.if_contains("file");
  if (!file) return base::fail("A room key bundle names no file");
  {
    auto described = read_encrypted_file(*file);
    if (!described || described->url.rfind("mxc://", 0) != 0) return base::fail("A room key bundle's file is invalid");
  }
  BundleEntry entry;
  entry.room_id = std::string(room_id);
  entry.sender = event.sender;
  entry.sender_device = event.sender_device_id;
  entry.sender_curve25519 = event.sender_curve25519;
  entry.sender_ed25519 = event.sender_ed25519;
  entry.received_ms = state.now();
  // Once the join's inviter is known, a bundle from anyone else can never be
  // due: only its report is kept, never its file key.
  if (auto join = state.bundle_joins.find(entry.room_id);
      join != state.bundle_joins.end() && join->second.inviter != entry.sender) {
    entry.state = RoomKeyBundleReport::State::refused;
    entry.reason = std::string(kNotTheInviter);
  } else {
    std::string file_text = base::write_compact(*file);
    entry.sealed_file = seal_secret(state, kFileSealPurpose, file_text);
    base::secure_zero(file_text);
  }

  // ---- 2. kept; a newer message of the same user for the room replaces the older ----
  auto saved = save_bundle(state, entry);
  if (!saved) return saved;
  const std::string sender = entry.sender;
  const std::string device = entry.sender_device;
  state.bundles.insert_or_assign(bundle_key(entry.room_id, entry.sender), std::move(entry));
  auto bounded = keep_within_bound(state, kMaxKeptBundlesPerDevice, [&](const BundleEntry& kept) {
    return kept.sender == sender && kept.sender_device == device;
  });
  if (!bounded) return bounded;
  return keep_within_bound(state, kMaxKeptBundlesPerUser,
                           [&](const BundleEntry& kept) { return kept.sender == sender; });
}

base::Status detail::load_room_key_bundles(MachineState& state) {
  auto bundles = state.store.load_all(kRoomKeyBundleKind);
  if (!bundles) return bundles.failure();
  for (const auto& stored : *bundles) {
    auto entry = read_bundle(stored.value);
    if (!entry) return entry.failure();
    state.bundles.insert_or_assign(bundle_key(entry->room_id, entry->sender), std::move(*entry));
  }
  auto joins = state.store.load_all(kBundleJoinKind);
  if (!joins) return joins.failure();
  for (const auto& stored : *joins) {
    auto join = read_bundle_join(stored.value);
    if (!join) return join.failure();
    state.bundle_joins.insert_or_assign(stored.key, std::move(*join));
  }
  return base::ok();
}

// ---- 2. the join that makes a bundle due ----

base::Status CryptoMachine::room_joined_by_invitation(std::string_view room_id, std::string_view inviter) {
  auto& state = *state_;
  if (inviter.empty() || inviter == user_id_) return base::ok();
  // Joins whose window closed and whose bundle is not waiting are of no more use.
  for (auto it = state.bundle_joins.begin(); it != state.bundle_joins.end();) {
    auto bundle = state.bundles.find(bundle_key(it->first, it->second.inviter));
    const bool waiting = bundle != state.bundles.end() && bundle->second.state == RoomKeyBundleReport::State::waiting;
    if (it->first != room_id && !waiting && state.now() - it->second.joined_ms > kRoomKeyBundleWindowMs) {
      auto removed = state.store.remove(kBundleJoinKind, it->first);
      if (!removed) return removed;
      it = state.bundle_joins.erase(it);
    } else {
      ++it;
    }
  }
  BundleJoin join{std::string(inviter), state.now()};
  auto saved = save_bundle_join(state, room_id, join);
  if (!saved) return saved;
  state.bundle_joins.insert_or_assign(std::string(room_id), std::move(join));
  // The room's bundles from anyone but the inviter will never be due.
  for (auto& [key, bundle] : state.bundles) {
    if (bundle.room_id != room_id || bundle.sender == inviter ||
        bundle.state != RoomKeyBundleReport::State::waiting)
      continue;
    if (auto s = finish_bundle(state, bundle, RoomKeyBundleReport::State::refused, std::string(kNotTheInviter), 0);
        !s)
      return s;
  }
  return base::ok();
}

std::vector<std::pair<std::string, std::string>> CryptoMachine::room_key_bundles_due() const {
  const auto& state = *state_;
  std::vector<std::pair<std::int64_t, std::pair<std::string, std::string>>> due;
  for (const auto& [room_id, join] : state.bundle_joins) {
    auto bundle = state.bundles.find(bundle_key(room_id, join.inviter));
    if (bundle == state.bundles.end() || bundle->second.state != RoomKeyBundleReport::State::waiting) continue;
    // Kept before the join, or arrived shortly after it.
    if (bundle->second.received_ms - join.joined_ms > kRoomKeyBundleWindowMs) continue;
    due.push_back({join.joined_ms, {room_id, join.inviter}});
  }
  std::sort(due.begin(), due.end());
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& [at, room] : due) out.push_back(std::move(room));
  return out;
}

namespace {

BundleEntry* due_bundle(MachineState& state, std::string_view room_id) {
  auto join = state.bundle_joins.find(std::string(room_id));
  if (join == state.bundle_joins.end()) return nullptr;
  auto bundle = state.bundles.find(bundle_key(room_id, join->second.inviter));
  if (bundle == state.bundles.end() || bundle->second.state != RoomKeyBundleReport::State::waiting) return nullptr;
  return &bundle->second;
}

}  // namespace

base::Result<std::optional<AttachmentKey>> CryptoMachine::room_key_bundle_download(std::string_view room_id) {
  auto& state = *state_;
  auto* entry = due_bundle(state, room_id);
  if (!entry) return base::fail("No room key bundle is due for the room");
  auto refuse = [&](std::string reason) -> base::Result<std::optional<AttachmentKey>> {
    if (auto s = finish_bundle(state, *entry, RoomKeyBundleReport::State::refused, reason, 0); !s) return s.failure();
    return base::fail(std::move(reason));
  };
  auto user = state.users.find(entry->sender);
  if (user == state.users.end() || !user->second.tracked || user->second.outdated) {
    return std::optional<AttachmentKey>();  // the inviter's devices are still to be fetched
  }
  auto device = user->second.devices.find(entry->sender_device);
  if (device == user->second.devices.end() && !entry->devices_fetched_again) {
    // The list may predate the device: it is fetched once more before the bundle is refused.
    entry->devices_fetched_again = true;
    user->second.outdated = true;
    ++user->second.generation;
    if (auto saved = save_user(state, entry->sender); !saved) return saved.failure();
    return std::optional<AttachmentKey>();
  }
  if (device == user->second.devices.end() || device->second.curve25519 != entry->sender_curve25519 ||
      device->second.ed25519 != entry->sender_ed25519) {
    return refuse("The room key bundle came from a device that the inviting user does not list");
  }
  if (!device->second.cross_signed) {
    return refuse("The room key bundle came from a device that the inviting user did not sign");
  }
  auto file_text = open_secret(state, kFileSealPurpose, entry->sealed_file);
  if (!file_text) return refuse("The room key bundle's stored file is unreadable");
  auto file = base::parse_json(*file_text);
  base::secure_zero(*file_text);
  if (!file) return refuse("The room key bundle's stored file is unreadable");
  auto key = read_encrypted_file(*file);
  if (auto* object = file->if_object()) {
    if (auto* jwk = object->if_contains("key"); jwk && jwk->is_object()) {
      if (auto* k = jwk->as_object().if_contains("k"); k && k->is_string())
        base::secure_zero(k->as_string().data(), k->as_string().size());
    }
  }
  if (!key) return refuse("The room key bundle's file is invalid");
  return std::optional<AttachmentKey>(std::move(*key));
}

base::Status CryptoMachine::room_key_bundle_failed(std::string_view room_id, std::string_view reason) {
  auto* entry = due_bundle(*state_, room_id);
  if (!entry) return base::ok();
  return finish_bundle(*state_, *entry, RoomKeyBundleReport::State::refused, std::string(reason), 0);
}

// ---- 3. the import ----

base::Result<std::size_t> CryptoMachine::import_room_key_bundle(std::string_view room_id,
                                                                std::string_view bundle_json) {
  auto& state = *state_;
  auto* entry = due_bundle(state, room_id);
  if (!entry) return base::fail("No room key bundle is due for the room");
  auto bundle = read_room_key_bundle(bundle_json, room_id);
  std::size_t imported = 0;
  std::string refusal;
  auto status = state.store.atomically([&]() -> base::Status {
    if (!bundle) return finish_bundle(state, *entry, RoomKeyBundleReport::State::refused, bundle.error(), 0);
    if (bundle->room_keys.empty()) {
      refusal = bundle->other_rooms > 0 ? "The room key bundle holds only sessions of other rooms"
                                        : "The room key bundle holds no sessions of the room";
    }
    for (auto& key : bundle->room_keys) {
      auto session = InboundGroupSession::import(key.session_key);
      if (!session || session->id() != key.session_id) continue;
      auto taken = take_imported_session(state, InboundEntry{std::string(room_id), key.session_id, key.sender_key, "",
                                                             key.claimed_ed25519, true, std::move(*session),
                                                             entry->sender});
      if (!taken) return taken.failure();
      if (!*taken) continue;
      // A new or better copy goes to the backup again.
      const auto map_key = inbound_key(room_id, key.session_id);
      if (state.backed_up.erase(map_key) > 0) {
        if (auto removed = state.store.remove(kBackedUpKind, map_key); !removed) return removed;
      }
      ++imported;
    }
    if (!refusal.empty()) return finish_bundle(state, *entry, RoomKeyBundleReport::State::refused, refusal, 0);
    return finish_bundle(state, *entry, RoomKeyBundleReport::State::imported, "", imported);
  });
  if (!status) {
    // Nothing was kept: the keys in memory go back to the stored ones, and the
    // bundle waits for the next try.
    (void)reload_sessions();
    const auto key = bundle_key(entry->room_id, entry->sender);
    if (auto stored = state.store.load(kRoomKeyBundleKind, key); stored && *stored) {
      if (auto again = read_bundle(**stored)) state.bundles.insert_or_assign(key, std::move(*again));
    }
    return status.failure();
  }
  if (!bundle) return bundle.failure();
  if (!refusal.empty()) return base::fail(std::move(refusal));
  return imported;
}

std::vector<RoomKeyBundleReport> CryptoMachine::room_key_bundle_reports() const {
  std::vector<RoomKeyBundleReport> out;
  for (const auto& [key, entry] : state_->bundles) {
    out.push_back({entry.room_id, entry.sender, entry.sender_device, entry.state, entry.reason, entry.imported});
  }
  return out;
}

}  // namespace tovan::matrix::crypto
