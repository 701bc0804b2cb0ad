#pragma once
// The network a guarded fetch goes out on. The program always uses the system's (its resolver,
// its trust anchors, port 443); only the unit tests build another, to point host names at HTTPS
// stubs on loopback. The address rules hold on either: every answer of the host table is tested
// exactly as a resolver's answer is, and only vetted addresses are connected to.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/public_fetch.h"

namespace tovan::core {

struct PreviewNetwork {
  // What each host name resolves to (address literals, in order); a name not listed fails to resolve.
  std::map<std::string, std::vector<std::string>> hosts;
  // The trust anchors (a PEM file).
  std::string ca_file;
  // A vetted address is reached at this port of the loopback address, where the stub listens.
  std::uint16_t loopback_port = 0;
};

// fetch_public on a given network; nullptr is the system's network (what fetch_public uses).
base::Result<FetchedBody> fetch_public_on(const PreviewNetwork* network, std::string_view url, std::size_t limit);

}  // namespace tovan::core
