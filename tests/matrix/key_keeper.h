#pragma once
// Stands for the encryption layer in the store tests: keeps each to-device room key it is handed in
// the crypto database, under its session ID, through the same record store the real layer uses,
// and names the rooms of those that name one, as the real layer does.

#include <boost/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "matrix/crypto/database_record_store.h"
#include "matrix/detail/encryption_handoff.h"
#include "matrix/store.h"

namespace tovan::matrix::testing {

inline constexpr std::string_view kKeyKind = "inbound_group_session";

class KeyKeeper final : public EncryptionHandler {
 public:
  explicit KeyKeeper(std::shared_ptr<CryptoStore> store) : records_(std::move(store)) {}
  base::Status receive_sync_changes(const EncryptionSyncChanges& changes) override {
    for (const auto& text : changes.to_device_events) {
      auto event = base::parse_json(text);
      if (!event) return base::fail("bad event");
      const auto& content = event->as_object().at("content").as_object();
      std::string session(content.at("session_id").as_string());
      if (auto s = records_.save(kKeyKind, session, text); !s) return s;
      if (const auto* room = content.if_contains("room_id"); room && room->is_string())
        rooms_.emplace_back(room->as_string());
    }
    return base::ok();
  }
  std::optional<std::string> decrypt_room_event(std::string_view, std::string_view) override { return std::nullopt; }
  std::vector<OutgoingRequest> outgoing_requests() override { return {}; }
  std::vector<std::string> take_new_room_key_rooms() override {
    std::vector<std::string> out;
    out.swap(rooms_);
    return out;
  }
  base::Status mark_request_sent(std::string_view, long, std::string_view) override { return base::ok(); }

 private:
  crypto::DatabaseRecordStore records_;
  std::vector<std::string> rooms_;  // of the keys since the last take
};

}  // namespace tovan::matrix::testing
