#pragma once
// A new device of a test user on the run's homeserver: a client on a fresh store, signed in, with
// its encryption keys set up (cross-signing included), as the tests of encrypted rooms need it.

#include <gtest/gtest.h>

#include <memory>
#include <string_view>

#include "matrix/client.h"
#include "matrix/encryption.h"
#include "run_async.h"
#include "temp_folder.h"
#include "tests/support/homeserver.h"

namespace tovan::matrix::testing {

// Opens every device store of the tests; a test that reopens a store uses it too.
inline constexpr std::string_view kDevicePassphrase = "store passphrase for device tests";

struct Device {
  std::unique_ptr<TempFolder> folder = std::make_unique<TempFolder>();
  std::shared_ptr<Client> client;
  std::shared_ptr<Encryption> encryption;
};

inline Device new_device(const test::Homeserver& server, const test::TestUser& user) {
  Device device;
  auto client = Client::open(server.base_url, device.folder->path, base::SecretView(kDevicePassphrase));
  EXPECT_TRUE(client) << (client ? "" : client.error());
  if (!client) return device;
  device.client = *client;
  auto session = run_async(device.client->login_password(
      user.localpart, base::SecretView(std::string_view(user.password)), "Tovan Chat"));
  EXPECT_TRUE(session) << (session ? "" : session.error());
  auto encryption = Encryption::create_for_new_device(device.client);
  EXPECT_TRUE(encryption) << (encryption ? "" : encryption.error());
  if (!encryption) return device;
  device.encryption = *encryption;
  auto set_up = run_async(device.encryption->set_up_new_device());
  EXPECT_TRUE(set_up) << set_up.error();
  return device;
}

}  // namespace tovan::matrix::testing
