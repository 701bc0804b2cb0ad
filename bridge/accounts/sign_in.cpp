/*
 * Turns a user id and password into a new device with its own encrypted store, then hands both to
 * install_account. The work has two phases around the password login: before it, a failure simply
 * returns; after it, the server already knows the device, so failures go through one cleanup path
 * that logs out and deletes the folder made here. An existing store for the account stops the
 * sign-in in either phase. Payload secrets are overwritten as soon as they have been read.
 */
#include "bridge/accounts/sign_in.h"

#include <sys/stat.h>

#include <boost/json.hpp>

#include <cerrno>

#include "base/crypto.h"
#include "base/files.h"
#include "base/homeserver_url.h"
#include "base/unicode.h"
#include "bridge/accounts/data_folders.h"
#include "bridge/accounts/install.h"
#include "bridge/accounts/store_selection.h"
#include "bridge/payloads.h"
#include "matrix/client.h"
#include "matrix/encryption.h"

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace tovan::bridge {
namespace {

// Removes what a failed sign-in made of the new store, so that a retry is not
// refused with the existing-store text.
void remove_half_made_store(const fs::path& folder) {
  // The error_code overload reports a failed removal instead of throwing it, and the result is
  // dropped: the caller still returns the failure that led here.
  std::error_code error;
  fs::remove_all(folder, error);
}

}  // namespace

// A payload that is not an object, and a member that is absent or not a string, is left as it is,
// so this can run on input that has not been validated.
void wipe_payload_secrets(json::value& payload) {
  json::object* object = payload.if_object();
  if (!object) return;
  for (std::string_view key : {"password", "storePassphrase", "accessToken", "refreshToken"}) {
    json::value* value = object->if_contains(key);
    if (value && value->is_string()) {
      json::string& text = value->get_string();
      // The bytes are zeroed before clear(), which only sets the length to zero and would leave
      // the secret readable in the string's buffer.
      base::secure_zero(text.data(), text.size());
      text.clear();
    }
  }
}

asio::awaitable<base::Result<json::value>> handle_login(BridgeState& state, json::value payload) {
  auto read = read_login_payload(payload);
  // Wiped before the read result is checked, so a rejected payload loses its secrets too.
  wipe_payload_secrets(payload);
  if (!read) co_return read.failure();
  LoginPayload login = std::move(*read);
  if (base::is_blank(login.homeserver) || base::is_blank(login.user_id) || base::is_blank(login.password.reveal_text()) ||
      base::is_blank(login.store_passphrase.reveal_text()))
    co_return base::fail("Homeserver, user id, and password are required.");
  if (auto https = base::require_https_homeserver(login.homeserver); !https) co_return https.failure();
  auto data_dir = local_data_dir();
  if (!data_dir) co_return data_dir.failure();

  // Store folders are looked up by user id, so this early check needs a full id starting with '@'.
  // It refuses before a device is created on the server. Any other login name has to wait for the
  // check after login, when the server has returned the full id.
  if (!login.user_id.empty() && login.user_id.front() == '@') {
    auto found = select_account_store(*data_dir, login.homeserver, login.user_id);
    if (!found) co_return found.failure();
    if (*found) co_return base::fail(std::string(kExistingStoreText));
  }
  auto canonical = base::normalize_homeserver_url(login.homeserver);
  if (!canonical) co_return base::fail("Homeserver URL is invalid.");

  auto login_client = matrix::Client::create(*canonical);
  if (!login_client) co_return login_client.failure();
  auto session = co_await (*login_client)->login_password(login.user_id, login.password, login.device_name);
  if (!session) co_return session.failure();

  // From here on a device exists on the server: every refusal or failure logs it
  // out again (best effort) and removes the store folder this attempt made.
  std::optional<fs::path> made_folder;
  // Captures by reference, so it sees made_folder as it is when called: a failure before the
  // folder is made logs out but deletes nothing. The logout result is ignored, and the caller gets
  // the text of the original failure.
  auto give_up = [&](std::string text) -> asio::awaitable<base::Result<json::value>> {
    (void)co_await (*login_client)->logout();
    if (made_folder) remove_half_made_store(*made_folder);
    co_return base::fail(std::move(text));
  };

  {
    // Looked up again with the user id the server returned, which can differ from the typed one
    // and is the id the store folder is named by.
    auto found = select_account_store(*data_dir, login.homeserver, session->user_id);
    if (!found) co_return co_await give_up(found.error());
    if (*found) co_return co_await give_up(std::string(kExistingStoreText));
  }
  const fs::path folder = account_store_dir(*data_dir, *canonical, session->user_id);
  {
    auto exists = path_exists(folder);
    if (!exists) co_return co_await give_up(exists.error());
    if (*exists) co_return co_await give_up(std::string(kExistingStoreText));
  }
  if (auto parent = base::ensure_private_directory(folder.parent_path()); !parent)
    co_return co_await give_up(parent.error());
  // The leaf is made exclusively: a folder that appeared meanwhile is never taken over.
  if (::mkdir(folder.c_str(), 0700) != 0) {
    // errno is copied at once, because the logout inside give_up makes calls that may overwrite
    // it.
    int error = errno;
    co_return co_await give_up(error == EEXIST ? std::string(kExistingStoreText) : base::system_error_text(error));
  }
  // Set only after mkdir has succeeded, so give_up can never remove a folder that this attempt did
  // not create.
  made_folder = folder;

  auto client = matrix::Client::open(*canonical, folder, login.store_passphrase,
                                     store_passphrase_origin(login.store_passphrase));
  if (!client) co_return co_await give_up(client.error());
  // The tokens are cloned rather than moved because the result below still reads them from
  // session.
  matrix::Session restored{session->user_id, session->device_id, session->access_token.clone(), std::nullopt};
  if (session->refresh_token) restored.refresh_token = session->refresh_token->clone();
  if (auto adopted = (*client)->restore_session(restored); !adopted) co_return co_await give_up(adopted.error());
  // Encryption comes before the first sync, so no room key of that sync is dropped.
  auto encryption = matrix::Encryption::create_for_new_device(*client);
  if (!encryption) co_return co_await give_up(encryption.error());
  if (auto set_up = co_await (*encryption)->set_up_new_device(); !set_up) co_return co_await give_up(set_up.error());
  if (auto cache = (*client)->enable_event_cache(); !cache) co_return co_await give_up(cache.error());

  // A failed first sync does not undo the sign-in: the value stays empty, and install_account then
  // starts with empty maps and no sync token.
  std::optional<matrix::SyncResponse> first_sync;
  {
    matrix::SyncSettings settings;
    // A zero timeout makes the server answer at once instead of holding the request open until
    // something new happens.
    settings.timeout = std::chrono::milliseconds(0);
    auto synced = co_await (*client)->sync(settings);
    if (synced) first_sync = std::move(*synced);
  }

  // The tokens go back to the caller in plain text, whereas handle_restore_session returns null
  // for both. A session without a refresh token yields null here.
  json::object result{{"userId", session->user_id},
                      {"deviceId", session->device_id},
                      {"recoveryKeyRequired", false},
                      {"accessToken", session->access_token.reveal_text()},
                      {"refreshToken", session->refresh_token ? json::value(session->refresh_token->reveal_text())
                                                              : json::value(nullptr)}};
  install_account(state, std::move(*client), std::move(*encryption),
                  SavedSession{session->user_id, *canonical, session->device_id}, first_sync);
  co_return json::value(std::move(result));
}

}  // namespace tovan::bridge
