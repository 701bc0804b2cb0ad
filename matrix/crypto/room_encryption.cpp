// Megolm: the outbound room key of each encrypted room (creation, rotation,
// sharing over Olm) and decryption of room events with the keys received.

#include <algorithm>

#include "base/crypto.h"
#include "base/json.h"
#include "matrix/crypto/crypto_machine.h"
#include "matrix/crypto/machine_state.h"
#include "matrix/detail/sqlite.h"

namespace tovan::matrix::crypto {

using namespace detail;

namespace {

// Rotation settings outside these bounds would make a room key either useless
// or close to eternal.
constexpr std::int64_t kMinRotationMs = 60 * 60 * 1000;
constexpr std::int64_t kMaxRotationMs = 7LL * 24 * 60 * 60 * 1000;
constexpr std::int64_t kMaxRotationMsgs = 10000;
constexpr std::size_t kDevicesPerShareRequest = 250;

std::string index_key(std::string_view room_id, std::string_view session_id, std::uint32_t index) {
  return inbound_key(room_id, session_id) + "\n" + std::to_string(index);
}

RoomEventDecryption undecryptable(const json::value& event, std::string reason, std::string session_id = {}) {
  RoomEventDecryption out;
  out.event_json = base::write_compact(event);
  out.reason = std::move(reason);
  out.session_id = std::move(session_id);
  return out;
}

}  // namespace

bool CryptoMachine::is_room_encrypted(std::string_view room_id) const {
  auto it = state_->rooms.find(std::string(room_id));
  return it != state_->rooms.end() && it->second.encryption.has_value();
}

base::Status CryptoMachine::update_room(std::string_view room_id, const RoomCryptoInfo& info) {
  auto& stored = state_->rooms[std::string(room_id)];
  auto previous = stored.encryption;
  stored = info;
  // Encryption, once on, stays on: state that claims otherwise is ignored.
  if (!stored.encryption && previous) stored.encryption = previous;
  if (stored.encryption) {
    auto& settings = *stored.encryption;
    settings.rotation_period_ms = std::clamp(settings.rotation_period_ms, kMinRotationMs, kMaxRotationMs);
    settings.rotation_period_msgs = std::clamp<std::int64_t>(settings.rotation_period_msgs, 1, kMaxRotationMsgs);
  }
  auto saved = save_room(*state_, room_id);
  if (!saved) return saved;
  if (!stored.encryption) return base::ok();
  std::vector<std::string> members = stored.joined;
  members.insert(members.end(), stored.invited.begin(), stored.invited.end());
  return update_tracked_users(members);
}

std::set<std::string> CryptoMachine::room_key_recipients(std::string_view room_id) const {
  std::set<std::string> out;
  auto it = state_->rooms.find(std::string(room_id));
  if (it == state_->rooms.end()) return out;
  const auto& info = it->second;
  out.insert(info.joined.begin(), info.joined.end());
  // Invited members may read what is sent from their invitation on, unless
  // the room shows history to joined members only.
  if (info.history_visibility != "joined") out.insert(info.invited.begin(), info.invited.end());
  return out;
}

base::Status CryptoMachine::rotate_if_needed(std::string_view room_id, const std::set<std::string>& recipients) {
  auto& state = *state_;
  const auto& info = state.rooms.at(std::string(room_id));
  const auto& settings = *info.encryption;
  const bool shared_history = history_is_shared(info.history_visibility);
  auto it = state.outbound.find(std::string(room_id));
  bool rotate = it == state.outbound.end();
  if (!rotate) {
    const auto& out = it->second;
    rotate = state.now() - out.created_ms >= settings.rotation_period_ms ||
             out.message_count >= settings.rotation_period_msgs || out.settings.algorithm != settings.algorithm ||
             out.shared_history != shared_history;
    // Someone who had the key and is no longer a recipient (left, or a
    // device that was removed) must not read what comes next.
    for (const auto& [user_id, devices] : out.shared_with) {
      if (rotate) break;
      auto user = state.users.find(user_id);
      if (!recipients.count(user_id) || user == state.users.end()) {
        rotate = true;
        break;
      }
      for (const auto& [device_id, curve] : devices) {
        auto device = user->second.devices.find(device_id);
        if (device == user->second.devices.end() || device->second.curve25519 != curve) {
          rotate = true;
          break;
        }
      }
    }
    for (const auto& [user_id, devices] : out.withheld) {
      if (!recipients.count(user_id)) rotate = true;
    }
  }
  if (!rotate) return base::ok();

  OutboundEntry entry{OutboundGroupSession::create()};
  entry.session_id = entry.session.id();
  entry.created_ms = state.now();
  entry.shared_history = shared_history;
  entry.settings = settings;
  // Our own copy, so that this device reads what it sends.
  auto inbound = InboundGroupSession::create(entry.session.session_key());
  if (!inbound) return inbound.failure();
  auto added = add_inbound_session(state, InboundEntry{std::string(room_id), entry.session_id, identity_.curve25519,
                                                       user_id_, identity_.ed25519, false, std::move(*inbound)});
  if (!added) return added;
  auto saved = save_outbound(state, room_id, entry);
  if (!saved) return saved;
  state.outbound.insert_or_assign(std::string(room_id), std::move(entry));
  return base::ok();
}

base::Result<std::vector<OutgoingRequest>> CryptoMachine::prepare_room_send(std::string_view room_id) {
  auto& state = *state_;
  if (!is_room_encrypted(room_id)) return base::fail("The room is not encrypted");
  if (state.rooms.at(std::string(room_id)).encryption->algorithm != kMegolmAlgorithm) {
    return base::fail("The room uses an unsupported encryption algorithm");
  }
  auto recipients = room_key_recipients(room_id);
  recipients.insert(user_id_);

  // 1. Current device lists for every recipient.
  auto tracked = update_tracked_users({recipients.begin(), recipients.end()});
  if (!tracked) return tracked.failure();
  std::vector<std::string> outdated;
  for (const auto& user_id : recipients) {
    if (state.users[user_id].outdated) outdated.push_back(user_id);
  }
  if (!outdated.empty()) return std::vector<OutgoingRequest>{keys_query_request(outdated)};

  // 2. A room key that every recipient may have.
  auto rotated = rotate_if_needed(room_id, recipients);
  if (!rotated) return rotated.failure();
  auto& outbound = state.outbound.at(std::string(room_id));

  // 3. Devices still without the key, and Olm sessions for them.
  std::vector<const DeviceInfo*> missing;
  std::vector<std::pair<std::string, std::string>> to_claim;
  for (const auto& user_id : recipients) {
    for (const auto& [device_id, device] : state.users[user_id].devices) {
      if (user_id == user_id_ && device_id == device_id_) continue;
      if (std::find(device.algorithms.begin(), device.algorithms.end(), kMegolmAlgorithm) ==
          device.algorithms.end()) {
        continue;
      }
      auto shared = outbound.shared_with.find(user_id);
      if (shared != outbound.shared_with.end() && shared->second.count(device_id)) continue;
      auto withheld = outbound.withheld.find(user_id);
      if (withheld != outbound.withheld.end() && withheld->second.count(device_id)) continue;
      if (best_session(state, device.curve25519)) {
        missing.push_back(&device);
        continue;
      }
      auto failed = state.failed_claims.find({user_id, device_id});
      if (failed != state.failed_claims.end() && state.now() - failed->second < kClaimRetryMs) {
        // No one-time key was to be had: this device cannot get this key.
        outbound.withheld[user_id].insert(device_id);
        continue;
      }
      to_claim.emplace_back(user_id, device_id);
    }
  }
  if (!to_claim.empty()) {
    auto request = keys_claim_request(to_claim);
    return std::vector<OutgoingRequest>{std::move(request)};
  }
  auto saved = save_outbound(state, room_id, outbound);
  if (!saved) return saved.failure();
  if (missing.empty()) return std::vector<OutgoingRequest>{};

  // 4. The room key itself, over Olm, at its current index.
  json::object room_key;
  room_key["algorithm"] = kMegolmAlgorithm;
  room_key["room_id"] = room_id;
  room_key["session_id"] = outbound.session_id;
  room_key["session_key"] = outbound.session.session_key();
  room_key["shared_history"] = outbound.shared_history;
  // Large rooms are shared in several requests, each of a bounded size.
  std::vector<OutgoingRequest> requests;
  for (std::size_t first = 0; first < missing.size(); first += kDevicesPerShareRequest) {
    json::object messages;
    PendingRequest pending{PendingRequest::Kind::RoomKeyShare};
    pending.room_id = room_id;
    pending.session_id = outbound.session_id;
    const auto last = std::min(missing.size(), first + kDevicesPerShareRequest);
    for (std::size_t i = first; i < last; ++i) {
      const auto* device = missing[i];
      auto encrypted = olm_encrypt_for(state, *this, *device, "m.room_key", room_key);
      if (!encrypted) return encrypted.failure();
      auto& by_user = messages[device->user_id];
      if (!by_user.is_object()) by_user = json::object();
      by_user.as_object()[device->device_id] = std::move(*encrypted);
      pending.devices.emplace_back(device->user_id, device->device_id);
    }
    auto id = new_request_id();
    requests.push_back({id, "PUT", client_path({"sendToDevice", "m.room.encrypted", id}),
                        base::write_compact(json::object{{"messages", std::move(messages)}})});
    state.pending[id] = std::move(pending);
  }
  return requests;
}

base::Result<std::string> CryptoMachine::encrypt_room_event(std::string_view room_id, std::string_view event_type,
                                                            const json::object& content) {
  auto& state = *state_;
  if (!is_room_encrypted(room_id)) return base::fail("The room is not encrypted");
  auto it = state.outbound.find(std::string(room_id));
  if (it == state.outbound.end()) return base::fail("The room key has not been shared yet");
  // Nothing is encrypted under a key that is due for rotation or that a
  // recipient device still lacks: prepare_room_send must have finished.
  auto recipients = room_key_recipients(room_id);
  recipients.insert(user_id_);
  auto& outbound = it->second;
  const auto& settings = *state.rooms.at(std::string(room_id)).encryption;
  if (state.now() - outbound.created_ms >= settings.rotation_period_ms ||
      outbound.message_count >= settings.rotation_period_msgs) {
    return base::fail("The room key has not been shared yet");
  }
  for (const auto& user_id : recipients) {
    auto user = state.users.find(user_id);
    if (user == state.users.end() || user->second.outdated) return base::fail("The room key has not been shared yet");
    for (const auto& [device_id, device] : user->second.devices) {
      if (user_id == user_id_ && device_id == device_id_) continue;
      if (std::find(device.algorithms.begin(), device.algorithms.end(), kMegolmAlgorithm) ==
          device.algorithms.end()) {
        continue;
      }
      auto shared = outbound.shared_with.find(user_id);
      auto withheld = outbound.withheld.find(user_id);
      bool has = (shared != outbound.shared_with.end() && shared->second.count(device_id)) ||
                 (withheld != outbound.withheld.end() && withheld->second.count(device_id));
      if (!has) return base::fail("The room key has not been shared yet");
    }
  }

  json::object payload;
  payload["content"] = content;
  payload["room_id"] = room_id;
  payload["type"] = event_type;
  auto text = base::write_compact(payload);
  auto ciphertext = outbound.session.encrypt(text);
  base::secure_zero(text);
  ++outbound.message_count;
  auto saved = save_outbound(state, room_id, outbound);
  if (!saved) return saved.failure();

  json::object encrypted;
  encrypted["algorithm"] = kMegolmAlgorithm;
  encrypted["ciphertext"] = ciphertext;
  encrypted["device_id"] = device_id_;
  encrypted["sender_key"] = identity_.curve25519;
  encrypted["session_id"] = outbound.session_id;
  // Relations stay readable to the server so that it can aggregate them.
  if (const auto* relation = content.if_contains("m.relates_to")) encrypted["m.relates_to"] = *relation;
  return base::write_compact(encrypted);
}

RoomEventDecryption CryptoMachine::decrypt_room_event(std::string_view room_id, const json::value& raw) {
  auto& state = *state_;
  const auto* event = raw.if_object();
  if (!event) return undecryptable(raw, "The event is malformed.");
  const auto* content = object_member(*event, "content");
  if (text_member(*event, "type") != "m.room.encrypted" || !content) {
    return undecryptable(raw, "The event is not encrypted.");
  }
  if (text_member(*content, "algorithm") != kMegolmAlgorithm) {
    return undecryptable(raw, "The event uses an unsupported encryption algorithm.");
  }
  const auto session_id = std::string(text_member(*content, "session_id"));
  const auto* ciphertext = string_member(*content, "ciphertext");
  if (session_id.empty() || !ciphertext) return undecryptable(raw, "The event is malformed.");
  auto it = state.inbound.find(inbound_key(room_id, session_id));
  if (it == state.inbound.end()) return undecryptable(raw, "The room key for this message is missing.", session_id);
  auto& inbound = it->second;
  const auto sender = std::string(text_member(*event, "sender"));
  if (!inbound.sender_user.empty() && inbound.sender_user != sender) {
    return undecryptable(raw, "The message's sender does not own its room key.", session_id);
  }

  auto plaintext = inbound.session.decrypt(*ciphertext);
  if (!plaintext) {
    const bool too_early = plaintext.error().find("UNKNOWN_MESSAGE_INDEX") != std::string::npos;
    return undecryptable(raw,
                         too_early ? "The room key for this message does not reach back this far."
                                   : "The message could not be decrypted.",
                         session_id);
  }

  // Each message index is used once: the same index under another event is a replay.
  const auto event_id = std::string(text_member(*event, "event_id"));
  const auto* ts_value = event->if_contains("origin_server_ts");
  const std::int64_t ts = ts_value && ts_value->is_int64() ? ts_value->as_int64() : 0;
  const auto key = index_key(room_id, session_id, plaintext->message_index);
  const auto record = base::write_compact(json::object{{"event_id", event_id}, {"origin_server_ts", ts}});
  auto seen = state.store.load(kMegolmIndexKind, key);
  std::string refusal;
  // The store's own failure (a damaged store, a full disk) is what the user
  // must learn, not that this one message is unreadable.
  if (!seen) {
    refusal = seen.error();
  } else if (seen->has_value()) {
    if (**seen != record) refusal = "The message was replayed.";
  } else if (auto saved = state.store.save(kMegolmIndexKind, key, record); !saved) {
    refusal = saved.error();
  }
  if (!refusal.empty()) {
    base::secure_zero(plaintext->text);
    const bool damaged = refusal == sql::kDamagedStore;
    store_damage_seen_ = store_damage_seen_ || damaged;
    RoomEventDecryption refused = undecryptable(raw, std::move(refusal), session_id);
    refused.store_damaged = damaged;
    return refused;
  }

  auto parsed = base::parse_json(plaintext->text);
  base::secure_zero(plaintext->text);
  const auto* clear = parsed ? parsed->if_object() : nullptr;
  const auto* clear_content = clear ? object_member(*clear, "content") : nullptr;
  const auto clear_type = clear ? std::string(text_member(*clear, "type")) : std::string();
  if (!clear_content || clear_type.empty()) return undecryptable(raw, "The decrypted message is malformed.", session_id);
  if (text_member(*clear, "room_id") != room_id) {
    return undecryptable(raw, "The message was encrypted for another room.", session_id);
  }

  json::object decrypted = *event;
  decrypted["type"] = clear_type;
  json::object new_content = *clear_content;
  if (const auto* relation = content->if_contains("m.relates_to"); relation && !new_content.contains("m.relates_to")) {
    new_content["m.relates_to"] = *relation;
  }
  decrypted["content"] = std::move(new_content);

  RoomEventDecryption out;
  out.decrypted = true;
  out.event_json = base::write_compact(decrypted);
  out.session_id = session_id;
  out.sender_curve25519 = inbound.sender_key;
  out.sender_ed25519 = inbound.claimed_ed25519;
  if (auto user = state.users.find(sender); user != state.users.end()) {
    for (const auto& [id, device] : user->second.devices) {
      if (device.curve25519 == inbound.sender_key && device.ed25519 == inbound.claimed_ed25519) {
        out.sender_device_verified = true;
      }
    }
  }
  if (sender == user_id_ && inbound.sender_key == identity_.curve25519) out.sender_device_verified = true;
  // Anyone can encrypt to a backup's public key: keys from there prove nothing about their sender.
  if (inbound.imported) out.sender_device_verified = false;
  return out;
}

OutgoingRequest CryptoMachine::keys_claim_request(const std::vector<std::pair<std::string, std::string>>& devices) {
  json::object wanted;
  for (const auto& [user_id, device_id] : devices) {
    auto& by_user = wanted[user_id];
    if (!by_user.is_object()) by_user = json::object();
    by_user.as_object()[device_id] = "signed_curve25519";
  }
  PendingRequest pending{PendingRequest::Kind::KeysClaim};
  pending.devices = devices;
  OutgoingRequest request{new_request_id(), "POST", client_path({"keys", "claim"}),
                          base::write_compact(json::object{{"one_time_keys", std::move(wanted)}, {"timeout", 10000}})};
  state_->pending[request.id] = std::move(pending);
  return request;
}

}  // namespace tovan::matrix::crypto
