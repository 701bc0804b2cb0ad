#pragma once
// Base64 (RFC 4648). The program's own data uses the standard alphabet with
// "=" padding and a strict decoder; Matrix uses the unpadded form.

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace tovan::base {

// Standard alphabet ("+", "/"), "=" padding. Empty input gives "".
std::string encode_base64(ByteView bytes);
std::string encode_base64(std::string_view bytes);
// Standard alphabet without padding (Matrix "unpadded base64").
std::string encode_base64_unpadded(ByteView bytes);
// URL-safe alphabet ("-", "_"), without padding.
std::string encode_base64_url_unpadded(ByteView bytes);

// Strict standard decoder: standard alphabet only, "=" padding required,
// padding and trailing bits exactly as an encoder writes them, no white
// space. Failure texts name the fault ({byte} in decimal, {offset} from 0):
// "Invalid symbol {byte}, offset {offset}.", "Invalid input length: {length}"
// (a last group of one symbol), "Invalid padding" (a last group of two or
// three symbols without its "="), "Invalid last symbol {byte}, offset
// {offset}." (unused bits not zero).
Result<Bytes> decode_base64(std::string_view text);
// Strict unpadded decoder: standard alphabet, no "=", canonical trailing bits.
// It and the tolerant decoder fail with "Invalid base64".
Result<Bytes> decode_base64_unpadded(std::string_view text);
// Tolerant decoder for base64 from Matrix peers: standard or URL-safe
// alphabet, padded or not (padding, when present, must be correct); trailing
// bits are ignored. No white space.
Result<Bytes> decode_base64_any(std::string_view text);

}  // namespace tovan::base
