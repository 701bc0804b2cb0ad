#pragma once
// Everything the bridge holds for the signed-in account, behind the bridge's
// one state lock: account operations run one at a time. The queue, the
// relation map and the activity map have their own locks and are shared with
// the tasks that use them; tasks never take the state lock.

#include <boost/json/value.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bridge/event_queue.h"
#include "bridge/relations.h"
#include "bridge/runtime.h"
#include "bridge/sign_in_text.h"
#include "bridge/sync_delta.h"

namespace tovan::matrix {
class Client;
class Encryption;
}  // namespace tovan::matrix

namespace tovan::bridge {

// The signed-in account; no token and no passphrase.
struct SavedSession {
  std::string user_id;
  std::string homeserver;
  std::string device_id;
};

// Device verification in progress, owned by the verification commands.
struct VerificationRequest;
struct SasVerification;

// When typing notices went out, for the signed-in client (the typing command's record).
struct TypingNotices;

// The timeline's history record of one synced event, as a JSON value.
boost::json::value sync_history_record(std::string_view room_id, const boost::json::value& event, bool undecryptable);

struct BridgeState {
  std::unique_ptr<BridgeRuntime> runtime;  // absent only while a command runs
  std::shared_ptr<matrix::Client> client;
  std::shared_ptr<matrix::Encryption> encryption;  // plugged into `client`
  std::optional<SavedSession> session;
  std::optional<std::string> sync_token;
  std::shared_ptr<std::atomic<bool>> sync_stop;
  std::optional<TaskHandle> sync_task;
  std::shared_ptr<EventQueue> events;
  std::shared_ptr<LatestActivity> latest_activity;
  std::shared_ptr<SharedRelations> relations;
  std::set<std::string> avatar_fetch_keys;
  std::vector<TaskHandle> tasks;
  std::shared_ptr<VerificationRequest> verification_request;
  std::shared_ptr<SasVerification> sas_verification;
  bool syncing = false;
  std::shared_ptr<TypingNotices> typing_notices;
  // Builds the core's record of one timeline event for `historyUpdates`.
  HistoryRecordFn history_record = sync_history_record;
};

// Asks every auxiliary task to abort (without waiting) and forgets them.
void abort_background_tasks(BridgeState& state);

// A new account is being installed: the previous account's relations,
// verification flows and not yet collected events go.
void begin_new_account(BridgeState& state);


}  // namespace tovan::bridge
