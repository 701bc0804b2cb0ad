#pragma once
// Staging attachments: a file the user picked, or bytes pasted or dropped, are copied encrypted
// into the signed-in account's vault folder, and the interface gets a StagedAttachment record
// ({contentType, fileName, id, kind, localPath, sizeBytes}) that names them. Every operation runs
// under the account epoch the caller's view was built for.

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/mime.h"
#include "base/result.h"

namespace tovan::core {

class Application;

// The content type and kind (0 image, 1 video, 2 audio, 3 file) of a file name's extension.
inline base::NamedMediaType content_type_for_name(std::string_view name) { return base::media_type_for_name(name); }

// Copies the file into a new staged file (at most 100 MB; a file that grows past that while it
// is read is refused). The record keeps the path as given.
base::Result<boost::json::object> stage_attachment_file(Application& app, const std::filesystem::path& path,
                                                        std::uint64_t requested_epoch);

// Stores pasted bytes under a name (1 to 255 bytes, no control character, "/" or "\"). Bytes
// named as an image must carry an image header of at most 40,000,000 pixels.
base::Result<boost::json::object> stage_pasted_attachment(Application& app, std::string_view name,
                                                          base::ByteView bytes, std::uint64_t requested_epoch);

// The staged bytes of an image, exactly as staged, once they pass the image check. One at a time.
base::Result<base::Bytes> load_attachment_image(Application& app, std::string_view id,
                                                std::uint64_t requested_epoch);

// The account epoch and the room of the open conversation.
base::Result<std::pair<std::uint64_t, std::string>> require_open_conversation(Application& app);

}  // namespace tovan::core
