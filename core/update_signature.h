#pragma once
// Checks that a downloaded update package carries a minisign signature made
// with the program's own update key, and that the signature was issued for
// the version on offer (so an older signed package cannot be replayed as new).

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace tovan::core {

// The target the update server offers packages for.
inline constexpr std::string_view kUpdateTarget = "linux-x86_64";

// Trims White_Space from both ends, then decodes strict standard base64 and
// requires UTF-8. Serves both the signature text and the public key text.
base::Result<std::string> decode_update_signature(std::string_view text);

// Verifies `package` against the base64 minisign signature file `signature`
// and the base64 minisign public key file `public_key`. Prehashed
// (BLAKE2b-512) and legacy signatures are accepted; the trusted comment must
// read "tovan-chat <version> linux-x86_64" for `offered_version`.
base::Status verify_update_signature(base::ByteView package, std::string_view signature,
                                     std::string_view public_key, std::string_view offered_version);

}  // namespace tovan::core
