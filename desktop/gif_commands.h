#pragma once
// The commands behind the GIF picker: search, the service key's readiness and the user's own key,
// the still and the animated preview of a result, and the full GIF staged as an attachment.
// Blocking (run on a blocking worker). Files live under the program's cache root, in "gifs".

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"
#include "core/preview_network.h"

namespace tovan::core {
class CredentialStore;
}

namespace tovan::desktop {

class CorePort;

// The array of results for the query (blank: the featured list).
base::Result<boost::json::value> gif_search(core::CredentialStore& store, std::string_view query,
                                            const core::PreviewNetwork* network = nullptr);
// Saves (text; blank removes) the user's key first when `value` is given, then answers whether a
// key is available.
base::Result<boost::json::value> gif_key(core::CredentialStore& store, const std::optional<base::Secret>& value);

// The still's path (`still`) or the staged full GIF, for the view of account epoch `epoch`: "The
// active account changed" before any download when the epoch has moved, and after it (the cached
// file stays) when it moved meanwhile.
base::Result<boost::json::value> gif_media(CorePort& core, const std::filesystem::path& cache_root, std::string_view url,
                                           bool still, std::uint64_t epoch,
                                           const core::PreviewNetwork* network = nullptr);
base::Result<boost::json::value> gif_animation(CorePort& core, const std::filesystem::path& cache_root,
                                               std::string_view url, std::uint64_t epoch,
                                               const core::PreviewNetwork* network = nullptr);

}  // namespace tovan::desktop
