/*
 * Wraps OpenSSL for hashing, key derivation, AES-256 and random bytes, and adds wiping, comparison
 * and hexadecimal helpers. The key derivation and cipher functions check lengths first and report
 * library errors as failed results. GCM and CTR both feed their data through cipher_update, which
 * splits long input to fit OpenSSL's int lengths. Sha256 and Aes256Ctr objects keep an OpenSSL
 * context between calls, so their updates must come in the order of the data.
 */
#include "base/crypto.h"

// PBKDF2 keeps its HMAC pads as SHA-256 midstates, which only the low-level API exposes.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace tovan::base {
namespace {

// Lets unique_ptr own the context, so an early return frees it too.
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

struct KdfContextFree {
  void operator()(EVP_KDF_CTX* context) const { EVP_KDF_CTX_free(context); }
};

// OpenSSL takes int lengths; longer inputs are processed in pieces.
constexpr std::size_t kChunk = 1 << 30;

// Advances the context over the whole input and sums the bytes produced in `written`. Whether it
// encrypts or decrypts was fixed when the context was initialized. `in` and `out` may be the same
// buffer, as Aes256Ctr::update uses it.
Status cipher_update(EVP_CIPHER_CTX* context, const std::uint8_t* in, std::size_t size,
                     std::uint8_t* out, std::size_t& written) {
  written = 0;
  while (size > 0) {
    // The piece is at most 2^30 and so fits an int. An input of 2.5 GiB goes through as 1, 1 and
    // 0.5 GiB.
    int piece = static_cast<int>(std::min(size, kChunk));
    int produced = 0;
    // Associated data is passed with no output buffer.
    std::uint8_t* target = out == nullptr ? nullptr : out + written;
    if (EVP_CipherUpdate(context, target, &produced, in, piece) != 1) {
      return fail("Encryption failed");
    }
    written += static_cast<std::size_t>(produced);
    in += piece;
    size -= static_cast<std::size_t>(piece);
  }
  return ok();
}

}  // namespace

// Defined here so that the header needs no OpenSSL types.
struct Sha256::State {
  EVP_MD_CTX* context = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr);
}

// State holds a raw pointer, so the context is freed here before unique_ptr deletes State itself.
Sha256::~Sha256() { EVP_MD_CTX_free(state_->context); }

void Sha256::update(ByteView data) { EVP_DigestUpdate(state_->context, data.data(), data.size()); }
void Sha256::update(std::string_view data) { update(as_bytes(data)); }

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(state_->context, digest.data(), &size);
  return digest;
}

Sha256Digest sha256(ByteView data) {
  Sha256 hash;
  hash.update(data);
  return hash.finish();
}

Sha256Digest sha256(std::string_view data) { return sha256(as_bytes(data)); }

Sha256Digest hmac_sha256(ByteView key, ByteView data) {
  Sha256Digest digest{};
  unsigned int size = 0;
  // An empty span may hold a null pointer. This byte's address is passed in its place together
  // with length 0, so its value does not matter.
  static const std::uint8_t kEmpty = 0;
  HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
       data.empty() ? &kEmpty : data.data(), data.size(), digest.data(), &size);
  return digest;
}

Result<Bytes> hkdf_sha256(ByteView input_key, ByteView salt, ByteView info, std::size_t length) {
  // HKDF numbers its 32-byte output blocks with a single byte starting at 1, which caps the output
  // at 255 * 32 = 8160 bytes.
  if (length == 0 || length > 255 * 32) return fail("Invalid HKDF length");
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return fail("HKDF is unavailable");
  std::unique_ptr<EVP_KDF_CTX, KdfContextFree> context(EVP_KDF_CTX_new(kdf));
  // The context holds its own reference to the algorithm, so this one can be dropped at once,
  // before the check below.
  EVP_KDF_free(kdf);
  if (!context) return fail("HKDF is unavailable");
  static std::uint8_t empty = 0;
  char digest[] = "SHA256";
  // The OSSL_PARAM constructors take non-const pointers even for inputs; the casts only satisfy
  // their signatures.
  auto* key = const_cast<std::uint8_t*>(input_key.empty() ? &empty : input_key.data());
  auto* salt_data = const_cast<std::uint8_t*>(salt.empty() ? &empty : salt.data());
  auto* info_data = const_cast<std::uint8_t*>(info.empty() ? &empty : info.data());
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, key, input_key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt_data, salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info_data, info.size()),
      OSSL_PARAM_construct_end()};
  Bytes out(length);
  if (EVP_KDF_derive(context.get(), out.data(), out.size(), params) != 1) {
    return fail("HKDF failed");
  }
  return out;
}

