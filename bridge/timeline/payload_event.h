#pragma once
// The event a command names by its payload's "roomId" and "eventId", fetched from the
// homeserver and opened where this device holds its keys.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <memory>

#include "base/result.h"
#include "bridge/bridge_state.h"
#include "bridge/command_input.h"

namespace tovan::bridge {

struct PayloadEvent {
  PayloadRoom room;
  matrix::EventId event_id;
  boost::json::value event;    // null when an opened event's text could not be read
  bool undecryptable = false;  // encrypted and no key is held: `event` is as it came
};

// The texts of payload_joined_room, "eventId is required", the event ID rule, then the library's.
boost::asio::awaitable<base::Result<PayloadEvent>> fetch_payload_event(const boost::json::value& payload,
                                                                      BridgeState& state,
                                                                      std::shared_ptr<matrix::Client> client);

}  // namespace tovan::bridge
