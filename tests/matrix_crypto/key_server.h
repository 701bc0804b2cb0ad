/*
 * Plays the homeserver for crypto machines, answering their requests from maps of published keys,
 * cross-signing identities and to-device inboxes. A request goes from a machine through flush into
 * handle, and the answer returns through receive_response; what handle puts in an inbox reaches
 * the other device at its next sync. The server and the machines it makes read one test clock. A
 * machine has to learn of a room through update_room before send_room_message can share a key and
 * encrypt in it.
 */
#pragma once
// Test support: the key endpoints of a homeserver in memory, so that crypto
// machines can talk through nothing but their request descriptions.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/secret.h"
#include "matrix/crypto/crypto_machine.h"
#include "matrix/crypto/olm_objects.h"
#include "matrix/crypto/signing.h"

namespace tovan::matrix::crypto::test_support {
namespace json = boost::json;

// Machines made by new_device use this key, so a test that reopens one of them has to pass the
// same key.
inline const base::Secret kPickleKey = base::Secret::from_text("0123456789abcdef0123456789abcdef");

// An encrypted room with shared history and these members.
inline RoomCryptoInfo encrypted_room(std::vector<std::string> joined, std::vector<std::string> invited = {},
                                     RoomEncryptionSettings settings = {}) {
  RoomCryptoInfo info;
  // Any settings here, even the defaults, mark the room as encrypted; info without them does not.
  info.encryption = settings;
  info.history_visibility = "shared";
  info.joined = std::move(joined);
  info.invited = std::move(invited);
  return info;
}

// One device: its store, its machine and the to-device events waiting for it.
struct Device {
  std::string user_id;
  std::string device_id;
  // The machine works on this very store, so it is declared after it and destroyed first. The
  // store's address must stay the same while the machine lives, which holding the Device by
  // unique_ptr ensures.
  MemoryRecordStore store{};
  std::unique_ptr<CryptoMachine> machine{};
};

// The key endpoints of a homeserver, in memory, so that machines can talk
// through nothing but their request descriptions.
class KeyServer {
 public:
  // The clock is borrowed and must outlive the server and the machines made through it.
  explicit KeyServer(base::TestClock& clock) : clock_(clock) {}

  // Creates the machine on the store inside the new Device and flushes at once, so the device is
  // returned with its keys already published: 50 one-time keys and a fallback key.
  std::unique_ptr<Device> new_device(std::string user_id, std::string device_id) {
    auto device = std::make_unique<Device>();
    device->user_id = std::move(user_id);
    device->device_id = std::move(device_id);
    auto machine = CryptoMachine::create(device->user_id, device->device_id, device->store, kPickleKey, clock_);
    EXPECT_TRUE(machine.ok()) << machine.error();
    device->machine = std::move(machine).value();
    flush(*device);
    return device;
  }

