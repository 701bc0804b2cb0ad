#pragma once
// Request URLs are built from segments that are each percent-encoded, so an ID
// from outside can never change the path or the query of a request.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovan::matrix {

// Percent-encodes everything but RFC 3986 unreserved characters.
std::string percent_encode(std::string_view text);

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// `base` is the homeserver URL (with or without a trailing "/"); each segment is
// encoded on its own, e.g. {"_matrix", "client", "v3", "rooms", room_id, "state"}.
std::string build_url(std::string_view base, const std::vector<std::string>& segments,
                      const QueryParams& query = {});

}  // namespace tovan::matrix
