#pragma once
// GIF search on the Klipy service: which service key is used, how the user's own key is stored, the
// search request and the reduction of its answer to a short list of results. Blocking.

#include <boost/json/fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"
#include "core/preview_network.h"

namespace tovan::core {

class CredentialStore;

inline constexpr char kKlipyApiHost[] = "api.klipy.com";
inline constexpr char kKlipyServiceName[] = "klipy";
inline constexpr std::size_t kGifSearchLimit = 1'048'576;

// The key installed with the program (a build setting; empty when the build configures none).
std::string_view default_gif_api_key();

// The trimmed key of the first source that has one: TOVANCHAT_KLIPY_API_KEY, the user's key in the
// credential store (its failures passed over), `default_key`. Empty when none has one.
base::Secret resolve_gif_api_key(CredentialStore& store, std::string_view default_key = default_gif_api_key());

// Stores the trimmed value as the user's key, or removes it when the value is blank. Texts:
// "Invalid GIF provider key", or the credential store's own.
base::Status save_gif_api_key(CredentialStore& store, std::string_view value);

// The featured list (blank query) or the results of a search: an array of at most 24 GifResult
// objects {id, preview, title, url}. Texts: "Add a Klipy API key in Playback settings to use GIF
// search", "GIF searches must be shorter than 200 characters", "Invalid GIF search response", and
// those of the guarded fetch.
base::Result<boost::json::value> search_gifs(base::SecretView key, std::string_view query);
base::Result<boost::json::value> search_gifs_on(const PreviewNetwork* network, base::SecretView key,
                                                std::string_view query);

boost::json::value parse_gif_results(const boost::json::value& answer);
std::optional<boost::json::value> parse_gif_item(const boost::json::value& item);

}  // namespace tovan::core
