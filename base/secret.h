#pragma once
// Secret bytes or text (passwords, passphrases, keys, tokens). A Secret owns
// its bytes and zeroes them when destroyed; it cannot be copied by accident,
// printed or converted to a string implicitly.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace tovan::base {

class SecretView;

class Secret {
 public:
  Secret() = default;
  // Copies the bytes; the caller remains responsible for its own copy.
  static Secret from_text(std::string_view text);
  static Secret from_bytes(ByteView bytes);
  // Takes the text over and zeroes the source string.
  static Secret take(std::string& text);
  static Secret take(Bytes& bytes);

  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  ~Secret();

  // An explicit copy, for the rare place that must keep two.
  Secret clone() const;

  bool empty() const { return bytes_.empty(); }
  std::size_t size() const { return bytes_.size(); }
  // Deliberate access to the contents.
  std::string_view reveal_text() const;
  ByteView reveal_bytes() const { return bytes_; }

  // Contents compared in constant time.
  bool equals(SecretView other) const;

 private:
  void wipe();
  std::vector<std::uint8_t> bytes_;
};

// A non-owning view of secret bytes (for parameters).
class SecretView {
 public:
  SecretView() = default;
  SecretView(const Secret& secret) : bytes_(secret.reveal_bytes()) {}  // NOLINT: implicit by design
  // From a text the caller holds (e.g. a payload member); explicit on purpose.
  explicit SecretView(std::string_view text) : bytes_(as_bytes(text)) {}
  explicit SecretView(ByteView bytes) : bytes_(bytes) {}

  bool empty() const { return bytes_.empty(); }
  std::size_t size() const { return bytes_.size(); }
  std::string_view reveal_text() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }
  ByteView reveal_bytes() const { return bytes_; }

 private:
  ByteView bytes_;
};

}  // namespace tovan::base
