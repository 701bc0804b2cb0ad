#include "matrix/detail/store_cipher.h"

// The HMAC pads are kept as SHA-256 midstates, which only the low-level API exposes.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "base/crypto.h"
#include "matrix/detail/sqlite.h"

namespace tovan::matrix {
namespace {

constexpr std::size_t kTagBytes = 16;
constexpr std::string_view kCheckPlaintext = "tovan matrix store";
constexpr std::string_view kCheckContext = "tovan.store.check";
constexpr std::string_view kWrapInfo = "tovan.store.wrap";
constexpr std::string_view kWrapContext = "tovan.store.keys";
constexpr std::size_t kMaterialBytes = 64;

bool gcm_update(EVP_CIPHER_CTX* ctx, const std::uint8_t* in, std::size_t size, std::uint8_t* out) {
  // EVP takes int lengths: feed large values in pieces.
  while (size > 0) {
    int piece = static_cast<int>(std::min<std::size_t>(size, 1u << 30));
    int written = 0;
    if (EVP_CipherUpdate(ctx, out, &written, in, piece) != 1) return false;
    in += piece;
    if (out) out += written;
    size -= static_cast<std::size_t>(piece);
  }
  return true;
}

}  // namespace

// The store's hot path: every value sealed and every key hidden goes through
// here, so the key schedule and the HMAC pads are computed once per open.
struct StoreCipher::State {
  base::Bytes value_key;  // AES-256-GCM
  base::Bytes mac_key;    // HMAC-SHA-256 for lookup keys
  SHA256_CTX inner{};     // the HMAC states after the key pads
  SHA256_CTX outer{};
  EVP_CIPHER_CTX* seal_context = nullptr;
  EVP_CIPHER_CTX* open_context = nullptr;
  // Nonces: a random base per open, with a counter mixed into its last 8 bytes,
  // so no two values sealed under this key share one.
  std::array<std::uint8_t, kNonceBytes> nonce_base{};
  std::atomic<std::uint64_t> nonce_counter{0};  // sealers on other threads draw from it too