  // Answers one request and updates the server's state on the way. Segment 3 of the path picks the
  // family and segment 4 the endpoint, or the event type for sendToDevice. An unknown request
  // fails the test instead of passing unnoticed. The caller must hand the answer to
  // receive_response, or the machine goes on waiting for it.
  json::value handle(const Device& from, const OutgoingRequest& request) {
    requests_seen.push_back(request.path.back());
    auto body = request.body.empty() ? json::object() : json::parse(request.body).as_object();
    const auto& path = request.path;
    EXPECT_GE(path.size(), 4u);
    EXPECT_EQ(path[0], "_matrix");
    if (path[3] == "keys" && path[4] == "upload") {
      EXPECT_EQ(request.method, "POST");
      // The entry is made at the first upload. Parts that a request leaves out stay as they were,
      // so a top-up of one-time keys does not erase the device keys.
      auto& keys = devices_[from.user_id][from.device_id];
      if (auto* device_keys = body.if_contains("device_keys")) keys.device_keys = device_keys->as_object();
      if (auto* otks = body.if_contains("one_time_keys")) {
        // New keys go to the back of the queue and claims take from the front, so the oldest are
        // handed out first.
        for (auto& [id, key] : otks->as_object()) keys.one_time_keys.emplace_back(std::string(id), key.as_object());
      }
      if (auto* fallback = body.if_contains("fallback_keys")) {
        for (auto& [id, key] : fallback->as_object()) {
          // Replaces the previous fallback key and starts as unused, which the next sync reports
          // to the device.
          keys.fallback = {std::string(id), key.as_object()};
          keys.fallback_used = false;
        }
      }
      return json::object{{"one_time_key_counts",
                           json::object{{"signed_curve25519", static_cast<std::int64_t>(keys.one_time_keys.size())}}}};
    }
    if (path[3] == "keys" && path[4] == "device_signing") {
      auto& identity = identities_[from.user_id];
      identity = body;  // master_key, self_signing_key, user_signing_key
      return json::object();
    }
    if (path[3] == "keys" && path[4] == "signatures") {
      for (auto& [user, by_key] : body) {
        for (auto& [key_id, signed_object] : by_key.as_object()) {
          // The key ID decides what is being signed: the user's master public key means the master
          // key itself, anything else is taken as a device ID, such as ALICEDEV.
          json::object* target = nullptr;
          auto& identity = identities_[std::string(user)];
          if (auto* master = identity.if_contains("master_key");
              master && master->at("keys").as_object().begin()->value().as_string() == key_id) {
            target = &master->as_object();
          } else {
            target = &devices_[std::string(user)][std::string(key_id)].device_keys;
          }
          auto& all = (*target)["signatures"];
          // Signatures are nested by user and then by key ID. Missing levels are added and
          // existing ones kept, so a cross-signing signature joins the device's own instead of
          // replacing it.
          if (!all.is_object()) all = json::object();
          auto& mine = all.as_object()[user];
          if (!mine.is_object()) mine = json::object();
          auto& signatures = mine.as_object();
          for (auto& [id, signature] : signed_object.at("signatures").at(user).as_object()) signatures[id] = signature;
        }
      }
      return json::object{{"failures", json::object()}};
    }
    if (path[3] == "keys" && path[4] == "query") {
      json::object device_keys, masters, self_signings, user_signings;
      for (auto& [user, ignored] : body.at("device_keys").as_object()) {
        json::object by_device;
        for (auto& [device_id, keys] : devices_[std::string(user)]) {
          // Looking a device up in the map is enough to create an empty entry, so devices that
          // never published keys are left out here.
          if (!keys.device_keys.empty()) by_device[device_id] = keys.device_keys;
        }
        // Changes a signed field after the signing, so the signatures no longer match. It affects
        // the first user of the query alone and then switches itself off.
        if (tamper_next_query) {
          for (auto& [device_id, keys] : by_device) keys.as_object()["algorithms"] = json::array{"tampered"};
          tamper_next_query = false;
        }
        device_keys[user] = std::move(by_device);
        auto& identity = identities_[std::string(user)];
        if (auto* master = identity.if_contains("master_key")) masters[user] = *master;
        if (auto* ssk = identity.if_contains("self_signing_key")) self_signings[user] = *ssk;
        // The user-signing key is shown to its owner only; the other keys go to whoever asks.
        if (auto* usk = identity.if_contains("user_signing_key"); usk && user == from.user_id) user_signings[user] = *usk;
      }
      return json::object{{"device_keys", std::move(device_keys)},
                          {"master_keys", std::move(masters)},
                          {"self_signing_keys", std::move(self_signings)},
                          {"user_signing_keys", std::move(user_signings)}};
    }
    if (path[3] == "keys" && path[4] == "claim") {
      json::object claimed;
      for (auto& [user, by_device] : body.at("one_time_keys").as_object()) {
        json::object out;
        for (auto& [device_id, algorithm] : by_device.as_object()) {
          auto& keys = devices_[std::string(user)][std::string(device_id)];
          if (!keys.one_time_keys.empty()) {
            // Copied out before the pop destroys the entry. A one-time key is given to one claim
            // and is then gone.
            auto [id, key] = keys.one_time_keys.front();
            keys.one_time_keys.pop_front();
            out[device_id] = json::object{{id, key}};
          } else if (!keys.fallback.first.empty() && allow_fallback) {
            // The fallback key stays, so further claims get the same one until the device uploads
            // another. The flag makes the next sync report it as used.
            keys.fallback_used = true;
            out[device_id] = json::object{{keys.fallback.first, keys.fallback.second}};
          }
        }
        // A device with no key to give is just absent from the answer; the claim as a whole still
        // succeeds.
        claimed[user] = std::move(out);
      }
      return json::object{{"one_time_keys", std::move(claimed)}};
    }
    if (path[3] == "sendToDevice") {
      EXPECT_EQ(request.method, "PUT");
      EXPECT_EQ(path[5], request.id);  // the transaction ID is the request's ID
      for (auto& [user, by_device] : body.at("messages").as_object()) {
        for (auto& [device_id, content] : by_device.as_object()) {
          // The sender is filled in from the device that made the request, not from the content.
          inboxes_[std::string(user)][std::string(device_id)].push_back(
              json::object{{"sender", from.user_id}, {"type", path[4]}, {"content", content}});
        }
      }
      return json::object();
    }
    ADD_FAILURE() << "unexpected request " << request.body;
    return json::object();
  }

  // Runs every request the machine wants now.
  void flush(Device& device) {
    // Takes the requests due at this moment. Those that the answers give rise to wait for the next
    // call, which is why some tests flush twice.
    auto requests = device.machine->outgoing_requests();
    ASSERT_TRUE(requests.ok()) << requests.error();
    for (const auto& request : *requests) {
      ASSERT_TRUE(device.machine->receive_response(request.id, handle(device, request)).ok());
    }
  }

