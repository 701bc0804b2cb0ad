/*
 * Signs test accounts in through the client library and builds the command contexts that the
 * handlers take, backed by in-memory maps and call logs. A test usually calls sign_in, creates
 * rooms and events with the homeserver helpers, calls sync_now, and then passes room_context or
 * timeline_context to a handler. The contexts hold callbacks that point back into the Relations
 * and ScheduledFetches objects, so those two must outlive every context made from them. Helpers
 * that return a value report failures as non-fatal expectations, which leaves callers to assert on
 * what they need.
 */
#pragma once
// What the bridge's room and timeline tests share: accounts signed in through the
// library on their own stores, with the bridge's command contexts around them.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "bridge/event_json.h"
#include "bridge/rooms/room_commands.h"
#include "bridge/timeline/timeline_commands.h"
#include "matrix/client.h"
#include "matrix/crypto/olm_objects.h"
#include "matrix/encryption.h"
#include "run_async.h"
#include "temp_folder.h"
#include "tests/bridge_timeline/json_test_support.h"
#include "tests/support/homeserver.h"

namespace tovan::bridge::scene {

using matrix::testing::run_async;
using matrix::testing::TempFolder;
namespace json = boost::json;

inline constexpr std::string_view kPassphrase = "store passphrase for bridge tests";

// A tiny valid PNG (1×1, one grey pixel), for avatars the server can thumbnail.
inline const std::string& tiny_png() {
  // Built by a lambda on the first call and kept for the program's life, so the returned reference
  // stays valid. The decode result is dereferenced unchecked because the input is a fixed literal.
  static const std::string png = [] {
    auto bytes = base::hex_decode(
        "89504e470d0a1a0a0000000d49484452000000010000000108000000003a7e9b550000000a49444154789c636800000082008177"
        "cd72b60000000049454e44ae426082");
    return std::string(bytes->begin(), bytes->end());
  }();
  return png;
}

// An account's device: a client on its own store, signed in, synced once.
struct Account {
  test::TestUser user;
  // Held by pointer, so moving an Account out of sign_in leaves the TempFolder object where it is.
  // Both folders are declared before client and encryption; members are destroyed in reverse
  // order, so the account lets go of those two before its folders.
  std::unique_ptr<TempFolder> folder = std::make_unique<TempFolder>();
  std::unique_ptr<TempFolder> avatars = std::make_unique<TempFolder>();
  std::shared_ptr<matrix::Client> client;
  std::shared_ptr<matrix::Encryption> encryption;

  // The returned function owns a copy of the folder path, so it stays usable after the Account is
  // moved or gone. Hashing the key turns a URI with slashes and colons into one flat file name, 64
  // hex digits plus ".img". It only computes the path: nothing is created, and the file need not
  // exist.
  AvatarCachePath avatar_cache() const {
    std::filesystem::path folder = avatars->path / "avatars";
    return [folder](std::string_view key) -> std::optional<std::filesystem::path> {
      return folder / (base::hex_encode(base::sha256(key)) + ".img");
    };
  }
};

// Opens the store, logs in and, on request, sets up encryption for the new device. ASSERT macros
// need a void function, so failures are recorded with EXPECT and show up as a null client or
// encryption, which tests check before going on. No sync is requested here; tests call sync_now
// once their rooms exist.
inline Account sign_in(const test::Homeserver& server, const test::TestUser& user, bool with_encryption) {
  Account account;
  account.user = user;
  auto client = matrix::Client::open(server.base_url, account.folder->path, base::SecretView(kPassphrase));
  EXPECT_TRUE(client) << (client ? "" : client.error());
  if (!client) return account;
  account.client = *client;
  auto session = run_async(account.client->login_password(
      user.localpart, base::SecretView(std::string_view(user.password)), "Tovan Chat"));
  EXPECT_TRUE(session) << (session ? "" : session.error());
  if (with_encryption) {
    auto encryption = matrix::Encryption::create_for_new_device(account.client);
    EXPECT_TRUE(encryption) << (encryption ? "" : encryption.error());
    if (encryption) {
      account.encryption = *encryption;
      auto set_up = run_async(account.encryption->set_up_new_device());
      EXPECT_TRUE(set_up) << set_up.error();
    }
  }
  return account;
}

// A failed sync marks the test as failed and gives an empty response, so callers can read its
// fields without a check of their own.
inline matrix::SyncResponse sync_now(Account& account) {
  auto result = run_async(account.client->sync(matrix::SyncSettings{}));
  EXPECT_TRUE(result) << (result ? "" : result.error());
  return result ? std::move(*result) : matrix::SyncResponse{};
}

// The bridge's relation map as far as these commands use it: relation events by
// room and event ID, redacted IDs by room.
struct Relations {
  // Guards both maps. The callbacks and the tests take it; record() does not, because its caller
  // already holds it and std::mutex cannot be locked twice by one thread.
  std::mutex mutex;
  // The inner map is sorted by event ID, so relations are handed out in ID order, which says
  // nothing about when they were sent.
  std::map<std::string, std::map<std::string, json::value>> events;
  std::map<std::string, std::set<std::string>> redacted;

