/*
 * Passes each sync's changes to the crypto machine and carries the machine's requests and their
 * answers between it and the engine. What a sync yields, decrypted to-device events and rooms with
 * new keys, gathers in two members until the take functions empty them. Requests go out through
 * outgoing_requests, and mark_request_sent reports each result back under the request's id.
 */
#include "matrix/crypto/sync_handler.h"

#include <boost/json.hpp>

#include <algorithm>

#include "base/json.h"

namespace tovan::matrix::crypto {
namespace json = boost::json;

namespace {
constexpr std::string_view kSignedCurve = "signed_curve25519";
// Events nobody collects are dropped oldest first beyond this.
constexpr std::size_t kMaxWaitingToDevice = 1000;
}  // namespace

CryptoSyncHandler::CryptoSyncHandler(std::unique_ptr<CryptoMachine> machine) : machine_(std::move(machine)) {}

base::Status CryptoSyncHandler::receive_sync_changes(const EncryptionSyncChanges& changes) {
  json::array events;
  for (const auto& text : changes.to_device_events) {
    // An event that is not JSON is skipped like any other malformed event.
    if (auto parsed = base::parse_json(text)) events.push_back(std::move(*parsed));
  }
  SyncChanges input;
  // The machine gets a pointer to the local array, which is valid only during this function.
  input.to_device_events = &events;
  input.changed_users = changes.changed_device_users;
  input.left_users = changes.left_device_users;
  input.from_start = changes.from_start;
  auto count = changes.one_time_key_counts.find(std::string(kSignedCurve));
  // A sync without a signed_curve25519 count is reported to the machine as zero keys left.
  input.one_time_key_count =
      count == changes.one_time_key_counts.end() ? 0 : static_cast<std::int64_t>(count->second);
  input.unused_fallback_key_types = changes.unused_fallback_key_types;
  auto outcome = machine_->receive_sync_changes(input);
  if (!outcome) return outcome.failure();
  for (auto& event : outcome->to_device) to_device_.push_back(std::move(event));
  for (const std::string& key : outcome->new_room_keys) {
    // "!r:example.org abc" gives "!r:example.org". Several new sessions of one room add that room
    // once.
    std::string room = key.substr(0, key.find(' '));  // "<room id> <session id>"
    if (std::find(new_key_rooms_.begin(), new_key_rooms_.end(), room) == new_key_rooms_.end())
      new_key_rooms_.push_back(std::move(room));
  }
  // With 1003 events waiting, the first 3 are erased and the newest 1000 stay in order.
  if (to_device_.size() > kMaxWaitingToDevice) {
    to_device_.erase(to_device_.begin(), to_device_.end() - static_cast<std::ptrdiff_t>(kMaxWaitingToDevice));
  }
  return base::ok();
}

std::optional<std::string> CryptoSyncHandler::decrypt_room_event(std::string_view room_id,
                                                                 std::string_view event_json) {
  auto event = base::parse_json(event_json);
  if (!event) return std::nullopt;
  auto result = machine_->decrypt_room_event(room_id, *event);
  if (!result.decrypted) return std::nullopt;
  return std::move(result.event_json);
}

std::vector<matrix::OutgoingRequest> CryptoSyncHandler::outgoing_requests() {
  std::vector<matrix::OutgoingRequest> out;
  auto requests = machine_->outgoing_requests();
  if (!requests) return out;  // the same work is offered again after the next sync
  for (auto& request : *requests) {
    out.push_back({std::move(request.id), std::move(request.method), std::move(request.path),
                   std::move(request.query), std::move(request.body)});
  }
  return out;
}

base::Status CryptoSyncHandler::mark_request_sent(std::string_view id, long status, std::string_view body) {
  // A refused request is handed to the machine and is no error for the caller. The code stays
  // empty when the body is not JSON or has no errcode text.
  if (status < 200 || status >= 300) {
    // The Matrix error code tells a refused backup version from a passing failure.
    std::string errcode;
    if (auto answer = base::parse_json(body); answer && answer->is_object()) {
      if (const auto* code = answer->as_object().if_contains("errcode"); code && code->is_string())
        errcode = std::string(code->as_string());
    }
    machine_->request_failed(id, errcode);
    return base::ok();
  }
  auto answer = base::parse_json(body);
  if (!answer) {
    // A success status with an unreadable body also counts as failed for the machine, but here the
    // caller gets an error too.
    machine_->request_failed(id);
    return base::fail("The server's answer to an encryption request could not be read");
  }
  return machine_->receive_response(id, *answer);
}

std::vector<std::string> CryptoSyncHandler::take_new_room_key_rooms() {
  std::vector<std::string> out;
  // The swap leaves the member empty, so each room is handed out once until a later sync adds it
  // again.
  out.swap(new_key_rooms_);
  return out;
}

std::vector<ToDeviceEvent> CryptoSyncHandler::take_to_device_events() {
  std::vector<ToDeviceEvent> out;
  out.swap(to_device_);
  return out;
}

}  // namespace tovan::matrix::crypto
