#pragma once
// The update server's manifest rules: where a package may come from, its
// declared size and agreement, and which offered versions count as updates.

#include <boost/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tovan::core {

inline constexpr std::uint64_t kUpdatePackageLimit = 134217728;  // 128 MiB
inline constexpr std::size_t kUpdateAgreementLimit = 65536;      // bytes

// The update server: its host name and its release folder name (build settings).
struct UpdateServer {
  std::string host;
  std::string folder;
};

struct ManifestTerms {
  // The package location as the URL parser wrote it out: the address that passed the checks, and
  // so the one to fetch (the manifest's own text may read differently to another parser).
  std::string package_url;
  std::uint64_t size = 0;
  std::uint64_t agreement_version = 0;
  std::string agreement;
};

// Checks the package location `url` for version `version` and the manifest's
// size and agreement members.
base::Result<ManifestTerms> check_update_manifest(const UpdateServer& server, std::string_view url,
                                                  std::string_view version, const boost::json::value& manifest);

// Three decimal numbers without leading zeros ("0.1.1"); nullopt otherwise.
std::optional<std::array<std::uint64_t, 3>> parse_update_version(std::string_view text);

// Whether `offered` is an update for `current`: "Update version is invalid"
// when it is no version, else true only when it is strictly newer.
base::Result<bool> is_newer_update(std::string_view offered, std::string_view current);

}  // namespace tovan::core