  ~State() {
    base::secure_zero(value_key);
    base::secure_zero(mac_key);
    base::secure_zero(&inner, sizeof inner);
    base::secure_zero(&outer, sizeof outer);
    EVP_CIPHER_CTX_free(seal_context);
    EVP_CIPHER_CTX_free(open_context);
  }
};

base::Result<std::unique_ptr<StoreCipher>> StoreCipher::derive(base::SecretView passphrase, base::ByteView salt,
                                                               std::uint32_t iterations) {
  auto material = base::pbkdf2_hmac_sha256(passphrase.reveal_bytes(), salt, iterations, kMaterialBytes);
  if (!material) return material.failure();
  return from_material(*material);
}

base::Result<std::unique_ptr<StoreCipher>> StoreCipher::draw() {
  auto material = base::random_bytes(kMaterialBytes);
  if (!material) return base::fail("the store key could not be made");
  return from_material(*material);
}

base::Result<std::unique_ptr<StoreCipher>> StoreCipher::from_material(base::Bytes& material) {
  std::unique_ptr<StoreCipher> cipher(new StoreCipher());
  cipher->state_ = std::make_unique<State>();
  cipher->state_->value_key.assign(material.begin(), material.begin() + 32);
  cipher->state_->mac_key.assign(material.begin() + 32, material.end());
  base::secure_zero(material);
  if (auto s = cipher->prepare(); !s) return s.failure();
  return cipher;
}

namespace {

base::Result<base::Bytes> wrapping_key(base::SecretView passphrase, base::ByteView salt) {
  return base::hkdf_sha256(passphrase.reveal_bytes(), salt, base::as_bytes(kWrapInfo), 32);
}

}  // namespace

base::Result<std::unique_ptr<StoreCipher>> StoreCipher::unwrap(base::SecretView passphrase, base::ByteView salt,
                                                               base::ByteView wrapped) {
  if (wrapped.size() <= kNonceBytes) return base::fail(std::string(sql::kDamagedStore));
  auto key = wrapping_key(passphrase, salt);
  if (!key) return key.failure();
  auto material = base::aes256_gcm_decrypt(*key, wrapped.first(kNonceBytes), wrapped.subspan(kNonceBytes),
                                           base::as_bytes(kWrapContext));
  base::secure_zero(*key);
  if (!material) return base::fail("the store passphrase does not open this store");
  if (material->size() != kMaterialBytes) {
    base::secure_zero(*material);
    return base::fail(std::string(sql::kDamagedStore));
  }
  return from_material(*material);
}

base::Result<base::Bytes> StoreCipher::wrapped_keys(base::SecretView passphrase, base::ByteView salt) const {
  auto key = wrapping_key(passphrase, salt);
  if (!key) return key.failure();
  auto nonce = base::random_bytes(kNonceBytes);
  if (!nonce) return base::fail("the store key could not be made");
  base::Bytes material = state_->value_key;
  material.insert(material.end(), state_->mac_key.begin(), state_->mac_key.end());
  auto sealed = base::aes256_gcm_encrypt(*key, *nonce, material, base::as_bytes(kWrapContext));
  base::secure_zero(material);
  base::secure_zero(*key);
  if (!sealed) return sealed.failure();
  base::Bytes out = *nonce;
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

StoreCipher::~StoreCipher() = default;

base::Status StoreCipher::prepare() {
  State& k = *state_;
  std::array<std::uint8_t, 64> pad{};
  std::copy(k.mac_key.begin(), k.mac_key.end(), pad.begin());
  for (auto& b : pad) b ^= 0x36;
  SHA256_Init(&k.inner);
  SHA256_Update(&k.inner, pad.data(), pad.size());
  for (auto& b : pad) b ^= 0x36 ^ 0x5c;
  SHA256_Init(&k.outer);
  SHA256_Update(&k.outer, pad.data(), pad.size());
  base::secure_zero(pad);
  k.seal_context = EVP_CIPHER_CTX_new();
  k.open_context = EVP_CIPHER_CTX_new();
  if (!k.seal_context || !k.open_context ||
      EVP_EncryptInit_ex(k.seal_context, EVP_aes_256_gcm(), nullptr, k.value_key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(k.open_context, EVP_aes_256_gcm(), nullptr, k.value_key.data(), nullptr) != 1)
    return base::fail("the store key could not be prepared");
  return base::fill_random(k.nonce_base);
}

base::Result<base::Bytes> StoreCipher::check_value() const {
  auto nonce = base::random_bytes(kNonceBytes);
  if (!nonce) return base::fail("the store key could not be made");
  auto check = base::aes256_gcm_encrypt(state_->value_key, *nonce, base::as_bytes(kCheckPlaintext),
                                        base::as_bytes(kCheckContext));
  if (!check) return check.failure();
  base::Bytes sealed = *nonce;
  sealed.insert(sealed.end(), check->begin(), check->end());
  return sealed;
}

bool StoreCipher::opens_check(base::ByteView check) const {
  if (check.size() <= kNonceBytes) return false;
  auto opened = base::aes256_gcm_decrypt(state_->value_key, check.first(kNonceBytes), check.subspan(kNonceBytes),
                                         base::as_bytes(kCheckContext));
  return opened && base::to_string(*opened) == kCheckPlaintext;
}

std::array<std::uint8_t, 32> StoreCipher::hmac(std::initializer_list<std::string_view> parts) const {
  SHA256_CTX c = state_->inner;
  for (std::string_view part : parts) SHA256_Update(&c, part.data(), part.size());
  std::array<std::uint8_t, 32> digest{};
  SHA256_Final(digest.data(), &c);
  c = state_->outer;
  SHA256_Update(&c, digest.data(), digest.size());
  SHA256_Final(digest.data(), &c);
  base::secure_zero(&c, sizeof c);
  return digest;
}

std::array<std::uint8_t, StoreCipher::kNonceBytes> StoreCipher::next_nonce() const {
  std::array<std::uint8_t, kNonceBytes> nonce = state_->nonce_base;
  const std::uint64_t n = state_->nonce_counter.fetch_add(1, std::memory_order_relaxed);
  for (int i = 0; i < 8; ++i) nonce[4 + i] ^= static_cast<std::uint8_t>(n >> (8 * i));
  return nonce;
}

namespace {

base::Result<std::string> seal_in(EVP_CIPHER_CTX* ctx, const std::array<std::uint8_t, StoreCipher::kNonceBytes>& nonce,
                                  std::string_view kind, base::ByteView where, std::string_view value) {
  constexpr std::size_t kNonceBytes = StoreCipher::kNonceBytes;
  std::string out(kNonceBytes + value.size() + kTagBytes, '\0');
  auto* bytes = reinterpret_cast<std::uint8_t*>(out.data());
  std::copy(nonce.begin(), nonce.end(), bytes);
  int ignored = 0;
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx, nullptr, &ignored, reinterpret_cast<const std::uint8_t*>(kind.data()),
                        static_cast<int>(kind.size())) != 1 ||
      EVP_EncryptUpdate(ctx, nullptr, &ignored, where.data(), static_cast<int>(where.size())) != 1 ||
      !gcm_update(ctx, reinterpret_cast<const std::uint8_t*>(value.data()), value.size(), bytes + kNonceBytes) ||
      EVP_EncryptFinal_ex(ctx, bytes + kNonceBytes + value.size(), &ignored) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, bytes + kNonceBytes + value.size()) != 1)
    return base::fail("the store could not encrypt a value");
  return out;
}

}  // namespace

