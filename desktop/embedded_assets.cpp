/*
 * Looks up interface files in the generated table, unpacks them and builds the security policy for
 * a page. A lookup gives an EmbeddedAsset made of views into the table, with nothing copied or
 * unpacked; decompress_asset then produces the file's full text. Nothing here changes the table,
 * so the calls need no particular order.
 */
#include "desktop/embedded_assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>

#include "desktop/embedded_assets_data.h"

namespace tovan::desktop {

namespace {

const generated::PageHashes* page_entry(std::string_view path) {
  for (const auto* page = generated::asset_table().pages; page->path != nullptr; ++page) {
    if (path == page->path) return page;
  }
  return nullptr;
}

// Paths stand back to back in the pool, so the stored size alone marks the end: path_at 100 with
// size 11 covers bytes 100 to 110.
std::string_view path_of(const generated::AssetTableData& table, const generated::AssetRecord& record) {
  return {table.text + record.path_at, record.path_size};
}

}  // namespace

std::optional<EmbeddedAsset> find_embedded_asset(std::string_view path) {
  const auto& table = generated::asset_table();
  const auto* end = table.records + table.count;
  // Binary search, which needs the records sorted in the same byte order that string_view compares
  // by.
  const auto* found = std::lower_bound(table.records, end, path, [&](const generated::AssetRecord& r,
                                                                     std::string_view key) {
    return path_of(table, r) < key;
  });
  // The search gives the first path not below the key, which may be another one: asking for "/a"
  // can land on "/b".
  if (found == end || path_of(table, *found) != path) return std::nullopt;
  return EmbeddedAsset{path_of(table, *found), {table.text + found->mime_at, found->mime_size},
                       {table.blob + found->offset, found->size}, found->plain_size};
}

std::size_t embedded_asset_count() { return generated::asset_table().count; }

std::vector<std::string_view> embedded_asset_paths() {
  const auto& table = generated::asset_table();
  std::vector<std::string_view> paths;
  paths.reserve(table.count);
  for (std::size_t i = 0; i < table.count; ++i) paths.push_back(path_of(table, table.records[i]));
  return paths;
}

base::Result<std::string> decompress_asset(const EmbeddedAsset& asset) {
  std::string out(asset.plain_size, '\0');
  size_t size = out.size();
  // An empty file still has a (tiny) Brotli stream; the decoder wants a non-null output.
  char dummy = 0;
  // size goes in as the room available and comes back as the bytes written, so a short result is
  // caught by the comparison below.
  auto result = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &size,
                                        reinterpret_cast<uint8_t*>(out.empty() ? &dummy : out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.plain_size) {
    return base::fail("Embedded asset is damaged: " + std::string(asset.path));
  }
  return out;
}

std::string content_security_policy(std::string_view page_path) {
  std::string scripts = "'self'";
  if (const auto* page = page_entry(page_path)) {
    // The hashes are appended as they stand, so each must already carry the quotes that the policy
    // syntax needs.
    for (const auto* h = generated::asset_table().global_hashes; *h != nullptr; ++h) {
      scripts += ' ';
      scripts += *h;
    }
    for (const auto* h = page->hashes; *h != nullptr; ++h) {
      scripts += ' ';
      scripts += *h;
    }
  }
  return "default-src 'self'; script-src " + scripts +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' asset: blob: data:; "
         "media-src 'self' asset: blob:; connect-src 'self' ipc:; frame-src https:; object-src 'none'; "
         "base-uri 'none'; form-action 'none'";
}

}  // namespace tovan::desktop
