/*
 * Encrypts attachments with AES-256-CTR and turns their keys into the JSON description that
 * travels with them, and back. encrypt_attachment draws a key and counter block, encrypts, then
 * hashes the ciphertext; once the caller has filled in the URL, encrypted_file_object writes the
 * result as JSON. On the receiving side read_encrypted_file validates such an object into an
 * AttachmentKey, which either decrypt function takes. CTR mode has no authentication of its own,
 * so both decrypt functions compare the hash before they decipher a byte. No state is kept between
 * calls.
 */
#include "matrix/crypto/attachments.h"

#include <boost/json.hpp>

#include <algorithm>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json.h"

namespace tovan::matrix::crypto {
namespace json = boost::json;

namespace {

const char* const kInvalid = "The encrypted attachment description is invalid.";

using base::string_member;

// Entries that are not strings are skipped rather than refused, and an empty list yields false.
bool has_operation(const json::array& operations, std::string_view name) {
  return std::any_of(operations.begin(), operations.end(),
                     [&](const json::value& op) { return op.is_string() && op.as_string() == name; });
}

}  // namespace

// Wipes the AES key alone; the counter block and the ciphertext hash do not decrypt anything
// without it.
AttachmentKey::~AttachmentKey() { base::secure_zero(key); }

base::Result<EncryptedAttachment> encrypt_attachment(base::ByteView plaintext) {
  EncryptedAttachment out;
  auto key = base::random_bytes(32);
  if (!key) return key.failure();
  auto iv = base::random_bytes(8);
  if (!iv) return iv.failure();
  out.key.key = std::move(*key);
  out.key.iv = std::move(*iv);
  // Eight random and eight zero bytes make the 16-byte block. Counting up from zero in the low
  // half keeps the carry out of the random half for 2^64 blocks.
  out.key.iv.resize(16, 0);  // the block counter starts at zero
  auto ciphertext = base::aes256_ctr(out.key.key, out.key.iv, plaintext);
  if (!ciphertext) return ciphertext.failure();
  out.ciphertext = std::move(*ciphertext);
  // The hash covers the ciphertext, not the plaintext, so a receiver can check a download before
  // using the key.
  auto digest = base::sha256(base::ByteView(out.ciphertext));
  out.key.sha256.assign(digest.begin(), digest.end());
  return out;
}

json::object encrypted_file_object(const AttachmentKey& key) {
  json::object jwk;
  jwk["alg"] = "A256CTR";
  jwk["ext"] = true;
  jwk["k"] = base::encode_base64_url_unpadded(key.key);
  jwk["key_ops"] = json::array{"encrypt", "decrypt"};
  jwk["kty"] = "oct";
  json::object file;
  file["hashes"] = json::object{{"sha256", base::encode_base64_unpadded(key.sha256)}};
  file["iv"] = base::encode_base64_unpadded(key.iv);
  file["key"] = std::move(jwk);
  file["url"] = key.url;
  file["v"] = "v2";
  return file;
}

base::Result<AttachmentKey> read_encrypted_file(const json::value& value) {
  const auto* file = value.if_object();
  if (!file) return base::fail(kInvalid);
  const auto* version = string_member(*file, "v");
  if (!version || *version != "v2") return base::fail("The encrypted attachment has an unsupported version.");
  const auto* url = string_member(*file, "url");
  const auto* key_value = file->if_contains("key");
  const auto* jwk = key_value ? key_value->if_object() : nullptr;
  const auto* hashes_value = file->if_contains("hashes");
  const auto* hashes = hashes_value ? hashes_value->if_object() : nullptr;
  const auto* iv = string_member(*file, "iv");
  if (!url || !jwk || !hashes || !iv) return base::fail(kInvalid);

  const auto* alg = string_member(*jwk, "alg");
  const auto* kty = string_member(*jwk, "kty");
  const auto* k = string_member(*jwk, "k");
  const auto* ops_value = jwk->if_contains("key_ops");
  const auto* ops = ops_value ? ops_value->if_array() : nullptr;
  if (!alg || *alg != "A256CTR") return base::fail("The encrypted attachment uses an unsupported algorithm.");
  if (!kty || *kty != "oct" || !k || !ops || !has_operation(*ops, "encrypt") || !has_operation(*ops, "decrypt")) {
    return base::fail(kInvalid);
  }
  const auto* sha = string_member(*hashes, "sha256");
  if (!sha) return base::fail("The encrypted attachment has no SHA-256 hash.");

  AttachmentKey out;
  auto key = base::decode_base64_any(*k);
  auto counter = base::decode_base64_any(*iv);
  auto digest = base::decode_base64_any(*sha);
  // Sizes are checked after decoding: 32 bytes for the AES-256 key, 16 for the counter block, 32
  // for the digest. A key that did decode is wiped before the refusal, as out does not own it yet.
  if (!key || key->size() != 32 || !counter || counter->size() != 16 || !digest || digest->size() != 32) {
    if (key) base::secure_zero(*key);
    return base::fail(kInvalid);
  }
  out.url = std::string(*url);
  out.key = std::move(*key);
  out.iv = std::move(*counter);
  out.sha256 = std::move(*digest);
  return out;
}

base::Result<base::Bytes> decrypt_attachment(const AttachmentKey& key, base::ByteView ciphertext) {
  auto digest = base::sha256(ciphertext);
  if (!base::constant_time_equal(base::ByteView(digest), base::ByteView(key.sha256))) {
    return base::fail("The encrypted attachment does not match its hash.");
  }
  return base::aes256_ctr(key.key, key.iv, ciphertext);
}

base::Status decrypt_attachment_in_place(const AttachmentKey& key, base::Bytes& data) {
  auto digest = base::sha256(base::ByteView(data));
  if (!base::constant_time_equal(base::ByteView(digest), base::ByteView(key.sha256))) {
    return base::fail("The encrypted attachment does not match its hash.");
  }
  // CTR deciphers by XOR with a key stream of equal length, so the buffer can be overwritten where
  // it stands and keeps its size.
  auto cipher = base::Aes256Ctr::create(key.key, key.iv);
  if (!cipher) return cipher.failure();
  return cipher->update(data);
}

}  // namespace tovan::matrix::crypto
