// Restore of the saved account, the start and stop of sync around it, and the
// snapshot from which the interface builds its view.

#include "core/account_lifecycle.h"

#include <boost/json.hpp>

#include <algorithm>
#include <set>

#include "base/crypto.h"
#include "core/account.h"
#include "core/account_commands.h"
#include "core/application.h"
#include "core/config_files.h"
#include "core/history.h"
#include "core/history_journal.h"
#include "core/notifications.h"

namespace tovan::core {
namespace {

namespace json = boost::json;

// Hashes the account ID so that its characters, such as "@" or ":", never reach the file name.
// SHA-256 gives 32 bytes, so the name is "sidebar-", 64 hex digits and ".json", 77 characters for
// an ID of whatever length.
std::string sidebar_name(std::string_view account_id) {
  std::string hex = base::hex_encode(base::sha256(account_id));
  // The upper case is part of the name: on a case-sensitive file system another case would point
  // to another file. The lambda takes unsigned char because toupper is undefined for negative char
  // values.
  std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return "sidebar-" + hex + ".json";
}

// Summarises the history for the snapshot. A history that is not an object still gives all four
// members: null, null, 0 and an empty list.
json::object coverage(const HistoryStore& history) {
  const json::object* document = history.is_object() ? &history.members() : nullptr;
  auto member = [&](std::string_view key) -> json::value {
    const json::value* value = document != nullptr ? document->if_contains(key) : nullptr;
    return value != nullptr ? *value : json::value(nullptr);
  };
  const bool has_history = document != nullptr && history.has_map(HistoryRecords::Map::history);
  const HistoryRecords& records = history.records();
  // The set also removes duplicates: three encrypted records from two rooms give two entries.
  std::set<std::string> needs_keys;  // byte order
  if (has_history) {
    for (std::uint32_t slot : records.slots(HistoryRecords::Map::history, false)) {
      if (!records.flag(slot, "encrypted")) continue;
      // A record without a room ID is left out of the list but still counts in "indexed".
      if (auto room = records.text(slot, HistoryRecords::kRoomId)) needs_keys.emplace(*room);
    }
  }
  json::array rooms;
  for (const auto& room : needs_keys) rooms.emplace_back(room);
  return json::object{{"completeRooms", member("completeRooms")},
                      {"cursors", member("cursors")},
                      {"indexed", has_history ? records.size(HistoryRecords::Map::history) : 0},
                      {"needsKeyRooms", std::move(rooms)}};
}

// Looks in three places and stops at the first hit: the saved session, the sign-in pending in
// memory, then its marker on disk. A place that cannot be read ends the search with its failure
// instead of counting as "no session".
base::Result<bool> has_saved_session(Application& app) {
  auto session = load_current_session(app.config_dir);
  if (!session) return session.failure();
  if (session->has_value()) return true;
  {
    // The inner block releases this lock before the marker file is read.
    auto slot = app.pending_login.lock();
    if (!slot) return slot.failure();
    if ((*slot)->has_value()) return true;
  }
  auto marker = read_config_json(app.config_dir, "pending-login.json");
  if (!marker) return marker.failure();
  if (!marker->has_value()) return false;
  const json::object* object = (*marker)->if_object();
  const json::value* pending = object != nullptr ? object->if_contains("pending") : nullptr;
  // Only a real true counts; a marker without "pending", or with another kind of value there,
  // answers false.
  return pending != nullptr && pending->is_bool() && pending->get_bool();
}

// Drains what the bridge still has queued and keeps only the history updates.
base::Result<json::array> drain_history_updates(Application& app) {
  json::array updates;
  for (;;) {
    // Both arguments are zero on each pass, and the loop ends only at an empty batch. Sync must be
    // stopped first, or new events could keep it going.
    auto events = app.bridge->wait_events(0, 0);
    if (!events) return events.failure();
    if (events->empty()) return updates;
    for (auto& record : collect_history_updates(*events)) updates.push_back(std::move(record));
  }
}

base::Status save_account(Application& app, Account& account, const json::array& updates) {
  if (auto current = ensure_current_epoch(app, account); !current) return current;
  auto vault = account.vault.lock();
  if (!vault) return vault.failure();
  // Checked again because the account can change while this call waits for the vault lock.
  if (auto current = ensure_current_epoch(app, account); !current) return current;
  // Read before the merge, so that the comparison at the end covers the whole save.
  const std::uint64_t generation = app.history_merge_generation.load();
  merge_account_history(**vault, updates);
  // The pending flag is cleared only after both this write and the fold succeed; an early return
  // leaves it as it was.
  if (auto written = write_encrypted_json(**vault, "vault.bin", "vault", (*vault)->features); !written) return written;
  if (auto folded = fold_history_journal(**vault); !folded) return folded;
  // Merges of the dispatcher happen under this lock too: an unchanged generation means
  // everything merged so far is in the file.
  if (app.history_merge_generation.load() == generation) app.history_save_pending.store(false);
  return base::ok();
}

}  // namespace

std::string account_key_context(const Session& session) {
  std::string context = session.account_id;
  // The NUL keeps the two IDs apart: without it "ab" with "c" and "a" with "bc" would give the
  // same context. It is pushed as a character because appending the literal "\0" would add
  // nothing.
  context.push_back('\0');
  context += session.device_id;
  return context;
}

base::Result<json::object> build_snapshot(Application& app) {
  std::shared_ptr<Account> account;
  {
    auto current = app.account.lock("Account unavailable");
    if (!current) return current.failure();
    // Copies the shared pointer and lets the lock go before waiting for the vault. The copy keeps
    // the Account alive even if another is installed meanwhile, and the epoch checks below then
    // reject it.
    account = **current;
  }
  if (account) {
    if (auto current = ensure_current_epoch(app, *account); !current) return current.failure();
    auto vault = account->vault.lock();
    if (!vault) return vault.failure();
    if (auto current = ensure_current_epoch(app, *account); !current) return current.failure();
    return json::object{{"account", session_to_json(account->session)},
                        {"coverage", coverage((*vault)->history)},
                        {"epoch", account->epoch},
                        {"features", (*vault)->features},
                        {"sidebarName", sidebar_name(account->session.account_id)}};
  }
  // Without an account the epoch comes from the application, and coverage, features and
  // sidebarName are absent.
  json::object snapshot{{"account", nullptr}, {"epoch", app.epoch.load()}};
  auto saved = has_saved_session(app);
  if (!saved) return saved.failure();
  snapshot["hasSavedSession"] = *saved;
  return snapshot;
}

base::Status start_account_sync(Application& app, Session session, AccountVault vault) {
  app.paused.store(false);
  // fetch_add returns the old value, so the account gets the new one: from 4, both the application
  // and this account hold 5, and an operation still holding the account of epoch 4 fails its next
  // check.
  const std::uint64_t epoch = app.epoch.fetch_add(1) + 1;
  auto account = std::make_shared<Account>(std::move(session), std::move(vault), epoch);
  {
    auto current = app.account.lock("Account unavailable");
    if (!current) return current.failure();
    **current = std::move(account);
  }
  // The account is already installed here, so a failure of the bridge is returned with the account
  // in place.
  auto started = app.bridge->command("startSync", json::object());
  if (!started) return started.failure();
  return base::ok();
}

base::Result<json::object> restore_saved_account(Application& app) {
  // Held to the end of the restore. build_snapshot and start_account_sync do not take this lock,
  // so they can be called under it.
  auto operation = app.account_operation.lock();
  if (!operation) return operation.failure();
  bool signed_in = false;
  {
    auto current = app.account.lock("Account unavailable");
    if (!current) return current.failure();
    signed_in = static_cast<bool>(**current);
  }
  // A second restore changes nothing and answers with the account already installed.
  if (signed_in) return build_snapshot(app);
  // Must come before the session is loaded, since finishing an interrupted sign-in can supply the
  // local records read next.
  if (auto recovered = recover_pending_login(app); !recovered) return recovered.failure();
  auto session = load_current_session(app.config_dir);
  if (!session) return session.failure();
  if (!session->has_value()) return build_snapshot(app);
  auto secrets = app.credentials->read_secrets((*session)->account_id);
  if (!secrets) return secrets.failure();
  if (!secrets->has_value()) {
    return base::fail(
        "Saved credentials are missing or the keyring is locked. Saved account files were preserved.");
  }
  const Secrets& saved = **secrets;
  // The same passphrase opens the feature vault and goes to the bridge below, so nothing can be
  // restored without it.
  if (!saved.store_passphrase || saved.store_passphrase->empty()) {
    return base::fail("The original account-store passphrase is required. Saved account preserved.");
  }
  // Opened before the bridge is called, so a vault that does not open leaves the bridge session
  // untouched.
  auto vault = open_account_vault(app.data_dir / kFeatureVaultFolder, account_key_context(**session),
                                  *saved.store_passphrase);
  if (!vault) return vault.failure();
  json::object restore{{"homeserver", (*session)->homeserver},
                       {"userId", (*session)->user_id},
                       {"deviceId", (*session)->device_id},
                       {"accessToken", saved.access_token.reveal_text()},
                       {"refreshToken", saved.refresh_token ? json::value(saved.refresh_token->reveal_text())
                                                            : json::value(nullptr)},
                       {"storePassphrase", saved.store_passphrase->reveal_text()}};
  if (auto restored = app.bridge->command("restoreSession", std::move(restore)); !restored) {
    return restored.failure();
  }
  // Session and vault are moved from here on; the snapshot below reads them from the installed
  // account.
  if (auto started = start_account_sync(app, std::move(**session), std::move(*vault)); !started) {
    return started.failure();
  }
  return build_snapshot(app);
}

base::Status stop_sync_and_save(Application& app) {
  // Stays set on success; each failure path goes through the lambda, which clears it again.
  app.paused.store(true);
  auto failed = [&](base::Failure failure) -> base::Status {
    app.paused.store(false);
    return failure;
  };
  if (auto recovered = recover_pending_login(app); !recovered) return failed(recovered.failure());
  // Waits for a running pass of event collection and keeps the next one out, so the drain below
  // has the queue to itself.
  auto event_state = app.event_state.lock();
  if (!event_state) return failed(event_state.failure());
  if (auto stopped = app.bridge->command("stopSync", json::object()); !stopped) return failed(stopped.failure());
  auto account = current_account(app);
  if (!account) {
    // With no account there is no history to write.
    app.history_save_pending.store(false);
    return base::ok();
  }
  auto updates = drain_history_updates(app);
  if (!updates) return failed(updates.failure());
  if (auto saved = save_account(app, **account, *updates); !saved) {
    // The flag records that history still waits for a write, and sync starts again. The result of
    // that start is ignored so that the caller gets the save's own failure.
    app.history_save_pending.store(true);
    (void)app.bridge->command("startSync", json::object());
    return failed(saved.failure());
  }
  return base::ok();
}

base::Status resume_sync(Application& app) {
  // Cleared before the account check, so event collection can go on without an account too.
  app.paused.store(false);
  if (!current_account(app)) return base::ok();
  auto started = app.bridge->command("startSync", json::object());
  if (!started) return started.failure();
  return base::ok();
}

}  // namespace tovan::core