Result<Bytes> pbkdf2_hmac_sha256(ByteView password, ByteView salt, std::uint32_t iterations,
                                 std::size_t length) {
  if (iterations == 0 || iterations > INT_MAX) return fail("Invalid PBKDF2 iteration count");
  if (length == 0 || length > INT_MAX) return fail("Invalid PBKDF2 length");
  if (password.size() > INT_MAX || salt.size() > INT_MAX) return fail("Invalid PBKDF2 input");
  // The HMAC key pads are hashed once; each iteration then copies their midstates, where the
  // generic one-shot call sets up and frees a digest context per iteration, which took three
  // times as long (and under the address sanitizer five times).
  constexpr std::size_t kBlock = SHA256_CBLOCK;
  std::uint8_t key[kBlock] = {};
  // HMAC replaces a key longer than its 64-byte block by the key's hash and fills a shorter one
  // with zeros. A 100-byte password becomes 32 hash bytes followed by 32 zeros.
  if (password.size() > kBlock) {
    SHA256(password.data(), password.size(), key);
  } else if (!password.empty()) {
    std::memcpy(key, password.data(), password.size());
  }
  std::uint8_t pad[kBlock];
  SHA256_CTX inner;
  SHA256_CTX outer;
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = key[i] ^ 0x36;
  SHA256_Init(&inner);
  SHA256_Update(&inner, pad, kBlock);
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = key[i] ^ 0x5c;
  SHA256_Init(&outer);
  SHA256_Update(&outer, pad, kBlock);

  Bytes out(length);
  std::uint8_t u[SHA256_DIGEST_LENGTH];
  std::uint8_t t[SHA256_DIGEST_LENGTH];
  SHA256_CTX c;
  std::size_t done = 0;
  // Each block yields 32 bytes and its number, from 1, enters the hash. A length of 40 takes all
  // of block 1 and 8 bytes of block 2.
  for (std::uint32_t block = 1; done < length; ++block) {
    // PBKDF2 fixes this number as four bytes, highest first, whatever the machine's byte order.
    const std::uint8_t index[4] = {static_cast<std::uint8_t>(block >> 24), static_cast<std::uint8_t>(block >> 16),
                                   static_cast<std::uint8_t>(block >> 8), static_cast<std::uint8_t>(block)};
    // Copying the struct restores the state just after the pad, so `inner` and `outer` must stay
    // untouched until all blocks are done. This first round hashes the salt and block number;
    // later rounds hash the previous digest.
    c = inner;
    SHA256_Update(&c, salt.data(), salt.size());
    SHA256_Update(&c, index, sizeof index);
    SHA256_Final(u, &c);
    c = outer;
    SHA256_Update(&c, u, sizeof u);
    SHA256_Final(u, &c);
    std::memcpy(t, u, sizeof t);
    // Starts at 1 because the round above already counts and is in t; with one iteration the loop
    // does not run.
    for (std::uint32_t round = 1; round < iterations; ++round) {
      c = inner;
      SHA256_Update(&c, u, sizeof u);
      SHA256_Final(u, &c);
      c = outer;
      SHA256_Update(&c, u, sizeof u);
      SHA256_Final(u, &c);
      for (std::size_t i = 0; i < sizeof t; ++i) t[i] ^= u[i];
    }
    const std::size_t piece = std::min(sizeof t, length - done);
    std::memcpy(out.data() + done, t, piece);
    done += piece;
  }
  // All of these derive from the password, the midstates as much as the key itself. Only `out`
  // survives, and it belongs to the caller.
  secure_zero(key, sizeof key);
  secure_zero(pad, sizeof pad);
  secure_zero(&inner, sizeof inner);
  secure_zero(&outer, sizeof outer);
  secure_zero(&c, sizeof c);
  secure_zero(u, sizeof u);
  secure_zero(t, sizeof t);
  return out;
}

namespace {

// Runs both directions of AES-256-GCM in the order the mode demands: associated data, then the
// body, then the tag. Encrypting returns the ciphertext with its tag appended; decrypting expects
// that layout and returns the plaintext only after the tag has matched.
Result<Bytes> gcm(bool encrypt, ByteView key, ByteView nonce, ByteView input, ByteView aad) {
  if (key.size() != 32) return fail("Invalid AES-256 key length");
  if (nonce.size() != 12) return fail("Invalid AES-GCM nonce length");
  constexpr std::size_t kTag = 16;
  // Input shorter than a tag cannot be genuine, and the subtraction that gives `body` would wrap
  // around. Exactly 16 bytes is allowed and stands for an empty plaintext.
  if (!encrypt && input.size() < kTag) return fail("Authentication failed");
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) return fail("Encryption failed");
  if (EVP_CipherInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data(),
                        encrypt ? 1 : 0) != 1) {
    return fail("Encryption failed");
  }
  std::size_t body = encrypt ? input.size() : input.size() - kTag;
  std::size_t ignored = 0;
  if (!aad.empty()) {
    if (!cipher_update(context.get(), aad.data(), aad.size(), nullptr, ignored)) {
      return fail("Encryption failed");
    }
  }
  Bytes out(body + (encrypt ? kTag : 0));
  std::size_t written = 0;
  if (body > 0 && !cipher_update(context.get(), input.data(), body, out.data(), written)) {
    return fail(encrypt ? "Encryption failed" : "Authentication failed");
  }
  // The expected tag must be set before the final call, which compares it. For 48 bytes of input
  // the body is 32 and the tag is read from offset 32.
  if (!encrypt) {
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTag,
                            const_cast<std::uint8_t*>(input.data() + body)) != 1) {
      return fail("Authentication failed");
    }
  }
  int final_size = 0;
  // GCM has no bytes left to write at the end; the buffer only gives the final call a valid
  // target.
  std::uint8_t final_block[16];
  if (EVP_CipherFinal_ex(context.get(), final_block, &final_size) != 1) {
    // When decrypting, `out` already holds unverified plaintext, so it is wiped before the failure
    // is returned.
    secure_zero(out);
    return fail(encrypt ? "Encryption failed" : "Authentication failed");
  }
  // The tag exists only once the final call has succeeded. It fills the 16 bytes reserved after
  // the body.
  if (encrypt) {
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTag, out.data() + body) != 1) {
      return fail("Encryption failed");
    }
  }
  return out;
}

}  // namespace

