#pragma once
// "cosmeticsGet", "cosmeticsSave" and "cosmeticsLookup": one user's profile cosmetics with the
// revision of the stored value, the own record written under that revision, and background
// lookups of up to eight users that answer with `cosmeticUpdates` entries.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/result.h"

namespace tovan::matrix {
class Client;
}

namespace tovan::bridge {

struct BridgeState;

inline constexpr std::chrono::seconds kCosmeticsLookupTimeLimit{8};
inline constexpr std::size_t kCosmeticsLookupPermits = 2;
inline constexpr std::size_t kCosmeticsLookupBatch = 8;

boost::asio::awaitable<base::Result<boost::json::value>> handle_cosmetics_get(std::shared_ptr<matrix::Client> client,
                                                                              const boost::json::value& payload);

// The revision is compared on a profile read made after the capability refresh, just before
// the write; profile fields carry no version, so a write landing between that read and this
// one's PUT is still overwritten.
boost::asio::awaitable<base::Result<boost::json::value>> handle_cosmetics_save(std::shared_ptr<matrix::Client> client,
                                                                               const boost::json::value& payload);

// Starts one lookup per user ID and answers {} at once.
base::Result<boost::json::value> handle_cosmetics_lookup(BridgeState& state, std::shared_ptr<matrix::Client> client,
                                                         const boost::json::value& payload,
                                                         boost::asio::any_io_executor executor);

// Tests shorten how long the client keeps the server's capability and version answers.
struct CosmeticsTestHooks {
  std::optional<std::chrono::milliseconds> server_info_max_age;
};
CosmeticsTestHooks& cosmetics_test_hooks();

}  // namespace tovan::bridge