  // Files one event, with the mutex held by the caller. A redaction removes its target from the
  // stored relations, an edit, reaction or poll relation is stored, and other events are ignored.
  void record(std::string_view room, const json::value& event) {
    const std::string type = event_type_or_unknown(event);
    if (type == "m.room.redaction") {
      auto target = json_text(base::member(event, "redacts"));
      // Newer room versions carry the redacted ID inside content instead of at the top level, so
      // both places are read.
      if (!target) target = json_text(json_path(event, {"content", "redacts"}));
      if (!target) return;
      // The ID is remembered even when the target has not been recorded. Pages run from newest to
      // oldest, so a redaction is often seen before the event it removes, and the check further
      // down then keeps that event out.
      redacted[std::string(room)].insert(std::string(*target));
      events[std::string(room)].erase(std::string(*target));
      return;
    }
    auto id = json_text(base::member(event, "event_id"));
    if (!id) return;
    const bool edit = type == "m.room.message" &&
                      json_text(json_path(event, {"content", "m.relates_to", "rel_type"})) == "m.replace";
    if (type != "m.reaction" && !edit && !is_poll_relation_event_type(type)) return;
    if (redacted[std::string(room)].count(std::string(*id))) return;
    // emplace keeps the first copy, so recording overlapping pages again changes nothing.
    events[std::string(room)].emplace(std::string(*id), event);
  }

