#pragma once
// Encrypted attachments: AES-256-CTR under a fresh key and counter block, the
// SHA-256 of the ciphertext, described by an EncryptedFile object ("v2").

#include <boost/json/fwd.hpp>

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace tovan::matrix::crypto {

// What decrypts one attachment, read from (or written as) an EncryptedFile object.
struct AttachmentKey {
  std::string url;       // mxc:// content URI of the ciphertext
  base::Bytes key;       // 32 bytes
  base::Bytes iv;        // 16 bytes: 8 random, then a zero block counter
  base::Bytes sha256;    // 32 bytes: hash of the ciphertext
  AttachmentKey() = default;
  AttachmentKey(AttachmentKey&&) = default;
  AttachmentKey& operator=(AttachmentKey&&) = default;
  ~AttachmentKey();
};

struct EncryptedAttachment {
  base::Bytes ciphertext;
  AttachmentKey key;  // url left empty until the upload gives one
};

// Encrypts with a fresh key and counter block.
base::Result<EncryptedAttachment> encrypt_attachment(base::ByteView plaintext);

// The EncryptedFile object for an uploaded attachment.
boost::json::object encrypted_file_object(const AttachmentKey& key);

// Reads and checks an EncryptedFile object: "v2", "A256CTR", an "oct" key that
// allows encrypt and decrypt, key and counter block sizes, a SHA-256 hash.
base::Result<AttachmentKey> read_encrypted_file(const boost::json::value& file);

// Checks the ciphertext's hash, then decrypts; nothing is decrypted when the
// hash does not match.
base::Result<base::Bytes> decrypt_attachment(const AttachmentKey& key, base::ByteView ciphertext);
// The same without a second copy: the buffer holds the plaintext afterwards,
// and is left untouched when the hash does not match.
base::Status decrypt_attachment_in_place(const AttachmentKey& key, base::Bytes& data);

}  // namespace tovan::matrix::crypto
