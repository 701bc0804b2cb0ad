#pragma once
// "Download image" and "Download attachment": a cached media file is copied to a place the user
// picks in the system's save dialog. The copy replaces an existing file only once it is whole.

#include <boost/json/fwd.hpp>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tovan::desktop {

struct DesktopState;

// The name the save dialog suggests for a file a peer named `name`: its last component, without
// control or bidirectional-control characters and leading dots, at most 255 bytes of whole
// characters; "attachment" when nothing is left or `name` is not UTF-8.
std::string suggested_save_name(std::string_view name);

// Copies `source` into a new private file beside `target`, flushes it, gives it the umask's mode
// without execute bits and renames it over `target`. On failure the temporary file is removed and
// `target` is as it was; the system's text.
base::Status replace_with_copy(const std::filesystem::path& source, const std::filesystem::path& target);

// Saves the cached file at `path` where the user chooses: the saved file's path when saved (or the
// place is the file itself; true when that path is not UTF-8), false when the dialog was cancelled.
base::Result<boost::json::value> save_media(DesktopState& state, std::string_view path, std::string_view name);

}  // namespace tovan::desktop
