#pragma once
// Matrix content URIs ("mxc://server.name/mediaId"), checked before any media request. A pure
// identifier rule, here so that the sanitiser applies it without the Matrix library.
// Nothing from outside can shape a media path.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tovan::base {

inline constexpr std::string_view kInvalidContentUriText = "invalid Matrix content URI";
inline constexpr std::size_t kContentUriLimit = 2048;

class MxcUri {
 public:
  const std::string& text() const { return text_; }
  std::string_view server_name() const;
  std::string_view media_id() const;
  friend bool operator==(const MxcUri&, const MxcUri&) = default;

 private:
  friend Result<MxcUri> parse_mxc_uri(std::string_view text);
  MxcUri(std::string text, std::size_t slash) : text_(std::move(text)), slash_(slash) {}
  std::string text_;
  std::size_t slash_;  // position of the "/" between server name and media ID
};

// "mxc://", a valid server name, "/", then a media ID of one or more ASCII letters,
// digits, "_" and "-"; at most kContentUriLimit bytes. Nothing is trimmed, decoded or
// case-folded, and no part can be a dot segment, so the two parts name the media as
// written and are safe as request path segments. The one test of a content URI:
// the sanitiser, the page and media requests all apply it.
Result<MxcUri> parse_mxc_uri(std::string_view text);

}  // namespace tovan::base
