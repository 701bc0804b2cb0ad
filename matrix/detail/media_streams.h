#pragma once
// Request bodies read from a file or from the caller's bytes piece by piece, optionally
// encrypted (AES-256-CTR) and hashed on the way, and answer bodies written to a private
// temporary file: what lets a large transfer run in constant memory.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/result.h"
#include "matrix/detail/transport.h"

namespace tovan::matrix::detail {

// Encrypts the bytes that pass and hashes what leaves (the ciphertext).
struct StreamCipher {
  base::Aes256Ctr cipher;
  base::Sha256 ciphertext_hash;
};

// The bytes of an open file or of a borrowed buffer, at most `size()` of them.
class StreamingSource : public BodySource {
 public:
  // Refused with `too_large_text` when the file holds more than `max_bytes`; a file that
  // changes size while it is read fails the transfer rather than sending other bytes.
  static base::Result<std::shared_ptr<StreamingSource>> from_file(const std::filesystem::path& file,
                                                                  std::uint64_t max_bytes,
                                                                  std::string_view too_large_text);
  // The caller keeps `bytes` alive until the transfer ends.
  static std::shared_ptr<StreamingSource> from_bytes(std::string_view bytes);
  ~StreamingSource() override;

  void encrypt_with(std::unique_ptr<StreamCipher> cipher) { cipher_ = std::move(cipher); }
  StreamCipher* cipher() { return cipher_.get(); }

  std::uint64_t size() const override { return size_; }
  base::Result<std::size_t> read(char* out, std::size_t max) override;

 private:
  StreamingSource() = default;
  int fd_ = -1;
  std::string_view bytes_;
  std::uint64_t size_ = 0;
  std::uint64_t given_ = 0;
  std::unique_ptr<StreamCipher> cipher_;
};

// A new file beside `target` (0600, never an existing one), removed unless committed.
class TemporaryFile {
 public:
  static base::Result<std::unique_ptr<TemporaryFile>> create(const std::filesystem::path& target);
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  base::Status write(std::string_view bytes);
  // Decrypts the whole file where it lies, a piece at a time.
  base::Status transform_in_place(base::Aes256Ctr& cipher);
  // Flushes the file, moves it over the target and flushes the folder.
  base::Status commit();

 private:
  TemporaryFile(std::filesystem::path path, std::filesystem::path target, int fd)
      : path_(std::move(path)), target_(std::move(target)), fd_(fd) {}
  std::filesystem::path path_;
  std::filesystem::path target_;
  int fd_ = -1;
  bool committed_ = false;
};

// Writes a successful answer's body into a temporary file, hashing it when asked.
class FileSink : public BodySink {
 public:
  FileSink(TemporaryFile& file, bool hash) : file_(file) {
    if (hash) hash_.emplace();
  }
  base::Status write(std::string_view bytes) override;
  base::Sha256Digest finish_hash() { return hash_->finish(); }

 private:
  TemporaryFile& file_;
  std::optional<base::Sha256> hash_;
};

}  // namespace tovan::matrix::detail
