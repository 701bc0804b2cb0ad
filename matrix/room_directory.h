#pragma once
// Finding rooms one has not joined: the public room directory and space hierarchies.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "matrix/api.h"
#include "matrix/identifiers.h"

namespace tovan::matrix {

struct PublicRoomsRequest {
  std::optional<std::string> server;  // another server's directory; none: the own homeserver's
  std::optional<std::uint32_t> limit;
  std::optional<std::string> since;
  std::optional<std::string> search_term;  // filter.generic_search_term
};

struct PublicRoomsPage {
  std::vector<boost::json::value> chunk;  // PublicRoomsChunk objects as the server sent them
  std::optional<std::string> next_batch;
  std::optional<std::string> prev_batch;
  std::optional<std::int64_t> total_room_count_estimate;
};

// POST /publicRooms
boost::asio::awaitable<base::Result<PublicRoomsPage>> fetch_public_rooms(Api& api, PublicRoomsRequest request);

struct HierarchyRequest {
  std::optional<std::string> from;
  std::optional<std::uint32_t> limit;
  std::optional<std::uint32_t> max_depth;
  bool suggested_only = false;
};

struct HierarchyPage {
  std::vector<boost::json::value> rooms;  // the space itself first on the first page
  std::optional<std::string> next_batch;
};

// GET /_matrix/client/v1/rooms/{roomId}/hierarchy
boost::asio::awaitable<base::Result<HierarchyPage>> fetch_space_hierarchy(Api& api, const RoomId& space,
                                                                          HierarchyRequest request);

}  // namespace tovan::matrix
