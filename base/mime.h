#pragma once
// Media types: a strict reader of "type/subtype; name=value" texts (what an upload may name as
// its Content-Type), and the small tables that map names and types to each other.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tovan::base {

struct MimeType {
  std::string type;
  std::string subtype;
  std::vector<std::pair<std::string, std::string>> parameters;  // values unquoted
};

// Reads the text as written (nothing trimmed). Refusal texts: "a slash (/) was missing between
// the type and subtype", "an equals sign (=) was missing between a parameter and its value",
// "a quote (\") was missing from a parameter value", "an invalid token was encountered, <byte
// in upper-case hex> at position <index>". Control characters (CR, LF) never pass, so an
// accepted text is safe in a header.
Result<MimeType> parse_mime_type(std::string_view text);

// The file extension (without dot) for a media type, compared exactly; "img" when unknown.
std::string_view extension_for_media_type(std::string_view media_type);

// The media type and attachment kind (0 image, 1 video, 2 audio, 3 file) of a file name: the
// text after its last ".", or the whole name without one, ASCII letters in any case.
struct NamedMediaType {
  std::string_view content_type;
  int kind;
};
NamedMediaType media_type_for_name(std::string_view name);

}  // namespace tovan::base
