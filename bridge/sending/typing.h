#pragma once
// Typing notices ("typing"): per room, only what changes what other members see is sent.
// A notice shows the user as typing for 4 s and is renewed after 3 s of further typing.

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "bridge/bridge_state.h"

namespace tovan::bridge {

inline constexpr std::chrono::seconds kTypingResendInterval{3};
inline constexpr std::chrono::seconds kTypingNoticeLifetime{4};

// When the last typing notice went out, per room, for one signed-in client; a new client starts
// with an empty record.
struct TypingNotices {
  std::weak_ptr<const matrix::Client> owner;
  std::shared_mutex mutex;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> sent_at;
};

enum class TypingNotice { none, start, stop };

// What to send, given the age of the room's last typing notice (none when there is none).
TypingNotice choose_typing_notice(std::optional<std::chrono::steady_clock::duration> age, bool typing);

// Decides for one call at `now` and, when something is to be sent, records it first: a start
// stores `now`, a stop removes the room's entry.
TypingNotice plan_typing_notice(TypingNotices& notices, std::string_view room_id, bool typing,
                                std::chrono::steady_clock::time_point now);

// {"roomId", "typing"} -> {}; "roomId is required", the room look-up's texts, or the request's.
boost::asio::awaitable<base::Result<boost::json::value>> handle_typing(const boost::json::value& payload,
                                                                       BridgeState& state,
                                                                       std::shared_ptr<matrix::Client> client);

}  // namespace tovan::bridge
