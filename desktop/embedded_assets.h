#pragma once
// The interface as it travels inside the executable: a read-only table from path to Brotli bytes,
// and the content security policy each page is served with.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tovan::desktop {

struct EmbeddedAsset {
  std::string_view path;  // "/index.html"
  std::string_view mime;
  std::span<const std::uint8_t> compressed;
  std::size_t plain_size;
};

// The entry for a path of the table, or nullopt: only exact keys are served.
std::optional<EmbeddedAsset> find_embedded_asset(std::string_view path);

// Number of entries in the table.
std::size_t embedded_asset_count();

// Every path of the table, in its sorted order.
std::vector<std::string_view> embedded_asset_paths();

// The file's bytes.
base::Result<std::string> decompress_asset(const EmbeddedAsset& asset);

// The policy for every page; an HTML page of the table gets the global script hashes and its own
// inline-script hashes appended to script-src.
std::string content_security_policy(std::string_view page_path);

}  // namespace tovan::desktop
