#pragma once
// The layout of the generated asset table (see tools/embed_assets.cpp). Only embedded_assets.cpp
// reads it.

#include <cstddef>

namespace tovan::desktop::generated {

struct AssetRecord {
  const char* path;  // "/index.html"
  const char* mime;
  std::size_t offset;  // into the blob
  std::size_t size;    // Brotli bytes
  std::size_t plain_size;
};

struct PageHashes {
  const char* path;
  const char* const* hashes;  // null-terminated
};

struct AssetTableData {
  const AssetRecord* records;  // sorted by path
  std::size_t count;
  const unsigned char* blob;
  std::size_t blob_size;
  const char* const* global_hashes;  // null-terminated
  const PageHashes* pages;           // ends with a null path
};

const AssetTableData& asset_table();

}  // namespace tovan::desktop::generated
