// Build step: turns the interface's build output into the executable's asset table. Every file is
// Brotli-compressed into one blob (pulled in with .incbin) and listed in a generated C++ table with
// its path, MIME type and place in the blob; beside it the script hashes for the content policy.
//
//   tovan-embed-assets <dist folder> <blob out> <table .cpp out>

#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/crypto.h"

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  if (!in.good() && !in.eof()) throw std::runtime_error("cannot read " + path.string());
  return out.str();
}

std::string compress(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("Brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string script_hash(std::string_view bytes) {
  auto digest = tovan::base::sha256(bytes);
  return "'sha256-" + tovan::base::encode_base64(tovan::base::ByteView(digest.data(), digest.size())) + "'";
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The bodies of the page's inline scripts: <script> elements without a src attribute.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> found;
  const std::string folded = lower(html);
  size_t at = 0;
  while ((at = folded.find("<script", at)) != std::string::npos) {
    size_t tag_end = folded.find('>', at);
    if (tag_end == std::string::npos) break;
    std::string tag = folded.substr(at, tag_end - at);
    size_t close = folded.find("</script", tag_end);
    if (close == std::string::npos) break;
    bool has_src = tag.find(" src=") != std::string::npos || tag.find("\tsrc=") != std::string::npos ||
                   tag.find("\nsrc=") != std::string::npos;
    if (!has_src) found.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    at = close;
  }
  return found;
}

std::string mime_type(const fs::path& path) {
  static const std::pair<const char*, const char*> types[] = {
      {".html", "text/html"},      {".js", "text/javascript"},  {".mjs", "text/javascript"},
      {".css", "text/css"},        {".json", "application/json"}, {".png", "image/png"},
      {".ico", "image/x-icon"},    {".svg", "image/svg+xml"},   {".webp", "image/webp"},
      {".gif", "image/gif"},       {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},
      {".woff2", "font/woff2"},    {".woff", "font/woff"},      {".txt", "text/plain"},
      {".wasm", "application/wasm"}, {".ogg", "audio/ogg"},     {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},       {".mp4", "video/mp4"},       {".webm", "video/webm"},
  };
  const std::string ext = lower(path.extension().string());
  for (const auto& [e, type] : types) {
    if (ext == e) return type;
  }
  return "application/octet-stream";
}

std::string cpp_text(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: tovan-embed-assets <dist> <blob> <table.cpp>\n";
    return 2;
  }
  try {
    const fs::path dist = argv[1];
    struct Entry { std::string path, mime; size_t offset, size, plain_size; };
    std::vector<fs::path> files;
    for (const auto& item : fs::recursive_directory_iterator(dist)) {
      if (item.is_regular_file()) files.push_back(item.path());
    }
    std::sort(files.begin(), files.end());
    if (files.empty()) throw std::runtime_error("the interface build output is empty: " + dist.string());

    std::string blob;
    std::vector<Entry> entries;
    std::vector<std::string> global_hashes;
    std::vector<std::pair<std::string, std::vector<std::string>>> page_hashes;
    for (const auto& file : files) {
      std::string key = "/" + fs::relative(file, dist).generic_string();
      std::string bytes = read_all(file);
      std::string packed = compress(bytes);
      entries.push_back({key, mime_type(file), blob.size(), packed.size(), bytes.size()});
      blob += packed;
      const std::string ext = lower(file.extension().string());
      if (ext == ".js" || ext == ".mjs") global_hashes.push_back(script_hash(bytes));
      if (ext == ".html") {
        std::vector<std::string> hashes;
        for (const auto& script : inline_scripts(bytes)) hashes.push_back(script_hash(script));
        page_hashes.emplace_back(key, std::move(hashes));
      }
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });

    {
      std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
      out.write(blob.data(), static_cast<std::streamsize>(blob.size()));
      if (!out) throw std::runtime_error("cannot write the blob");
    }
    std::ostringstream cpp;
    cpp << "// Generated by tovan-embed-assets from the interface build output; do not edit.\n"
        << "#include \"desktop/embedded_assets_data.h\"\n\n"
        << "asm(\".section .rodata\\n.balign 16\\n.global tovan_embedded_asset_blob\\n"
        << "tovan_embedded_asset_blob:\\n.incbin \\\"" << fs::absolute(argv[2]).generic_string()
        << "\\\"\\n.byte 0\\n.previous\\n\");\n"
        << "extern \"C\" const unsigned char tovan_embedded_asset_blob[];\n\n"
        << "namespace tovan::desktop::generated {\n\n"
        << "namespace {\n";
    // Paths and MIME types go into one pool that the records index, so the table needs no relocation.
    std::string pool;
    std::vector<std::pair<std::string, size_t>> mime_places;
    auto mime_at = [&](const std::string& mime) {
      for (const auto& [known, at] : mime_places) {
        if (known == mime) return at;
      }
      mime_places.emplace_back(mime, pool.size());
      pool += mime;
      return mime_places.back().second;
    };
    std::ostringstream rows;
    for (const auto& e : entries) {
      const size_t mime = mime_at(e.mime);
      const size_t path = pool.size();
      pool += e.path;
      if (e.plain_size > 0xffffffffu) throw std::runtime_error("too large to embed: " + e.path);
      rows << "  {" << path << "u, " << e.path.size() << "u, " << mime << "u, " << e.mime.size() << "u, " << e.offset
           << "u, " << e.size << "u, " << e.plain_size << "u},\n";
    }
    if (pool.size() > 0xffffffffu || blob.size() > 0xffffffffu) {
      throw std::runtime_error("the interface is too large to embed");
    }
    cpp << "const char text[] =\n";
    for (size_t at = 0; at < pool.size(); at += 96) cpp << "  " << cpp_text(pool.substr(at, 96)) << "\n";
    cpp << "  ;\nconst AssetRecord records[] = {\n" << rows.str();
    cpp << "};\nconst char* const global_hashes[] = {";
    for (const auto& h : global_hashes) cpp << cpp_text(h) << ", ";
    cpp << "nullptr};\n";
    size_t index = 0;
    for (const auto& [page, hashes] : page_hashes) {
      cpp << "const char* const page_hashes_" << index++ << "[] = {";
      for (const auto& h : hashes) cpp << cpp_text(h) << ", ";
      cpp << "nullptr};\n";
    }
    cpp << "const PageHashes pages[] = {\n";
    index = 0;
    for (const auto& [page, hashes] : page_hashes) {
      cpp << "  {" << cpp_text(page) << ", page_hashes_" << index++ << "},\n";
    }
    cpp << "  {nullptr, nullptr}};\n}  // namespace\n\n"
        << "const AssetTableData& asset_table() {\n"
        << "  static const AssetTableData data{records, sizeof records / sizeof records[0], "
        << "text, tovan_embedded_asset_blob, " << blob.size() << "u, global_hashes, pages};\n"
        << "  return data;\n}\n\n}  // namespace tovan::desktop::generated\n";
    std::ofstream out(argv[3], std::ios::trunc);
    out << cpp.str();
    if (!out) throw std::runtime_error("cannot write the table");
  } catch (const std::exception& e) {
    std::cerr << "tovan-embed-assets: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