  // Records the page and answers with the room's whole stored set, including relations from
  // earlier pages. An edit found on a newer page can therefore still reach its message on an older
  // one. One lock covers both steps.
  RecordPageRelations recorder() {
    return [this](std::string_view room, const std::vector<json::value>& page) -> base::Result<std::vector<json::value>> {
      std::lock_guard lock(mutex);
      for (const auto& event : page) record(room, event);
      std::vector<json::value> out;
      for (const auto& [id, event] : events[std::string(room)]) out.push_back(event);
      return out;
    };
  }
  RelationRedacted redaction_test() {
    return [this](std::string_view room, std::string_view id) -> base::Result<bool> {
      std::lock_guard lock(mutex);
      // Looked up with find, so asking about an unknown room answers false without adding an entry
      // for it.
      auto found = redacted.find(std::string(room));
      return found != redacted.end() && found->second.count(std::string(id)) > 0;
    };
  }
};

// What schedule_avatar_fetch was asked, call by call.
struct ScheduledFetches {
  struct Call {
    std::string key;
    bool fetch_room_keys;
    std::vector<std::string> uris;
  };
  std::vector<Call> calls;
  // Only logs the request; no avatar or key is fetched. Tests read calls afterwards to see what a
  // handler wanted done in the background.
  ScheduleAvatarFetch scheduler() {
    return [this](std::string key, bool keys, std::vector<std::string> uris) {
      calls.push_back({std::move(key), keys, std::move(uris)});
    };
  }
};

inline RoomCommandContext room_context(const Account& account, ScheduledFetches* fetches = nullptr) {
  RoomCommandContext context;
  context.client = account.client;
  context.avatar_cache = account.avatar_cache();
  // Reports no known last message time for every room.
  context.last_message_time = [](std::string_view) { return std::optional<std::uint64_t>(); };
  if (fetches) context.schedule_avatar_fetch = fetches->scheduler();
  return context;
}

// Joins an account with the relation map the test keeps across calls. encryption is null for an
// account signed in without it, and schedule_avatar_fetch stays unset when fetches is null.
inline TimelineCommandContext timeline_context(const Account& account, Relations& relations,
                                               ScheduledFetches* fetches = nullptr) {
  TimelineCommandContext context;
  context.client = account.client;
  context.encryption = account.encryption;
  context.own_user_id = account.user.user_id;
  AvatarCachePath cache = account.avatar_cache();
  context.cached_avatar = [cache](std::string_view uri) { return cached_avatar_path(cache, uri); };
  context.record_page_relations = relations.recorder();
  context.relation_redacted = relations.redaction_test();
  if (fetches) context.schedule_avatar_fetch = fetches->scheduler();
  return context;
}

// A message whose room key no device of this account was given: sent by the user's
// token, encrypted with a room key of a device elsewhere. The key stays with the test.
struct LateKeyMessage {
  std::string event_id;
  std::string session_id;
  std::string exported_key;  // the session at index 0
  std::string sender_key;
};

// Plays the part of another device: it makes its own Megolm session, encrypts the text and sends
// it with the user's token, without sharing the room key with any device. On failure the fields
// not yet filled stay empty.
inline LateKeyMessage send_with_withheld_key(const test::Homeserver& server, const test::TestUser& user,
                                             const std::string& room, std::string_view body) {
  LateKeyMessage message;
  auto outbound = matrix::crypto::OutboundGroupSession::create();
  // Must come before encrypt(). Each encryption advances the ratchet, and a session key taken
  // afterwards could not be exported at index 0, the index of the message sent below.
  auto exported = matrix::crypto::InboundGroupSession::create(outbound.session_key())->export_at(0);
  EXPECT_TRUE(exported) << (exported ? "" : exported.error());
  if (!exported) return message;
  message.exported_key = *exported;
  message.session_id = outbound.id();
  message.sender_key = "c2VuZGVyIGN1cnZlMjU1MTkga2V5IG9mIHRoZSB0ZXN0";
  // Megolm plaintext names its room, so a receiver can tell when a ciphertext has been moved to
  // another one.
  json::object payload{{"type", "m.room.message"},
                       {"room_id", room},
                       {"content", json::object{{"msgtype", "m.text"}, {"body", body}}}};
  auto id = test::send_event(server, user, room, "m.room.encrypted",
                             json::object{{"algorithm", "m.megolm.v1.aes-sha2"},
                                          {"ciphertext", outbound.encrypt(base::write_compact(payload))},
                                          {"session_id", message.session_id},
                                          {"sender_key", message.sender_key},
                                          {"device_id", "ELSEWHERE"}});
  EXPECT_TRUE(id) << (id ? "" : id.error());
  if (id) message.event_id = *id;
  return message;
}

// Puts the message's room key into a new key backup of the account; gives the backup's
// private key.
inline std::string back_up_room_key(const test::Homeserver& server, const test::TestUser& user,
                                    const std::string& room, const LateKeyMessage& message) {
  // Random for each call, so separate backups do not share a key. It is returned on the failure
  // paths too, where the recorded expectation already fails the test.
  const std::string private_key = [] {
    auto bytes = base::random_bytes(32);
    return std::string(bytes->begin(), bytes->end());
  }();
  auto decryption = matrix::crypto::PkDecryption::from_private_key(private_key);
  EXPECT_TRUE(decryption) << (decryption ? "" : decryption.error());
  if (!decryption) return private_key;
  // The backup version has to exist first, because the upload below names the version the server
  // answers with.
  auto version = test::client_call(server, user, "POST", "/_matrix/client/v3/room_keys/version",
                                   json::object{{"algorithm", "m.megolm_backup.v1.curve25519-aes-sha2"},
                                                {"auth_data", json::object{{"public_key", decryption->public_key()}}}});
  EXPECT_TRUE(version) << (version ? "" : version.error());
  if (!version) return private_key;
  json::object session_data{{"algorithm", "m.megolm.v1.aes-sha2"},
                            {"forwarding_curve25519_key_chain", json::array()},
                            {"sender_key", message.sender_key},
                            {"sender_claimed_keys", json::object{{"ed25519", "claimed"}}},
                            {"session_key", message.exported_key}};
  // Sealed to the backup's public key, so the server stores only ciphertext and the returned
  // private key is needed to read it.
  auto sealed = matrix::crypto::PkEncryption::for_public_key(decryption->public_key())
                    ->encrypt(base::write_compact(session_data));
  // Room and session IDs are encoded as path segments because they can hold characters such as "/"
  // or ":" that would change the path.
  auto stored = test::client_call(
      server, user, "PUT",
      "/_matrix/client/v3/room_keys/keys/" + test::encode_path_segment(room) + "/" +
          test::encode_path_segment(message.session_id) + "?version=" + std::string(version->at("version").as_string()),
      json::object{{"first_message_index", 0},
                   {"forwarded_count", 0},
                   {"is_verified", false},
                   {"session_data", json::object{{"ephemeral", sealed.ephemeral_key},
                                                 {"ciphertext", sealed.ciphertext},
                                                 {"mac", sealed.mac}}}});
  EXPECT_TRUE(stored) << (stored ? "" : stored.error());
  return private_key;
}

// A value, or the failure's text as a test failure and JSON null.
inline json::value value_or_fail(const base::Result<json::value>& result) {
  EXPECT_TRUE(result) << (result ? "" : result.error());
  return result ? *result : json::value(nullptr);
}

// A success becomes text starting with "<ok: ", so comparing it with an expected error fails and
// prints the unexpected value. Tests that accept any error check only that the "<ok" prefix is
// absent.
inline std::string error_of(const base::Result<json::value>& result) {
  return result ? "<ok: " + json::serialize(*result) + ">" : result.error();
}

}  // namespace tovan::bridge::scene
