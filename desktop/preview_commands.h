#pragma once
// The commands behind link cards: the preview record of a link, the PNG still of a preview picture,
// the MP4 of an X video, and the address a card's player may load. Blocking (run on a blocking
// worker); none depends on the signed-in account.

#include <boost/json/fwd.hpp>

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace tovan::desktop {

base::Result<boost::json::value> link_preview(std::string_view url);
// Paths of files in the program's cache root ("Local data directory unavailable" without one).
base::Result<boost::json::value> preview_image(std::string_view url);
base::Result<boost::json::value> preview_video(std::string_view url);
// The address as the URL parser serialises it, when the player's host is built in or listed in
// preferences.json; "This playback host needs consent in Playback settings" otherwise. An
// unreadable preferences.json fails every call with its reason and stays as it is.
base::Result<boost::json::value> playback_url(const std::filesystem::path& config_dir, std::string_view url);

}  // namespace tovan::desktop
