#pragma once
// Names and avatars of the readers shown beside read receipts: answered at once from
// the local store and the avatar cache, completed later by background lookups that
// push "readerProfileUpdates" through the event queue.

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/result.h"
#include "bridge/bridge_state.h"
#include "bridge/rooms/avatars.h"

namespace tovan::bridge {

inline constexpr std::size_t kMaxReaderIds = 8;
inline constexpr std::size_t kMaxRequestIdBytes = 64;
inline constexpr std::size_t kReaderLookupPermits = 4;  // the whole process
inline constexpr std::chrono::seconds kReaderLookupTimeLimit{5};  // the wait for a permit included
inline constexpr std::uint64_t kReaderAvatarSize = 40;
inline constexpr std::uint64_t kReaderKeyPeriodSeconds = 30;

// Payload {roomId, requestId, userIds}; answers one profile per distinct reader
// {avatarPath, displayName, presence, userId} and starts the lookups still wanted, at
// most once per room, reader, avatar and request ID in each 30-second period.
base::Result<boost::json::value> handle_receipt_profiles(BridgeState& state, boost::asio::any_io_executor executor,
                                                         const AvatarCachePath& cache, const boost::json::value& payload);

// Removes the reader keys that do not end with `period_suffix` (":" and the current
// period); keys of other background fetches stay.
void forget_stale_reader_keys(std::set<std::string>& fetch_keys, std::string_view period_suffix);

}  // namespace tovan::bridge