base::Result<std::string> StoreCipher::seal(std::string_view kind, base::ByteView where, std::string_view value) {
  return seal_in(state_->seal_context, next_nonce(), kind, where, value);
}

StoreCipher::Sealer::Sealer(const StoreCipher& cipher, void* context) : cipher_(&cipher), context_(context) {}
StoreCipher::Sealer::Sealer(Sealer&& other) noexcept
    : cipher_(other.cipher_), context_(std::exchange(other.context_, nullptr)) {}
StoreCipher::Sealer::~Sealer() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(context_)); }

base::Result<std::string> StoreCipher::Sealer::seal(std::string_view kind, base::ByteView where,
                                                    std::string_view value) {
  return seal_in(static_cast<EVP_CIPHER_CTX*>(context_), cipher_->next_nonce(), kind, where, value);
}

base::Result<StoreCipher::Sealer> StoreCipher::sealer() const {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  if (!context || EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, state_->value_key.data(), nullptr) != 1) {
    EVP_CIPHER_CTX_free(context);
    return base::fail("the store key could not be prepared");
  }
  return Sealer(*this, context);
}

base::Result<std::string> StoreCipher::open(std::string_view kind, base::ByteView where, base::ByteView sealed) const {
  if (sealed.size() < kNonceBytes + kTagBytes) return base::fail(std::string(sql::kDamagedStore));
  const std::size_t body = sealed.size() - kNonceBytes - kTagBytes;
  std::string out(body, '\0');
  EVP_CIPHER_CTX* ctx = state_->open_context;
  int ignored = 0;
  std::array<std::uint8_t, kTagBytes> tag{};
  std::copy(sealed.end() - kTagBytes, sealed.end(), tag.begin());
  bool ok = EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, sealed.data()) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &ignored, reinterpret_cast<const std::uint8_t*>(kind.data()),
                              static_cast<int>(kind.size())) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &ignored, where.data(), static_cast<int>(where.size())) == 1 &&
            gcm_update(ctx, sealed.data() + kNonceBytes, body, reinterpret_cast<std::uint8_t*>(out.data())) &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<std::uint8_t*>(out.data()) + body, &ignored) == 1;
  if (!ok) {
    base::secure_zero(out.data(), out.size());
    return base::fail(std::string(sql::kDamagedStore));
  }
  return out;
}

}  // namespace tovan::matrix
