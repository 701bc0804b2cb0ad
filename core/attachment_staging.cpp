/*
 * Turns a picked file or pasted bytes into a staged file in the current account's vault, describes
 * it as a JSON record, and reads a staged image back. Staging and loading first match the caller's
 * epoch against the current account, then name the staged file by a UUID. Loading also takes the
 * preview lock and then the vault lock, and checks the epoch again after each wait. A separate
 * call supplies the epoch and room of the open conversation.
 */
#include "core/attachment_staging.h"

#include <boost/json.hpp>

#include "base/crypto.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "core/current_vault.h"
#include "core/account.h"
#include "core/application.h"
#include "core/images.h"

namespace json = boost::json;

namespace tovan::core {
namespace {

constexpr char kInvalidFileName[] = "Invalid attachment filename";
constexpr std::uint64_t kLargestPastedImage = 40'000'000;

// The current account, when it is the one the caller's view was built for.
base::Result<std::shared_ptr<Account>> account_for(Application& app, std::uint64_t requested_epoch) {
  auto account = current_account(app);
  if (!account) return account;
  // An epoch taken from an older view is refused here, before the callers touch a vault.
  if ((*account)->epoch != requested_epoch) return base::fail("The active account changed");
  return account;
}

// A pasted name: 1 to 255 bytes of text without control characters or folder separators.
bool valid_pasted_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || !base::is_valid_utf8(name)) return false;
  // The length above counts bytes, so a two-byte letter uses two of the 255. Whole characters are
  // tested here, so 0x80 to 0x9F are refused as characters but still allowed as continuation
  // bytes.
  for (char32_t c : base::utf8_to_scalars(name)) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == U'/' || c == U'\\') return false;
  }
  return true;
}

json::object staged_record(const base::Uuid& id, std::string file_name, std::string local_path, std::size_t size,
                           const base::NamedMediaType& type) {
  json::object record;
  record["contentType"] = type.content_type;
  record["fileName"] = std::move(file_name);
  record["id"] = id.to_string();
  record["kind"] = type.kind;
  record["localPath"] = std::move(local_path);
  record["sizeBytes"] = static_cast<std::uint64_t>(size);
  return record;
}


}  // namespace

base::Result<json::object> stage_attachment_file(Application& app, const std::filesystem::path& path,
                                                 std::uint64_t requested_epoch) {
  auto account = account_for(app, requested_epoch);
  if (!account) return account.failure();
  auto id = base::create_uuid_v4();
  if (!id) return id.failure();
  const std::filesystem::path name = path.filename();
  const std::string file_name = name.string();
  // filename() is empty for a path that ends in a separator. The name must be valid UTF-8 because
  // it goes into the JSON record.
  if (file_name.empty() || file_name == "." || file_name == ".." || !base::is_valid_utf8(file_name)) {
    return base::fail(kInvalidFileName);
  }
  const auto type = content_type_for_name(file_name);
  auto size = with_current_vault(app, **account, [&](const AccountVault& vault) {
    return copy_staged_attachment(vault, *id, path);
  });
  if (!size) return size.failure();
  // Only the name was checked as UTF-8, so the path is decoded lossily and its text in the record
  // can differ from the real path.
  return staged_record(*id, file_name, base::decode_utf8_lossy(path.string()), *size, type);
}

base::Result<json::object> stage_pasted_attachment(Application& app, std::string_view name, base::ByteView bytes,
                                                   std::uint64_t requested_epoch) {
  auto account = account_for(app, requested_epoch);
  if (!account) return account.failure();
  if (!valid_pasted_name(name)) return base::fail(kInvalidFileName);
  auto id = base::create_uuid_v4();
  if (!id) return id.failure();
  const auto type = content_type_for_name(name);
  if (type.kind == 0) {
    // The header alone: pasted images are never decoded here.
    auto size = read_image_size(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!size) return base::fail("Unsupported image");
    // Widened to 64 bits before multiplying, so large header values cannot wrap. 8000 x 5000 is
    // exactly 40,000,000 and passes; 8001 x 5000 is refused.
    if (std::uint64_t{size->width} * size->height > kLargestPastedImage) {
      return base::fail("Images are limited to 40 million pixels");
    }
  }
  auto stored = with_current_vault(app, **account, [&](const AccountVault& vault) {
    return write_staged_attachment(vault, *id, bytes);
  });
  if (!stored) return stored.failure();
  return staged_record(*id, std::string(name), std::string(), *stored, type);
}

base::Result<base::Bytes> load_attachment_image(Application& app, std::string_view id_text,
                                                std::uint64_t requested_epoch) {
  auto account = account_for(app, requested_epoch);
  if (!account) return account.failure();
  auto id = base::parse_uuid(id_text);
  if (!id) return base::fail("Invalid attachment ID");
  // Held until return, so a second load waits here. The account may change during that wait, hence
  // the new epoch check.
  auto previews = app.attachment_previews.lock();
  if (!previews) return previews.failure();
  if (auto current = ensure_current_epoch(app, **account); !current) return current.failure();
  base::Result<base::Bytes> bytes = base::fail("");
  {
    // The inner block releases the vault before the slow decode below, while the preview lock
    // stays held.
    auto vault = (*account)->vault.lock();
    if (!vault) return vault.failure();
    if (auto current = ensure_current_epoch(app, **account); !current) return current.failure();
    bytes = load_staged_attachment(**vault, *id, kMaxStagedAttachmentBytes);
  }
  if (!bytes) return bytes;
  // The decoded image is only a test; the caller gets the staged bytes.
  auto checked = decode_image_limited(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  auto current = checked ? ensure_current_epoch(app, **account) : checked;
  if (!current) {
    // A failed decode and a changed account both end here, and the decrypted bytes are wiped
    // before the buffer is freed.
    base::secure_zero(*bytes);
    return current.failure();
  }
  return bytes;
}

base::Result<std::pair<std::uint64_t, std::string>> require_open_conversation(Application& app) {
  // The view stays locked to the end, so the chat and the room are read from one state of it.
  auto view = app.view.lock();
  if (!view) return view.failure();
  if (!(*view)->chat) return base::fail("Open a conversation before adding attachments");
  auto account = current_account(app);
  if (!account) return account.failure();
  if (!(*view)->room_id) return base::fail("Choose a conversation before adding attachments");
  return std::make_pair((*account)->epoch, *(*view)->room_id);
}

}  // namespace tovan::core
