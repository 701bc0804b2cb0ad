/*
 * Signs and verifies JSON objects over their canonical form. Signing and checking both get their
 * bytes from signable_json, which leaves out the signatures, so adding one signature does not
 * invalidate another.
 */
#include "matrix/crypto/signing.h"

#include <boost/json.hpp>

#include "base/json.h"
#include "matrix/crypto/olm_objects.h"

namespace tovan::matrix::crypto {
namespace json = boost::json;

base::Result<std::string> signable_json(const json::object& object) {
  // Works on a copy, so the caller's object keeps both members.
  json::object copy = object;
  copy.erase("signatures");
  copy.erase("unsigned");
  return base::canonical_json(copy);
}

base::Status sign_json(json::object& object, std::string_view signer, std::string_view key_id, const Signer& sign) {
  auto bytes = signable_json(object);
  if (!bytes) return bytes.failure();
  auto signature = sign(*bytes);
  auto* signatures = object.if_contains("signatures");
  // A signatures member that is not an object is replaced by an empty one; a valid one is kept and
  // extended.
  if (!signatures || !signatures->is_object()) signatures = &(object["signatures"] = json::object());
  auto& by_signer = signatures->as_object()[signer];
  if (!by_signer.is_object()) by_signer = json::object();
  // An earlier signature under the same signer and key id is overwritten.
  by_signer.as_object()[key_id] = signature;
  return base::ok();
}

bool verify_json_signature(const json::object& object, std::string_view signer, std::string_view key_id,
                           std::string_view public_ed25519) {
  const auto* signatures = object.if_contains("signatures");
  if (!signatures || !signatures->is_object()) return false;
  const auto* by_signer = signatures->as_object().if_contains(signer);
  if (!by_signer || !by_signer->is_object()) return false;
  const auto* signature = by_signer->as_object().if_contains(key_id);
  if (!signature || !signature->is_string()) return false;
  // A missing or mistyped member and an object without a canonical form count as not verified, not
  // as an error.
  auto bytes = signable_json(object);
  if (!bytes) return false;
  return ed25519_verify(public_ed25519, *bytes, signature->as_string());
}

}  // namespace tovan::matrix::crypto
