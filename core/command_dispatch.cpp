// The command channel: the checks every command passes, the name table and the
// forwarding of commands to the bridge.

#include "core/command_dispatch.h"

#include <boost/json.hpp>

#include <array>
#include <unordered_map>

#include "base/crypto.h"
#include "base/json.h"
#include "base/uuid.h"
#include "core/account.h"
#include "core/account_commands.h"
#include "core/account_settings.h"
#include "core/application.h"
#include "core/drafts.h"
#include "core/history.h"
#include "core/history_commands.h"
#include "core/history_journal.h"
#include "core/history_pages.h"
#include "core/images.h"
#include "core/outbox.h"
#include "core/personal_metadata.h"
#include "core/poll_tally.h"
#include "core/presentation.h"
#include "core/saved_items.h"
#include "core/space_selection.h"

namespace tovan::core {
namespace {

namespace json = boost::json;

// The failure text for a bridge answer that arrives after the account epoch has moved on. The work
// was done for the earlier account, so forward_command drops the answer instead of passing it on.
constexpr std::string_view kObsolete = "The active account changed; obsolete operation discarded";

using Handler = base::Result<json::value> (*)(Application& app, Account& account, std::string_view name,
                                              json::value payload);

// The snapshot is built from the application as a whole, so the account and payload stay unused;
// the resulting object is moved into the answer rather than copied.
base::Result<json::value> snapshot_command(Application& app, Account&, std::string_view, json::value) {
  auto snapshot = build_snapshot(app);
  if (!snapshot) return snapshot.failure();
  return json::value(std::move(*snapshot));
}

// Replaces the whole view state on each call instead of patching it: a field that is absent or has
// the wrong type falls back to no room or to false. With {"roomId": "!a", "chat": true} the room
// becomes "!a", chat true and at_bottom false, whatever they were before. A payload that is not an
// object resets all three.
base::Result<json::value> set_view_command(Application& app, Account&, std::string_view, json::value payload) {
  const json::object* fields = payload.if_object();
  auto member = [&](std::string_view key) { return fields != nullptr ? fields->if_contains(key) : nullptr; };
  auto flag = [&](std::string_view key) {
    const json::value* value = member(key);
    return value != nullptr && value->is_bool() && value->get_bool();
  };
  auto view = app.view.lock("View state unavailable");
  if (!view) return view.failure();
  // The three fields are assigned under one hold of the view lock, so another holder of that lock
  // sees either the old view or the new one, not a mixture.
  const json::value* room = member("roomId");
  (*view)->room_id = room != nullptr && room->is_string() ? std::optional<std::string>(room->get_string()) : std::nullopt;
  (*view)->chat = flag("chat");
  (*view)->at_bottom = flag("atBottom");
  return json::value(nullptr);
}

// The JSON is built while the guard is still held, so the status cannot change under the
// conversion by way of this lock.
base::Result<json::value> connection_command(Application& app, Account&, std::string_view, json::value) {
  auto status = app.connection.lock("Connection state unavailable");
  if (!status) return status.failure();
  return json::value(connection_status_json(**status));
}

// Restarts syncing in a fixed order: stop, confirm the account is still current, start, then mark
// the connection as connecting. A failure at one step ends the sequence, so the state changes only
// once startSync has succeeded.
base::Result<json::value> reconnect_command(Application& app, Account& account, std::string_view, json::value) {
  if (auto stopped = app.bridge->command("stopSync", json::object()); !stopped) return stopped.failure();
  // stopSync may take long enough for the account to change; this check keeps startSync from being
  // sent on behalf of an account that is no longer current.
  if (auto current = ensure_current_epoch(app, account); !current) return current.failure();
  if (auto started = app.bridge->command("startSync", json::object()); !started) return started.failure();
  // The connection lock is taken after both bridge calls, so it is not held while the bridge
  // works.
  auto status = app.connection.lock("Connection unavailable");
  if (!status) return status.failure();
  (*status)->state = ConnectionState::connecting;
  return json::value(nullptr);
}

base::Result<json::value> enqueue_command(Application& app, Account& account, std::string_view, json::value payload) {
  return enqueue_message(app, account, payload);
}

base::Result<json::value> retry_outbox_command(Application& app, Account& account, std::string_view,
                                               json::value payload) {
  auto id = required_payload_string(payload, "id");
  if (!id) return id.failure();
  return retry_outbox(app, account, *id);
}

base::Result<json::value> discard_outbox_command(Application& app, Account& account, std::string_view,
                                                 json::value payload) {
  auto id = required_payload_string(payload, "id");
  if (!id) return id.failure();
  return discard_outbox(app, account, *id);
}

base::Result<json::value> save_draft_command(Application& app, Account& account, std::string_view,
                                             json::value payload) {
  auto room_id = required_payload_string(payload, "roomId");
  if (!room_id) return room_id.failure();
  // as_object throws on anything but an object; the roomId found just above has already shown that
  // the payload has members. A missing draft is treated like an explicit null.
  const json::value* member = payload.as_object().if_contains("draft");
  const json::value draft = member != nullptr ? *member : json::value(nullptr);
  const json::value* text = draft.is_object() ? draft.get_object().if_contains("text") : nullptr;
  // The limit counts UTF-8 bytes, not characters, so an "é" written as one code point uses two of
  // them. A text of exactly kDraftTextLimit bytes still passes. Only a string text is measured
  // here; other shapes go on to save_draft as they are.
  if (text != nullptr && text->is_string() && text->get_string().size() > kDraftTextLimit) {
    return base::fail("Draft exceeds the text limit");
  }
  if (auto saved = save_draft(app, account, draft, *room_id); !saved) return saved.failure();
  return json::value(nullptr);
}

base::Result<json::value> register_emoji_command(Application& app, Account& account, std::string_view,
                                                 json::value payload) {
  auto key = register_draft_emoji(app, account, payload);
  if (!key) return key.failure();
  return json::value(*key);
}

// Prepares the edit locally, then sends it. edit_message supplies the emoji that the renderer
// needs, the body is rendered with them, and the payload goes to the bridge with its formattedBody
// replaced. A failure in either preparation step returns before anything reaches the bridge.
base::Result<json::value> edit_message_command(Application& app, Account& account, std::string_view,
                                               json::value payload) {
  auto emoji = edit_message(app, account, payload);
  if (!emoji) return emoji.failure();
  auto body = required_payload_string(payload, "body");
  if (!body) return body.failure();
  // The interface's own formatting is never sent: the body is rendered here.
  json::object& fields = payload.as_object();
  // Both branches matter: rendered HTML overwrites the caller's formattedBody, and when rendering
  // gives none the field is erased, as otherwise the caller's own value would travel to the bridge
  // with the payload.
  if (auto html = render_message_html(*body, json::value(std::move(*emoji)))) {
    fields["formattedBody"] = std::move(*html);
  } else {
    fields.erase("formattedBody");
  }
  auto result = app.bridge->command("editMessage", std::move(payload));
  if (!result) return result;
  // By now the bridge has accepted the edit, so a failure here does not undo it; it only keeps the
  // answer from being delivered for an account that is no longer current.
  if (auto current = ensure_current_epoch(app, account); !current) return current.failure();
  return result;
}

base::Result<json::value> attachment_preview_command(Application& app, Account& account, std::string_view,
                                                     json::value payload) {
  auto id = required_payload_string(payload, "id");
  if (!id) return id.failure();
  // The ID must parse as a UUID before it is used to look up an attachment, so malformed strings
  // are refused without taking the preview lock.
  if (!base::parse_uuid(*id)) return base::fail("Invalid attachment ID");
  // The guard lives until the function returns, so previews are loaded, converted and encoded one
  // at a time.
  auto previews = app.attachment_previews.lock();
  if (!previews) return previews.failure();
  auto bytes = attachment_preview(app, account, *id);
  if (!bytes) return bytes.failure();
  auto png = prepare_attachment_preview(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  // The attachment bytes are wiped before the outcome of the conversion is examined, so they are
  // cleared on failure as well as on success. The string_view given to the converter points into
  // this buffer and must not be used after this line.
  base::secure_zero(*bytes);
  if (!png) return png.failure();
  // Loading and converting take time; the epoch is checked again so that a picture of the previous
  // account is not handed out after a switch.
  if (auto current = ensure_current_epoch(app, account); !current) return current.failure();
  return json::value("data:image/png;base64," + encode_base64(base::to_bytes(*png)));
}

// The bridge's page of the poll, counted for the signed-in account; a bridge error passes unchanged.
base::Result<json::value> poll_page_command(Application& app, Account& account, std::string_view name,
                                            json::value payload) {
  // Going through forward_command instead of calling the bridge directly adds the epoch check, so
  // the votes are not counted for a user who is no longer the active one.
  auto page = forward_command(app, account, name, std::move(payload));
  if (!page) return page;
  return poll_page(*page, account.session.user_id);
}

// The bridge gets a copy: the page is stored under the room that the payload names.
base::Result<json::value> history_page_command(Application& app, Account& account, std::string_view,
                                               json::value payload) {
  auto result = app.bridge->command("historyPage", payload);
  if (!result) return result;
  return load_history_page(app, account, std::move(*result), payload);
}

// The room's records replayed into the vault, answered with the snapshot built under the same lock.
base::Result<json::value> sync_metadata_command(Application& app, Account& account, std::string_view, json::value) {
  auto metadata = app.metadata.lock();
  if (!metadata) return metadata.failure();
  if (auto synced = sync_metadata(app, account); !synced) return synced.failure();
  auto snapshot = build_snapshot(app);
  if (!snapshot) return snapshot.failure();
  return json::value(std::move(*snapshot));
}

base::Result<json::value> bookmark_command(Application& app, Account& account, std::string_view, json::value payload) {
  return save_bookmark(app, account, payload);
}

base::Result<json::value> bookmarks_command(Application& app, Account& account, std::string_view, json::value) {
  return list_bookmarks(app, account);
}

base::Result<json::value> bookmark_search_command(Application& app, Account& account, std::string_view,
                                                  json::value payload) {
  return search_bookmarks(app, account, payload);
}

base::Result<json::value> bookmark_preview_command(Application& app, Account& account, std::string_view,
                                                   json::value payload) {
  return preview_bookmark(app, account, std::move(payload));
}

base::Result<json::value> search_command(Application& app, Account& account, std::string_view, json::value payload) {
  return search_messages(app, account, payload);
}

// Only a room of the account's room list may be browsed; the list itself goes no further.
base::Result<json::value> library_command(Application& app, Account& account, std::string_view, json::value payload) {
  auto room_id = required_payload_string(payload, "roomId");
  if (!room_id) return room_id.failure();
  // The room list is fetched anew for each request, so a room left since the last call is refused
  // as soon as the bridge stops listing it. A bridge error is returned as it came.
  auto rooms = app.bridge->command("rooms", json::object());
  if (!rooms) return rooms;
  if (!find_by_id(*rooms, *room_id)) return base::fail("Only joined rooms can be browsed");
  return list_room_library(app, account, payload);
}

base::Result<json::value> reset_history_cursor_command(Application& app, Account& account, std::string_view,
                                                       json::value payload) {
  return reset_history_cursor(app, account, payload);
}

// The settings reach the personal metadata room first, so another device learns them; only then
// the local vault. The metadata lock keeps this process's metadata writes in one order.
base::Result<json::value> personal_settings_command(Application& app, Account& account, std::string_view,
                                                    json::value payload) {
  const json::value settings = base::member_or_null(payload, "settings");
  // Validation comes before the lock and before the write, so rejected settings reach neither the
  // room nor the vault.
  if (auto checked = check_personal_settings(settings); !checked) return checked.failure();
  auto metadata = app.metadata.lock();
  if (!metadata) return metadata.failure();
  // If this write fails the vault keeps its old settings. If the vault save after it fails, the
  // room already holds the new record, and the caller still receives the failure.
  if (auto written = write_metadata_record(app, json::object{{"kind", "settings"}, {"settings", settings}}); !written)
    return written.failure();
  return save_personal_settings(app, account, settings);
}

base::Result<json::value> readiness_command(Application& app, Account& account, std::string_view,
                                            json::value payload) {
  return readiness_flags(app, account, payload);
}

base::Result<json::value> diagnostics_command(Application& app, Account& account, std::string_view, json::value) {
  return collect_diagnostics(app, account);
}

base::Result<json::value> emoji_usage_command(Application& app, Account& account, std::string_view,
                                              json::value payload) {
  return record_emoji_usage(app, account, payload);
}

// Only a space the account has joined may filter the room list: a string ID is looked up in the
// bridge's list before anything is stored; null (or no ID) clears the choice without asking.
base::Result<json::value> select_space_command(Application& app, Account& account, std::string_view,
                                               json::value payload) {
  const json::value* space_id = base::member(payload, "spaceId");
  if (space_id != nullptr && space_id->is_string()) {
    // The lookup uses a fresh, empty request; the payload stays intact because space_id points
    // into it and select_space reads it afterwards.
    auto spaces = app.bridge->command("spaces", json::object());
    if (!spaces) return spaces;
    if (!find_by_id(*spaces, space_id->get_string())) return base::fail("Space is not joined");
  }
  return select_space(app, account, payload);
}

base::Result<json::value> forward_handler(Application& app, Account& account, std::string_view name,
                                          json::value payload) {
  return forward_command(app, account, name, std::move(payload));
}

// Every name of the channel: the core's own commands and those forwarded to the
// bridge. Any other name is refused as unsupported.
const std::unordered_map<std::string_view, Handler>& command_table() {
  // Forwarded to the bridge unchanged.
  static constexpr std::string_view kForwarded[]{
      "rooms",       "roomSummaries", "roomInfo",       "members",      "timeline",     "timelinePage",
      "redactEvent", "sendReaction",  "removeReaction", "replyPreview", "downloadMedia",
      "getProfile",
      "setDisplayName",
      "receiptProfiles",
      "spaces",
      "spaceList",
      "spaceHierarchy",
      // typing, read state and receipts
      "typing", "markRead", "readState", "publicReceipt",
      // joining rooms and invitations
      "joinRoom", "invitations", "rejectInvitation",
      // polls
      "pollCreate", "pollVote", "pollEnd",
      // creating rooms, direct chats, the public directory and invite suggestions
      "createRoom", "openOrCreateDirectRoom", "publicDirectory", "inviteSuggestions",
      // media library tiles
      "libraryThumbnail",
      // room management, inviting and pinning
      "roomManagement", "roomUpdate", "roomLeave", "roomMemberAction", "inviteUser", "pinEvent",
      // notification modes
      "notificationMode",
      // image collections, picture uploads, custom images and stickers
      "imagePacksList", "imagePackGlobal", "imagePackSave", "imageUpload", "customMedia", "stickerSend",
      // this device's verification, key backup and recovery
      "verificationStatus", "accountHealth", "recoveryEnable", "restoreRecoveryKey",
      "requestVerification", "pollVerification", "confirmVerification", "cancelVerification",
      // the own picture and shared profile cosmetics
      "uploadAvatar", "removeAvatar", "cosmeticsGet", "cosmeticsSave", "cosmeticsLookup",
  };
  // Built on the first call and shared from then on; C++ guarantees that concurrent first calls
  // initialise it once. The keys are views, which is sound only because they refer to string
  // literals that live as long as the program. A name built at run time must not be added this
  // way.
  static const std::unordered_map<std::string_view, Handler> table = [] {
    std::unordered_map<std::string_view, Handler> names{
        {"snapshot", &snapshot_command},
        {"setView", &set_view_command},
        {"connection", &connection_command},
        {"reconnect", &reconnect_command},
        {"enqueue", &enqueue_command},
        {"retryOutbox", &retry_outbox_command},
        {"discardOutbox", &discard_outbox_command},
        {"saveDraft", &save_draft_command},
        {"registerEmoji", &register_emoji_command},
        {"editMessage", &edit_message_command},
        {"attachmentPreview", &attachment_preview_command},
        {"pollPage", &poll_page_command},
        {"historyPage", &history_page_command},
        {"resetHistoryCursor", &reset_history_cursor_command},
        {"search", &search_command},
        {"library", &library_command},
        {"personalSettings", &personal_settings_command},
        {"readiness", &readiness_command},
        {"diagnostics", &diagnostics_command},
        {"emojiUsage", &emoji_usage_command},
        // the personal metadata room and saved items
        {"syncMetadata", &sync_metadata_command},
        {"bookmark", &bookmark_command},
        {"bookmarks", &bookmarks_command},
        {"bookmarkSearch", &bookmark_search_command},
        {"bookmarkPreview", &bookmark_preview_command},
        {"selectSpace", &select_space_command},
    };
    // emplace leaves an existing key alone, so a name present in both lists would keep its own
    // handler and not be forwarded.
    for (std::string_view name : kForwarded) names.emplace(name, &forward_handler);
    return names;
  }();
  return table;
}

// The size of the payload's compact JSON text; the text, which may hold a secret such as a recovery
// key, is zeroed and dropped at once.
std::size_t compact_size(const json::value& payload) {
  // The size is in bytes and is read before the wipe, so the result does not depend on the state
  // in which secure_zero leaves the string.
  std::string text = base::write_compact_in_stored_order(payload);
  const std::size_t size = text.size();
  base::secure_zero(text);
  return size;
}

// Splits a bridge page in two: the "history" records are taken out and merged into the account's
// history, and the rest goes back to the caller with safe HTML added to its events. A failed merge
// fails the whole page, while a page without "history" or "events" simply skips that step.
base::Result<json::value> timeline_page(Application& app, Account& account, json::value result) {
  json::object* page = result.if_object();
  if (page == nullptr) return base::fail("Invalid timeline page");
  if (auto found = page->find("history"); found != page->end()) {
    // The records are moved out before the member is erased, because erasing invalidates the
    // iterator. The local value then owns them for the merge below, and the answer no longer
    // carries them.
    json::value history = std::move(found->value());
    page->erase(found);
    if (const json::array* records = history.if_array()) {
      // Raised before the merge is tried, so it is set even if the merge then fails; a successful
      // merge raises it again under the vault lock.
      app.history_save_pending.store(true);
      if (auto merged = record_timeline_page(app, account, *records); !merged) return merged.failure();
    }
  }
  // Looked up only after the erase above, since removing a member may move others within the
  // object and leave an earlier pointer stale.
  if (json::value* events = page->if_contains("events"); events != nullptr && events->is_array()) {
    for (auto& item : events->get_array()) add_safe_html(item);
  }
  return result;
}

// The shared path for putting records into the account's history, used for whole timeline pages
// and for single records. It takes the vault lock itself, so a caller must not already hold it.
base::Status merge_records(Application& app, Account& account, const json::array& records) {
  if (auto current = ensure_current_epoch(app, account); !current) return current;
  auto vault = account.vault.lock();
  if (!vault) return vault.failure();
  // Checked a second time because the account may have changed while this thread waited for the
  // vault; the first check merely avoids that wait when the account is already out of date.
  if (auto current = ensure_current_epoch(app, account); !current) return current;
  merge_account_history(**vault, records);
  // Under the vault lock, so a save in progress either wrote these records or sees the new generation.
  app.history_merge_generation.fetch_add(1);
  app.history_save_pending.store(true);
  return base::ok();
}

}  // namespace

// Reads a mandatory string member and names the missing key in the failure, for example "roomId is
// required". An empty string counts as present. The result is a copy, so it stays valid after the
// payload is moved or changed.
base::Result<std::string> required_payload_string(const json::value& payload, std::string_view key) {
  const json::string* text = base::string_member(payload, key);
  if (text == nullptr) return base::fail(std::string(key) + " is required");
  return std::string(*text);
}

// Tests whether a list from the bridge has an object whose "id" equals the given one exactly,
// including case. Anything that is not an array gives false, and elements that are not objects or
// lack a string id are skipped. In [5, {"id": "a"}] the id "a" is found and "A" is not.
bool find_by_id(const json::value& list, std::string_view id) {
  const json::array* elements = list.if_array();
  if (elements == nullptr) return false;
  for (const auto& element : *elements) {
    const json::object* object = element.if_object();
    if (object == nullptr) continue;
    const json::value* member = object->if_contains("id");
    if (member != nullptr && member->is_string() && member->get_string() == id) return true;
  }
  return false;
}

base::Status record_timeline_page(Application& app, Account& account, const json::array& records) {
  return merge_records(app, account, records);
}

// Wraps the record in an array of one so that it passes through the same epoch checks, lock and
// save flags as a full page.
base::Status merge_into_history(Application& app, Account& account, const json::value& record) {
  return merge_records(app, account, json::array{record});
}

// Changes the item in place, adding "safeHtml" beside the other content fields when
// timeline_safe_html produces a text. An item that is not an object, or whose content is not one,
// is left untouched.
void add_safe_html(json::value& item) {
  json::object* fields = item.if_object();
  if (fields == nullptr) return;
  json::value* content = fields->if_contains("content");
  if (content == nullptr || !content->is_object()) return;
  if (auto html = timeline_safe_html(content->get_object())) content->get_object()["safeHtml"] = *html;
}

// Sends a command to the bridge and post-processes the answer for two names. "timeline" answers
// with an array whose items each go through add_safe_html; "timelinePage" answers with an object
// that timeline_page takes apart. Other answers are returned as received, and bridge errors pass
// through before the epoch is looked at.
base::Result<json::value> forward_command(Application& app, Account& account, std::string_view name,
                                          json::value payload) {
  auto result = app.bridge->command(name, std::move(payload));
  if (!result) return result;
  // The bridge call may outlast an account switch. This comes before the timeline handling so that
  // a stale page is neither decorated nor merged into history.
  if (app.epoch.load() != account.epoch) return base::fail(std::string(kObsolete));
  if (name == "timeline") {
    if (json::array* items = result->if_array()) {
      for (auto& item : *items) add_safe_html(item);
    }
    return result;
  }
  if (name == "timelinePage") return timeline_page(app, account, std::move(*result));
  return result;
}

namespace {

// The checks every command passes; gives the account the command runs for.
base::Result<std::shared_ptr<Account>> checked_account(Application& app, const json::value& payload,
                                                      std::uint64_t epoch) {
  auto account = current_account(app);
  if (!account) return account.failure();
  // The caller passes the epoch its view was built for. If the account was switched in between,
  // say from epoch 4 to 5, a command still carrying 4 is refused before it can act on the new
  // account.
  if (epoch != (*account)->epoch) return base::fail("The active account changed; retry from the current view");
  if (compact_size(payload) > kCommandPayloadLimit) return base::fail("Command exceeds the size limit");
  // The shared pointer gives the caller its own share of the account, so the object stays alive
  // for the whole command even if another account becomes active meanwhile.
  return std::move(*account);
}

}  // namespace

// Runs the common checks first and looks up the name second, so an unknown name sent with an
// outdated epoch reports the account change, not the unsupported command.
base::Result<json::value> dispatch_command(Application& app, std::string_view name, json::value payload,
                                           std::uint64_t epoch) {
  auto account = checked_account(app, payload, epoch);
  if (!account) return account.failure();
  const auto& table = command_table();
  auto handler = table.find(name);
  if (handler == table.end()) return base::fail("Unsupported application command");
  // The handler borrows the account by reference, and the local shared pointer keeps it alive
  // until the handler returns. The payload is handed over by value, which lets handlers modify it
  // or move it on to the bridge.
  return handler->second(app, **account, name, std::move(payload));
}

base::Result<std::string> dispatch_command_text(Application& app, std::string_view name, json::value payload,
                                                std::uint64_t epoch) {
  // Search is answered directly as text, without building a JSON value first. This path bypasses
  // dispatch_command, so it has to call checked_account itself; a check added to dispatch_command
  // alone would not cover it.
  if (name == "search") {
    auto account = checked_account(app, payload, epoch);
    if (!account) return account.failure();
    return search_messages_text(app, **account, payload);
  }
  // dispatch_command makes the account, epoch and size checks for the remaining names, so they are
  // not repeated here. Failures are passed on as failures and not written as JSON text.
  auto answer = dispatch_command(app, name, std::move(payload), epoch);
  if (!answer) return answer.failure();
  return base::write_compact(*answer);
}

}  // namespace tovan::core
