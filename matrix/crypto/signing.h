#pragma once
// Signed JSON objects: the canonical bytes that a signature covers, adding an
// Ed25519 signature and checking one.

#include <boost/json/fwd.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tovan::matrix::crypto {

// Canonical JSON of the object without its "signatures" and "unsigned" members.
base::Result<std::string> signable_json(const boost::json::object& object);

// Adds signatures.<signer>.<key_id> = sign(signable bytes), keeping any other signatures.
using Signer = std::function<std::string(std::string_view message)>;
base::Status sign_json(boost::json::object& object, std::string_view signer, std::string_view key_id,
                       const Signer& sign);

// True when signatures.<signer>.<key_id> is a valid Ed25519 signature of the
// object by the public key (unpadded base64).
bool verify_json_signature(const boost::json::object& object, std::string_view signer, std::string_view key_id,
                           std::string_view public_ed25519);

}  // namespace tovan::matrix::crypto