  // One sync: the waiting to-device events, key counts and device-list changes.
  SyncOutcome sync(Device& device, std::vector<std::string> changed = {}, std::vector<std::string> left = {}) {
    json::array events;
    auto& inbox = inboxes_[device.user_id][device.device_id];
    for (auto& event : inbox) events.push_back(event);
    // Events are delivered once. One that the machine refuses does not come back unless the test
    // puts it into the inbox again.
    inbox.clear();
    auto& keys = devices_[device.user_id][device.device_id];
    SyncChanges changes;
    // Points at the local array, which has to live until receive_sync_changes returns.
    changes.to_device_events = &events;
    changes.changed_users = std::move(changed);
    changes.left_users = std::move(left);
    changes.one_time_key_count = static_cast<std::int64_t>(keys.one_time_keys.size());
    // Set even when it stays empty: an empty list says that the fallback key was used, while no
    // list at all says that the server does not report it.
    changes.unused_fallback_key_types = std::vector<std::string>{};
    if (!keys.fallback.first.empty() && !keys.fallback_used) changes.unused_fallback_key_types->push_back("signed_curve25519");
    auto outcome = device.machine->receive_sync_changes(changes);
    EXPECT_TRUE(outcome.ok()) << outcome.error();
    // Sends what the sync made due, such as new one-time keys or a device query. The outcome
    // returned is from before these requests.
    flush(device);
    return outcome.ok() ? std::move(outcome).value() : SyncOutcome{};
  }

  // Shares the room key as the machine asks, then encrypts; gives the event as
  // the server would deliver it.
  json::value send_room_message(Device& device, std::string_view room_id, std::string_view body) {
    // One round can make the next possible: a key claim must be answered before the room key can
    // be sent over the new session. An empty round means that the machine is ready, and ten is a
    // cap so that the loop ends.
    for (int round = 0; round < 10; ++round) {
      auto requests = device.machine->prepare_room_send(room_id);
      EXPECT_TRUE(requests.ok()) << requests.error();
      if (!requests.ok() || requests->empty()) break;
      for (const auto& request : *requests) {
        EXPECT_TRUE(device.machine->receive_response(request.id, handle(device, request)).ok());
      }
    }
    auto content = device.machine->encrypt_room_event(
        room_id, "m.room.message", json::object{{"msgtype", "m.text"}, {"body", body}});
    EXPECT_TRUE(content.ok()) << (content.ok() ? "" : content.error());
    // Null tells the caller that the send failed.
    if (!content.ok()) return nullptr;
    return json::object{{"type", "m.room.encrypted"},
                        {"sender", device.user_id},
                        {"event_id", "$" + std::to_string(++event_counter_)},
                        {"origin_server_ts", clock_.now_ms()},
                        {"room_id", room_id},
                        {"content", json::parse(*content)}};
  }

  // Publishes a device that exists only as a bare account (for rooms with many devices).
  void publish_bare_device(const std::string& user_id, const std::string& device_id, Account& account) {
    // Builds what a machine's first upload would carry, with real signatures, because machines
    // drop devices whose signatures do not fit. It is written straight into the map, so
    // requests_seen does not show it. The single one-time key serves one claim.
    auto identity = account.identity_keys();
    json::object keys{{"algorithms", json::array{"m.olm.v1.curve25519-aes-sha2", "m.megolm.v1.aes-sha2"}},
                      {"device_id", device_id},
                      {"keys", json::object{{"curve25519:" + device_id, identity.curve25519},
                                            {"ed25519:" + device_id, identity.ed25519}}},
                      {"user_id", user_id}};
    auto sign = [&](std::string_view m) { return account.sign(m); };
    EXPECT_TRUE(sign_json(keys, user_id, "ed25519:" + device_id, sign).ok());
    account.generate_one_time_keys(1);
    auto otk = account.unpublished_one_time_keys().at(0);
    json::object key{{"key", otk.key}};
    EXPECT_TRUE(sign_json(key, user_id, "ed25519:" + device_id, sign).ok());
    auto& stored = devices_[user_id][device_id];
    stored.device_keys = std::move(keys);
    stored.one_time_keys.emplace_back("signed_curve25519:" + otk.key_id, std::move(key));
  }

  std::size_t one_time_keys_on_server(const Device& device) {
    return devices_[device.user_id][device.device_id].one_time_keys.size();
  }
  void drain_one_time_keys(const Device& device) { devices_[device.user_id][device.device_id].one_time_keys.clear(); }
  std::size_t waiting_to_device(const Device& device) { return inboxes_[device.user_id][device.device_id].size(); }
  // A live reference into the server's state, through which tests alter, repeat or invent waiting
  // events.
  json::array& inbox(const Device& device) { return inboxes_[device.user_id][device.device_id]; }

  std::vector<std::string> requests_seen;
  bool tamper_next_query = false;
  // When false, a device without one-time keys is left out of claims even if it has a fallback
  // key.
  bool allow_fallback = true;

 private:
  struct Keys {
    json::object device_keys;
    std::deque<std::pair<std::string, json::object>> one_time_keys;
    std::pair<std::string, json::object> fallback;
    bool fallback_used = false;
  };
  base::TestClock& clock_;
  std::map<std::string, std::map<std::string, Keys>> devices_;
  std::map<std::string, std::map<std::string, json::array>> inboxes_;
  std::map<std::string, json::object> identities_;
  int event_counter_ = 0;
};

}  // namespace tovan::matrix::crypto::test_support
