#include "bridge/accounts/data_folders.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "base/crypto.h"
#include "base/user_folders.h"

namespace tovan::bridge {

base::Result<std::filesystem::path> local_data_dir() {
  auto home = base::user_data_home();
  if (!home) return base::fail("An OS user data directory is required");
  return *home;
}

std::string store_dir_name(std::string_view text) {
  auto digest = base::sha256(text);
  return base::hex_encode(digest);
}

std::filesystem::path account_store_dir(const std::filesystem::path& data_dir, std::string_view homeserver,
                                        std::string_view user_id) {
  std::string key(homeserver);
  key += '|';
  key += user_id;
  return data_dir / kAppFolder / "accounts" / store_dir_name(key);
}

std::filesystem::path avatar_cache_dir(const std::filesystem::path& data_dir, std::string_view picture_uri) {
  return data_dir / kAppFolder / "cache" / "avatars" / (store_dir_name(picture_uri) + ".img");
}

std::string media_cache_extension(std::string_view name, std::string_view content_type) {
  auto slash = name.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = last.rfind('.');
  if (!last.empty() && last != ".." && dot != std::string_view::npos && dot != 0) {
    std::string_view candidate = last.substr(dot + 1);
    bool plain = candidate.size() <= 8 && std::all_of(candidate.begin(), candidate.end(), [](char c) {
                   return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
                 });
    if (plain) return std::string(candidate);
  }
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"image/png", "png"},        {"image/jpeg", "jpg"},      {"image/gif", "gif"},
      {"image/webp", "webp"},      {"image/bmp", "bmp"},       {"video/mp4", "mp4"},
      {"video/webm", "webm"},      {"video/quicktime", "mov"}, {"video/x-matroska", "mkv"},
      {"audio/mpeg", "mp3"},       {"audio/wav", "wav"},       {"audio/x-wav", "wav"},
      {"audio/mp4", "m4a"},        {"audio/aac", "aac"},       {"audio/ogg", "ogg"},
      {"audio/flac", "flac"},      {"audio/x-ms-wma", "wma"}};
  for (const auto& [type, extension] : kTypes)
    if (type == content_type) return std::string(extension);
  return "img";
}

std::filesystem::path media_cache_path(const std::filesystem::path& data_dir, std::string_view key,
                                       std::string_view name, std::string_view content_type, bool temporary) {
  std::filesystem::path folder = temporary
                                     ? data_dir / kAppFolder / "temp" / ("media-" + std::to_string(::getpid()))
                                     : data_dir / kAppFolder / "cache" / "media";
  return folder / (store_dir_name(key) + "." + media_cache_extension(name, content_type));
}

}  // namespace tovan::bridge
