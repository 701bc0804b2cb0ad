/*
 * Keeps secret bytes in one vector that is zeroed before it is dropped or replaced. Moves hand the
 * buffer over and leave the source empty, while copies are made through named calls.
 */
#include "base/secret.h"

#include "base/crypto.h"

namespace tovan::base {

Secret Secret::from_text(std::string_view text) { return from_bytes(as_bytes(text)); }

Secret Secret::from_bytes(ByteView bytes) {
  Secret secret;
  secret.bytes_.assign(bytes.begin(), bytes.end());
  return secret;
}

Secret Secret::take(std::string& text) {
  // The copy must come first, since the next step destroys the source.
  Secret secret = from_text(text);
  secure_zero(text);
  return secret;
}

Secret Secret::take(Bytes& bytes) {
  Secret secret;
  secret.bytes_ = std::move(bytes);  // the buffer moves; nothing is left behind
  bytes.clear();
  return secret;
}

Secret::Secret(Secret&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }

Secret& Secret::operator=(Secret&& other) noexcept {
  // Without this test, a move onto itself would wipe the secret.
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

Secret::~Secret() { wipe(); }

Secret Secret::clone() const { return from_bytes(bytes_); }

std::string_view Secret::reveal_text() const {
  return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
}

bool Secret::equals(SecretView other) const {
  return constant_time_equal(bytes_, other.reveal_bytes());
}

void Secret::wipe() {
  // The whole buffer, including bytes past size() left by earlier contents.
  bytes_.resize(bytes_.capacity());
  // Growing to the existing capacity doesn't reallocate, so this zeroes the very buffer that held
  // the secret.
  secure_zero(bytes_.data(), bytes_.size());
  bytes_.clear();
}

}  // namespace tovan::base
