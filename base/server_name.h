#pragma once
// The server name rule of Matrix identifiers and content URIs: a pure text rule, kept here so that
// the sanitiser and the Matrix library apply the same one.

#include <string_view>

namespace tovan::base {

// A host name (ASCII letters, digits, "-" and "."; this covers IPv4 literals) or a
// bracketed IPv6 literal, optionally followed by ":" and a port of at most 65535.
bool is_valid_server_name(std::string_view text);

}  // namespace tovan::base
