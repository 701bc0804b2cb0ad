#pragma once
// A client signed in as "@me:example.org" against a scripted server, with a cache folder for
// the avatars it downloads: the set-up of the bridge tests that need stalls or oversized answers.

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "bridge/rooms/avatars.h"
#include "matrix/client.h"
#include "tests/support/stub_server.h"
#include "tests/matrix/temp_folder.h"

namespace tovan::bridge::testing {

struct StubAccount {
  matrix::testing::TempFolder store;
  matrix::testing::TempFolder cache;
  std::shared_ptr<matrix::Client> client;

  // `joined_room`, where given, is recorded as joined by the own user.
  explicit StubAccount(const tovan::testing::StubServer& server, std::string_view joined_room = {}) {
    auto opened = matrix::Client::open(server.url(), store.path, base::SecretView(std::string_view("passphrase")));
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    if (!opened) return;
    client = *opened;
    matrix::Session session{"@me:example.org", "DEVICE", base::Secret::from_text("token"), std::nullopt};
    EXPECT_TRUE(client->restore_session(session));
    if (!joined_room.empty()) {
      EXPECT_TRUE(client->record_own_membership(joined_room, "join"));
    }
  }

  std::filesystem::path folder() const { return cache.path / "avatars"; }

  AvatarCachePath avatar_cache() const {
    return [folder = folder()](std::string_view key) -> std::optional<std::filesystem::path> {
      return folder / (base::hex_encode(base::sha256(key)) + ".img");
    };
  }
};

// The regular files in `folder` (none where it does not exist), to see that nothing half-written stays.
inline std::size_t files_in(const std::filesystem::path& folder) {
  if (!std::filesystem::exists(folder)) return 0;
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) count += entry.is_regular_file();
  return count;
}

}  // namespace tovan::bridge::testing
