// Password sign-in made durable in two phases: the new account is journaled before
// any of its local records is written, so a crash between the network login and the
// last record never loses the device the homeserver has just created.

#include <boost/json.hpp>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/homeserver_url.h"
#include "base/unicode.h"
#include "core/account.h"
#include "core/account_commands.h"
#include "core/account_lifecycle.h"
#include "core/application.h"
#include "core/command_dispatch.h"
#include "core/config_files.h"

namespace tovan::core {
namespace {

namespace json = boost::json;

// Overwrites every text inside the value (the journal entry holds the account's tokens).
void wipe_texts(json::value& value) {
  if (json::string* text = value.if_string()) {
    base::secure_zero(text->data(), text->size());
  } else if (json::object* object = value.if_object()) {
    // Only values are overwritten; member names stay readable.
    for (auto& member : *object) wipe_texts(member.value());
  } else if (json::array* array = value.if_array()) {
    for (auto& element : *array) wipe_texts(element);
  }
}

// A plain flag beside the encrypted journal: commit sets it once the entry is written and clears
// it once the entry is gone.
base::Status write_marker(Application& app, bool pending) {
  return write_config_json(app.config_dir, "pending-login.json", json::object{{"pending", pending}});
}

// Replaces the journal's single entry and writes the vault; a null value empties it.
base::Status write_journal(AccountVault& journal, json::value pending_login) {
  if (!journal.features.is_object()) journal.features = json::object();
  json::value& slot = journal.features.get_object()["pendingLogin"];
  // The old texts are zeroed before the assignment frees them. A slot just created by the lookup
  // is null, so there is nothing to wipe.
  wipe_texts(slot);
  slot = std::move(pending_login);
  return write_encrypted_json(journal, "vault.bin", "vault", journal.features);
}

// Commits the slot, in an order where every prefix can be completed by running it again.
base::Status commit(Application& app, AccountVault& journal, const PendingLogin& pending) {
  // The entry holds everything the later steps write, so a rerun needs nothing from the network.
  json::object entry{{"session", session_to_json(pending.session)}, {"secrets", secrets_to_json(pending.secrets)}};
  if (auto written = write_journal(journal, std::move(entry)); !written) return written;
  if (auto written = write_marker(app, true); !written) return written;
  if (auto written = app.credentials->write_secrets(pending.session.account_id, pending.secrets); !written) {
    return written;
  }
  // The session follows its secrets, so a saved session never names an account whose credentials
  // were not yet written.
  if (auto written = save_current_session(app.config_dir, pending.session); !written) return written;
  // Emptied only after both records are stored. A crash just before this line leaves the entry in
  // place, and the next recovery writes the same records again.
  if (auto written = write_journal(journal, nullptr); !written) return written;
  return write_marker(app, false);
}

// Stored before the login, when there is no access token yet; the passphrase that opens the
// journal is the part that matters.
Secrets pending_credential(const base::Secret& store_passphrase) {
  Secrets secrets;
  secrets.version = 2;
  secrets.access_token = base::Secret::from_text("");
  secrets.store_passphrase = store_passphrase.clone();
  secrets.is_legacy = false;
  return secrets;
}

// 32 random bytes as base64 text, because the passphrase also travels to the bridge inside JSON.
// The raw bytes are zeroed once encoded.
base::Result<base::Secret> fresh_store_passphrase() {
  auto bytes = base::random_bytes(32);
  if (!bytes) return bytes.failure();
  std::string text = base::encode_base64(base::ByteView(*bytes));
  base::secure_zero(*bytes);
  return base::Secret::take(text);
}

}  // namespace

// Finishes a login that was obtained but not fully recorded. The login comes from the in-memory
// slot or, after a restart, from the journal; with neither, this succeeds and changes nothing.
base::Status recover_pending_login(Application& app) {
  auto slot = app.pending_login.lock();
  if (!slot) return slot.failure();
  auto credential = app.credentials->read_secrets(kPendingLoginAccount);
  if (!credential) return credential.failure();
  // sign_in_account stores this passphrase before it contacts the network, so without it there is
  // no journal to open.
  if (!credential->has_value() || !(*credential)->store_passphrase) return base::ok();
  auto journal = open_account_vault(app.data_dir / kLoginJournalFolder, kLoginJournalContext,
                                    *(*credential)->store_passphrase);
  if (!journal) return journal.failure();
  // A filled slot takes precedence over the journal: it was set by the sign-in now running or left
  // by a commit that failed.
  if (!(*slot)->has_value()) {
    const json::object* document = journal->features.if_object();
    const json::value* entry = document != nullptr ? document->if_contains("pendingLogin") : nullptr;
    if (entry != nullptr && entry->is_object()) {
      const json::object& fields = entry->get_object();
      const json::value* session_value = fields.if_contains("session");
      // An absent member is turned into a failure, so absent and malformed sessions share one
      // message. Returning here writes nothing, which leaves the journal file as it was.
      auto session = session_value != nullptr ? session_from_json(*session_value)
                                               : base::Result<Session>(base::fail(""));
      if (!session) return base::fail("Invalid pending login; original preserved");
      const json::value* secrets_value = fields.if_contains("secrets");
      auto secrets = secrets_value != nullptr ? secrets_from_json(*secrets_value)
                                               : base::Result<Secrets>(base::fail(""));
      if (!secrets) return base::fail("Invalid pending credentials; original preserved");
      **slot = PendingLogin{std::move(*session), std::move(*secrets)};
    }
  }
  if (!(*slot)->has_value()) {
    wipe_texts(journal->features);
    return base::ok();
  }
  // The result is held back so that the decrypted journal is wiped on failure too.
  auto committed = commit(app, *journal, **(*slot));
  wipe_texts(journal->features);
  // The slot stays filled after a failed commit, so the next call retries from memory.
  if (!committed) return committed;
  (*slot)->reset();
  return base::ok();
}

// Signs in and leaves the account running. The order matters: finish any earlier login, store the
// journal key, log in, commit the result, then open the vault and start the sync.
base::Result<json::object> sign_in_account(Application& app, std::string_view homeserver, std::string_view user_id,
                                           base::SecretView password) {
  auto operation = app.account_operation.lock();
  if (!operation) return operation.failure();
  // Recovery may itself save a session, so it has to run before the check for a saved account
  // below.
  if (auto recovered = recover_pending_login(app); !recovered) return recovered.failure();
  auto saved = load_current_session(app.config_dir);
  if (!saved) return saved.failure();
  if (saved->has_value()) {
    return base::fail("A saved account exists. Use Retry saved account to preserve its device and encryption keys.");
  }
  // The homeserver is checked before the network login: a login whose result could not be
  // recorded would leave a device on the server that no local account knows. A blank text is
  // left to the bridge, which refuses it with its own required-fields text before any request.
  std::optional<std::string> canonical_homeserver;
  if (!base::trim_white_space(homeserver).empty()) {
    auto normalised = base::normalize_homeserver_url(homeserver);
    if (!normalised) return normalised.failure();
    canonical_homeserver = std::move(*normalised);
  }

  auto fresh = fresh_store_passphrase();
  if (!fresh) return fresh.failure();
  auto existing = app.credentials->read_secrets(kPendingLoginAccount);
  if (!existing) return existing.failure();
  // A stored passphrase is reused, since a journal already encrypted with it could not be opened
  // with a new one.
  base::Secret store_passphrase = existing->has_value() && (*existing)->store_passphrase
                                      ? (*existing)->store_passphrase->clone()
                                      : std::move(*fresh);
  if (auto written = app.credentials->write_secrets(kPendingLoginAccount, pending_credential(store_passphrase));
      !written) {
    return written.failure();
  }
  // The key is compared before the login: if the store had reported success without keeping it, a
  // journaled login could not be opened after a restart.
  auto read_back = app.credentials->read_secrets(kPendingLoginAccount);
  if (!read_back) return read_back.failure();
  if (!read_back->has_value() || !(*read_back)->store_passphrase ||
      !(*read_back)->store_passphrase->equals(store_passphrase)) {
    return base::fail("Credential storage did not retain the login key");
  }

  json::object login{{"homeserver", homeserver},
                     {"userId", user_id},
                     {"password", password.reveal_text()},
                     {"deviceName", "Tovan Chat"},
                     {"storePassphrase", store_passphrase.reveal_text()}};
  auto result = app.bridge->command("login", std::move(login));
  if (!result) return result.failure();
  // The result holds the new device's tokens: overwritten on every way out of here.
  struct WipeOnExit {
    // Declared after the result it refers to, so it is destroyed first and wipes texts that still
    // exist.
    json::value& value;
    ~WipeOnExit() { wipe_texts(value); }
  } wipe_result{*result};
  auto logged_in_user = required_payload_string(*result, "userId");
  if (!logged_in_user) return logged_in_user.failure();
  auto device_id = required_payload_string(*result, "deviceId");
  if (!device_id) return device_id.failure();
  // Still unset only if the text was blank and the bridge accepted the login all the same.
  if (!canonical_homeserver) {
    auto normalised = base::normalize_homeserver_url(homeserver);
    if (!normalised) return normalised.failure();
    canonical_homeserver = std::move(*normalised);
  }
  auto access_token = required_payload_string(*result, "accessToken");
  if (!access_token) return access_token.failure();

  PendingLogin pending;
  // The user id from the bridge's answer, not the one typed in, serves as both account id and user
  // id.
  pending.session = Session{*logged_in_user, *logged_in_user, *canonical_homeserver, *device_id};
  pending.secrets.version = 2;
  pending.secrets.access_token = base::Secret::take(*access_token);
  // The refresh token is optional; a missing or non-text one does not fail the sign-in.
  if (const json::value* refresh = result->as_object().if_contains("refreshToken");
      refresh != nullptr && refresh->is_string()) {
    pending.secrets.refresh_token = base::Secret::from_text(refresh->get_string());
  }
  pending.secrets.store_passphrase = store_passphrase.clone();
  pending.secrets.is_legacy = false;
  // Copied because the pending login is moved into the slot and reset after the commit, while the
  // steps below still need the session.
  const Session session = pending.session;
  {
    // The inner scope releases the slot before recover_pending_login takes the same lock.
    auto slot = app.pending_login.lock();
    if (!slot) return slot.failure();
    **slot = std::move(pending);
  }
  // The normal path commits through the recovery code, so both follow the same order of writes.
  if (auto committed = recover_pending_login(app); !committed) return committed.failure();
  // The account's own vault shares the passphrase with the journal but has its own folder and key
  // context.
  auto vault = open_account_vault(app.data_dir / kFeatureVaultFolder, account_key_context(session),
                                  store_passphrase);
  if (!vault) return vault.failure();
  if (auto started = start_account_sync(app, session, std::move(*vault)); !started) return started.failure();
  return build_snapshot(app);
}

}  // namespace tovan::core