Result<Bytes> aes256_gcm_encrypt(ByteView key, ByteView nonce, ByteView plaintext,
                                 ByteView associated_data) {
  return gcm(true, key, nonce, plaintext, associated_data);
}

Result<Bytes> aes256_gcm_decrypt(ByteView key, ByteView nonce, ByteView ciphertext_and_tag,
                                 ByteView associated_data) {
  return gcm(false, key, nonce, ciphertext_and_tag, associated_data);
}

struct Aes256Ctr::State {
  CipherContext context;
};

Aes256Ctr::Aes256Ctr(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, where State is complete, since unique_ptr needs the full type to delete it. A
// moved-from object has no state and must not be given data.
Aes256Ctr::Aes256Ctr(Aes256Ctr&&) noexcept = default;
Aes256Ctr& Aes256Ctr::operator=(Aes256Ctr&&) noexcept = default;
Aes256Ctr::~Aes256Ctr() = default;

Result<Aes256Ctr> Aes256Ctr::create(ByteView key, ByteView iv) {
  if (key.size() != 32) return fail("Invalid AES-256 key length");
  if (iv.size() != 16) return fail("Invalid AES-CTR IV length");
  auto state = std::make_unique<State>();
  state->context.reset(EVP_CIPHER_CTX_new());
  if (!state->context ||
      EVP_EncryptInit_ex(state->context.get(), EVP_aes_256_ctr(), nullptr, key.data(), iv.data()) != 1) {
    return fail("Encryption failed");
  }
  return Aes256Ctr(std::move(state));
}

// The keystream position carries over between calls: pieces of 5 and 11 bytes give the same result
// as one of 16. CTR keeps the length unchanged, which is what allows working in place.
Status Aes256Ctr::update(std::span<std::uint8_t> data) {
  if (data.empty()) return ok();
  std::size_t written = 0;
  return cipher_update(state_->context.get(), data.data(), data.size(), data.data(), written);
}

Result<Bytes> aes256_ctr(ByteView key, ByteView iv, ByteView data) {
  auto cipher = Aes256Ctr::create(key, iv);
  if (!cipher) return cipher.failure();
  Bytes out(data.begin(), data.end());
  if (auto done = cipher->update(out); !done) return done.failure();
  return out;
}

// On failure the buffer may already be partly filled, so its contents must not be used.
Status fill_random(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    std::size_t piece = std::min(out.size(), kChunk);
    if (RAND_bytes(out.data(), static_cast<int>(piece)) != 1) {
      return fail("The system random generator failed");
    }
    out = out.subspan(piece);
  }
  return ok();
}

Result<Bytes> random_bytes(std::size_t count) {
  Bytes out(count);
  if (auto filled = fill_random(out); !filled) return filled.failure();
  return out;
}

bool constant_time_equal(ByteView a, ByteView b) {
  // Lengths are not hidden: a mismatch returns at once. Only the contents are compared in constant
  // time.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void secure_zero(void* data, std::size_t size) {
  // As sure as OPENSSL_cleanse not to be left out, at the speed of memset: the store wipes
  // every value it seals or opens.
  if (data != nullptr && size > 0) explicit_bzero(data, size);
}

void secure_zero(std::string& text) {
  // The whole buffer, including what lies past size() from earlier contents.
  text.resize(text.capacity());
  secure_zero(text.data(), text.size());
  text.clear();
}

std::string hex_encode(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

Result<Bytes> hex_decode(std::string_view text) {
  const auto value = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return fail("Invalid hexadecimal text");
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    // Each digit gives 4 bits, the first one the high half: "4f" becomes 4 << 4 | 15 = 79. The
    // value -1 marks any other character and must be tested before the shift.
    int high = value(text[i]);
    int low = value(text[i + 1]);
    if (high < 0 || low < 0) return fail("Invalid hexadecimal text");
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return out;
}

}  // namespace tovan::base
