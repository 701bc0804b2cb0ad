/*
 * Feeds request bodies from an open file or a borrowed buffer, and collects answer bodies in a
 * temporary file that replaces its target only on commit. A source fixes its size when it is made;
 * read() then hands out that many bytes, encrypting each piece in the caller's buffer before
 * hashing it. On the way in, FileSink hashes the bytes as they arrive and passes them to
 * TemporaryFile, which can afterwards decrypt them where they lie. That decryption belongs before
 * commit(), because the rename shows the content under the target name.
 */
#include "matrix/detail/media_streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <vector>

#include "base/files.h"

namespace tovan::matrix::detail {
namespace {

constexpr char kChangedWhileRead[] = "the file changed while it was being uploaded";

// One write may take fewer bytes than asked or be interrupted by a signal, so the loop goes on
// from where the last one stopped; success means that all of `size` was taken.
base::Status write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::system_error_text(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return base::ok();
}

std::string random_suffix() {
  auto bytes = base::random_bytes(8);
  return bytes ? base::hex_encode(*bytes) : std::to_string(::getpid());
}

}  // namespace

base::Result<std::shared_ptr<StreamingSource>> StreamingSource::from_file(const std::filesystem::path& file,
                                                                          std::uint64_t max_bytes,
                                                                          std::string_view too_large_text) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(base::system_error_text(errno));
  struct stat info {};
  // Checked on the open descriptor rather than on the path, so the answer holds for the very file
  // read later, even if the path is replaced meanwhile.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    const int error = S_ISREG(info.st_mode) ? errno : EINVAL;
    ::close(fd);
    return base::fail(base::system_error_text(error));
  }
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes) {
    ::close(fd);
    return base::fail(std::string(too_large_text));
  }
  std::shared_ptr<StreamingSource> source(new StreamingSource());
  // From here the source owns the descriptor, and its destructor closes it.
  source->fd_ = fd;
  source->size_ = static_cast<std::uint64_t>(info.st_size);
  return source;
}

std::shared_ptr<StreamingSource> StreamingSource::from_bytes(std::string_view bytes) {
  std::shared_ptr<StreamingSource> source(new StreamingSource());
  source->bytes_ = bytes;
  source->size_ = bytes.size();
  return source;
}

StreamingSource::~StreamingSource() {
  if (fd_ >= 0) ::close(fd_);
}

// With 10 bytes and a `max` of 4, the calls give 4, 4, 2 and then 0 for the end.
base::Result<std::size_t> StreamingSource::read(char* out, std::size_t max) {
  const std::uint64_t left = size_ - given_;
  if (left == 0) {
    // The announced size was all: a file that grew since is not sent in part.
    if (fd_ >= 0) {
      char probe;
      ssize_t extra;
      do extra = ::read(fd_, &probe, 1);
      while (extra < 0 && errno == EINTR);
      if (extra != 0) return base::fail(kChangedWhileRead);
    }
    return std::size_t{0};
  }
  // The smaller value is taken in 64 bits and narrowed afterwards, so a large remainder is not cut
  // where size_t is narrower.
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, max));
  std::size_t got = 0;
  if (fd_ >= 0) {
    while (got < want) {
      const ssize_t n = ::read(fd_, out + got, want - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::fail(base::system_error_text(errno));
      }
      if (n == 0) return base::fail(kChangedWhileRead);  // it shrank
      got += static_cast<std::size_t>(n);
    }
  } else {
    std::memcpy(out, bytes_.data() + given_, want);
    got = want;
  }
  given_ += got;
  // Works on the copy in `out`, so a borrowed buffer stays unchanged. The hash must come second,
  // as it covers the ciphertext.
  if (cipher_) {
    std::span<std::uint8_t> piece(reinterpret_cast<std::uint8_t*>(out), got);
    if (auto encrypted = cipher_->cipher.update(piece); !encrypted) return encrypted.failure();
    cipher_->ciphertext_hash.update(base::ByteView(piece.data(), piece.size()));
  }
  return got;
}

base::Result<std::unique_ptr<TemporaryFile>> TemporaryFile::create(const std::filesystem::path& target) {
  if (!target.has_parent_path() || !target.has_filename()) return base::fail("Missing file parent");
  for (int attempt = 0; attempt < 8; ++attempt) {
    // Same folder as the target, because rename() cannot cross file systems. A target "a.png"
    // gives ".a.png.", the suffix and ".part".
    std::filesystem::path path = target.parent_path() / ("." + target.filename().string() + "." + random_suffix() + ".part");
    // O_EXCL makes the existence check and the creation one step; a taken name leads to another
    // attempt. Reading is needed too, for transform_in_place.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return std::unique_ptr<TemporaryFile>(new TemporaryFile(std::move(path), target, fd));
    if (errno != EEXIST) return base::fail(base::system_error_text(errno));
  }
  return base::fail("too many temporary files exist");
}

TemporaryFile::~TemporaryFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(path_.c_str());
}

base::Status TemporaryFile::write(std::string_view bytes) { return write_all(fd_, bytes.data(), bytes.size()); }

base::Status TemporaryFile::transform_in_place(base::Aes256Ctr& cipher) {
  std::vector<std::uint8_t> buffer(256u << 10);
  off_t offset = 0;
  for (;;) {
    // Explicit offsets let each piece be written back exactly where it was read, which works
    // because CTR keeps the length. With full reads, 600000 bytes go as 262144, 262144 and 75712.
    const ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::system_error_text(errno));
    }
    if (n == 0) break;
    std::span<std::uint8_t> piece(buffer.data(), static_cast<std::size_t>(n));
    if (auto done = cipher.update(piece); !done) return done;
    std::size_t written = 0;
    while (written < piece.size()) {
      const ssize_t w = ::pwrite(fd_, piece.data() + written, piece.size() - written, offset + static_cast<off_t>(written));
      if (w < 0) {
        if (errno == EINTR) continue;
        return base::fail(base::system_error_text(errno));
      }
      written += static_cast<std::size_t>(w);
    }
    offset += n;
  }
  // The buffer still holds decrypted content from the last pieces.
  base::secure_zero(std::span<std::uint8_t>(buffer));
  return base::ok();
}

base::Status TemporaryFile::commit() {
  // The content must reach the disk before the rename, or a crash could leave the target name on
  // an incomplete file.
  if (::fsync(fd_) != 0) return base::fail(base::system_error_text(errno));
  if (::rename(path_.c_str(), target_.c_str()) != 0) return base::fail(base::system_error_text(errno));
  // The temporary name is gone now, so the destructor must not unlink it.
  committed_ = true;
  // Flushing the folder makes the rename itself durable. A failure here is not reported, since the
  // target is already in place.
  const int folder = ::open(target_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return base::ok();
}

base::Status FileSink::write(std::string_view bytes) {
  // Covers the bytes as received, before any decryption in the file.
  if (hash_) hash_->update(bytes);
  return file_.write(bytes);
}

}  // namespace tovan::matrix::detail
