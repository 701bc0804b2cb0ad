#pragma once
// The layout of the generated asset table (see tools/embed_assets.cpp). Only embedded_assets.cpp
// reads it.

#include <cstddef>
#include <cstdint>

namespace tovan::desktop::generated {

// Places in the text pool and the blob rather than pointers: a table of 4,000 emoji with two pointers
// each cost the loader 8,000 relocations and kept the whole table in dirty pages.
struct AssetRecord {
  std::uint32_t path_at;  // "/index.html", in the text pool
  std::uint32_t path_size;
  std::uint32_t mime_at;
  std::uint32_t mime_size;
  std::uint32_t offset;  // into the blob
  std::uint32_t size;    // Brotli bytes
  std::uint32_t plain_size;
};

struct PageHashes {
  const char* path;
  const char* const* hashes;  // null-terminated
};

struct AssetTableData {
  const AssetRecord* records;  // sorted by path
  std::size_t count;
  const char* text;  // every path and MIME type, back to back
  const unsigned char* blob;
  std::size_t blob_size;
  const char* const* global_hashes;  // null-terminated
  const PageHashes* pages;           // ends with a null path
};

const AssetTableData& asset_table();

}  // namespace tovan::desktop::generated
