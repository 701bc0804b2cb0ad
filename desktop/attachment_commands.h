#pragma once
// Attaching files to a message: files chosen in the system's dialog, pasted bytes and files dropped
// on the window are staged through the core, and the page gets their StagedAttachment records.

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "desktop/host_shell.h"

namespace tovan::desktop {

class CorePort;
struct DesktopState;

inline constexpr std::size_t pasted_attachment_limit = 20'971'520;    // bytes, after decoding
inline constexpr std::size_t pasted_base64_limit = 29'360'128;        // characters of base64 text
inline constexpr std::size_t dropped_attachments_limit = 100;

// The local path a file: address names, or nullopt when it names none (another scheme, a remote
// host, an encoded NUL or folder separator inside a name).
std::optional<std::filesystem::path> file_url_path(std::string_view url);

// Stages the chosen items in order under `epoch`: the array of records, or the first failure's text.
base::Result<boost::json::value> stage_selected_files(CorePort& core, const std::vector<ChosenFile>& items,
                                                      std::uint64_t epoch);

// Shows the "Attach files" dialog and stages what was chosen; cancelling gives an empty array
// without any account check. Blocks until the dialog closes.
base::Result<boost::json::value> pick_attachments(DesktopState& state, std::uint64_t epoch);

// Decodes the pasted file's base64 text and stages its bytes under `name`. The decoded bytes are
// overwritten with zeros before they are released.
base::Result<boost::json::value> paste_attachment(CorePort& core, std::string_view name, std::string_view base64,
                                                  std::uint64_t epoch);

// Stages files dropped on the main window under the account epoch of the moment, on a blocking
// worker, for the open conversation; then emits "attachments-staged" {epoch, roomId, attachments},
// or "storage-error" with the text of what failed.
void stage_dropped_files(DesktopState& state, std::vector<std::filesystem::path> paths);

}  // namespace tovan::desktop
