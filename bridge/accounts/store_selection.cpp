/*
 * Decides which folder on disk belongs to an account and whether it can be used. The homeserver
 * URL is expanded into the spellings a folder may have been made under, and the folders they give
 * are probed: no match is an empty result, one match is the answer, and two are an error, since
 * choosing one could leave keys behind in the other. The restore check builds on that lookup and
 * also requires both databases to have content.
 */
#include "bridge/accounts/store_selection.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/homeserver_url.h"
#include "bridge/accounts/data_folders.h"
#include "matrix/store.h"

namespace fs = std::filesystem;

namespace tovan::bridge {
namespace {

// A canonical URL whose path is exactly "/" and that has neither query nor fragment.
bool has_bare_root_path(std::string_view canonical) {
  // Works on what follows "://": for "host/" the first slash is at 4 and the size is 5, so it is
  // true; for "host/a/" the slash is at 4 but the size is 7, so it is false.
  auto scheme_end = canonical.find("://");
  if (scheme_end == std::string_view::npos) return false;
  std::string_view rest = canonical.substr(scheme_end + 3);
  if (rest.find_first_of("?#") != std::string_view::npos) return false;
  auto slash = rest.find('/');
  return slash != std::string_view::npos && slash + 1 == rest.size();
}

}  // namespace

base::Result<bool> path_exists(const fs::path& path) {
  // lstat does not follow links, so a link whose target is gone still counts as present.
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return true;
  // Only these two errors prove that nothing is there. Others, such as a denied permission, become
  // a failure, so an unreadable store is not mistaken for a missing one.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return base::fail(std::string(kCannotInspectStoreText));
}

base::Result<std::optional<fs::path>> select_account_store(const fs::path& data_dir, std::string_view homeserver,
                                                           std::string_view user_id) {
  auto canonical = base::normalize_homeserver_url(homeserver);
  if (!canonical) return canonical.failure();
  std::vector<fs::path> candidates;
  // Different spellings can give the same folder. Without this comparison one store would be found
  // twice and reported as a duplicate.
  auto add = [&](std::string_view form) {
    fs::path folder = account_store_dir(data_dir, form, user_id);
    for (const auto& existing : candidates)
      if (existing == folder) return;
    candidates.push_back(std::move(folder));
  };
  add(*canonical);
  add(homeserver);
  // The third spelling is the canonical URL without its final slash, tried only where that slash
  // is the whole path.
  if (has_bare_root_path(*canonical)) add(std::string_view(*canonical).substr(0, canonical->size() - 1));

  std::optional<fs::path> found;
  for (const auto& candidate : candidates) {
    auto exists = path_exists(candidate);
    if (!exists) return exists.failure();
    if (!*exists) continue;
    if (found)
      return base::fail(
          "Multiple Matrix stores match equivalent homeserver URLs. No store was selected or changed; resolve the "
          "duplicate stores before retrying.");
    // The loop goes on after a match, because a second existing folder must turn the result into
    // an error.
    found = candidate;
  }
  return found;
}

base::Result<fs::path> check_saved_store(const fs::path& data_dir, std::string_view homeserver,
                                         std::string_view user_id) {
  auto selected = select_account_store(data_dir, homeserver, user_id);
  if (!selected) return selected.failure();
  if (!*selected)
    return base::fail(
        "The saved Matrix store was not found. No new store was created; restore the original account databases "
        "before retrying.");
  for (const char* name : {matrix::kCryptoDatabaseFile, matrix::kStateDatabaseFile}) {
    struct stat info {};
    // stat follows links here, so a database reached through a link is judged by its target.
    if (::stat((**selected / name).c_str(), &info) != 0)
      return base::fail(
          "The saved Matrix store is incomplete or inaccessible. No new encryption state was created; original files "
          "preserved.");
    if (S_ISDIR(info.st_mode) || info.st_size == 0)
      return base::fail(
          "The saved Matrix store is incomplete. No new encryption state was created; original files preserved.");
  }
  return **selected;
}

matrix::PassphraseOrigin store_passphrase_origin(base::SecretView passphrase) {
  const std::string_view text = passphrase.reveal_text();
  // Base64 writes 4 characters for every 3 bytes begun, so 32 bytes take 11 groups, which is 44
  // characters.
  if (text.size() != 44) return matrix::PassphraseOrigin::unknown;
  auto bytes = base::decode_base64(text);
  if (!bytes) return matrix::PassphraseOrigin::unknown;
  // Encoding the bytes again must give the same text, which rules out other spellings that decode
  // to the same 32 bytes.
  const bool drawn = bytes->size() == 32 && base::encode_base64(base::ByteView(*bytes)) == text;
  // The decoded bytes are a copy of the passphrase, so they are wiped whatever the outcome.
  base::secure_zero(*bytes);
  return drawn ? matrix::PassphraseOrigin::drawn : matrix::PassphraseOrigin::unknown;
}

}  // namespace tovan::bridge
