// "roomUpdate": one room setting written as its state event, guarded by the user's power level and
// by the revision of the content the user last saw.

#include <boost/json.hpp>

#include <array>
#include <string>

#include "base/base64.h"
#include "base/json.h"
#include "base/unicode.h"
#include "bridge/management/operations.h"
#include "bridge/management/room_management.h"
#include "matrix/client.h"
#include "matrix/client_operations.h"
#include "matrix/encryption.h"
#include "matrix/media.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::bridge {
namespace {

constexpr std::string_view kStaleSettingText = "This room setting changed elsewhere. Refresh before saving it.";
constexpr std::string_view kEncryptionText =
    "Encryption can only be enabled, with explicit confirmation. It cannot be disabled.";
constexpr std::string_view kPictureText = "Choose a valid PNG, JPEG or GIF up to 10 MB.";
// 10 × 2^20 = 10,485,760 bytes of decoded picture data, not of base64 text; a picture of exactly
// that size still passes.
constexpr std::size_t kLargestPicture = 10u << 20;

// The revision is taken before the content is moved into the reply; afterwards it would describe
// an emptied value. The caller can send it back as expectedRevision with its next change of the
// same setting.
json::value setting_result(json::value content) {
  std::string revision = content_revision(content);
  return json::object{{"content", std::move(content)}, {"revision", std::move(revision)}};
}

// The current content with keys to set; null counts as an empty object.
json::object editable(const json::value& content) {
  // A copy, so keys that are not being edited survive the rewrite of the event. Callers refuse
  // other kinds of content first, because here they would silently become an empty object.
  if (const json::object* object = content.if_object()) return *object;
  return json::object();
}

// Sends the whole content under the empty state key, since a Matrix state event replaces its
// predecessor instead of merging with it. The reply is built from the content just sent, without
// reading the room again.
asio::awaitable<base::Result<json::value>> write_setting_state(RoomManagementState& state, std::string_view type,
                                                               json::object content) {
  auto sent = co_await matrix::send_state_event(*state.client, state.room_id, type, "", content);
  if (!sent) co_return sent.failure();
  co_return setting_result(json::value(std::move(content)));
}

// Relies on field being both the setting name and the key inside the event content, which holds
// for name and topic only. Text that is empty after trimming passes and is stored as an empty
// string.
asio::awaitable<base::Result<json::value>> update_text(RoomManagementState& state, std::string_view field,
                                                       std::string_view type, const json::value& current,
                                                       const json::value& value) {
  const json::string* text = value.if_string();
  if (!text) co_return base::fail("Text is required");
  const std::string_view trimmed = base::trim_white_space(*text);
  const std::size_t limit = field == "name" ? 255 : 4096;
  // Counted after trimming and in Unicode scalar values, not bytes: 255 times é fits a name
  // although it takes 510 bytes in UTF-8.
  if (base::count_scalar_values(trimmed) > limit)
    co_return base::fail(std::string(field) + " must be " + std::to_string(limit) + " characters or fewer");
  if (!current.is_object() && !current.is_null()) co_return base::fail("Invalid room setting content");
  json::object content = editable(current);
  content[field] = trimmed;
  co_return co_await write_setting_state(state, type, std::move(content));
}

bool accepted_access_value(std::string_view field, std::string_view value) {
  static constexpr std::array<std::string_view, 2> kJoinRules{"invite", "public"};
  static constexpr std::array<std::string_view, 4> kVisibilities{"invited", "joined", "shared", "world_readable"};
  if (field == "joinRule") return std::find(kJoinRules.begin(), kJoinRules.end(), value) != kJoinRules.end();
  return std::find(kVisibilities.begin(), kVisibilities.end(), value) != kVisibilities.end();
}

asio::awaitable<base::Result<json::value>> update_access_setting(RoomManagementState& state,
                                                                 const json::value& payload, std::string_view field,
                                                                 std::string_view type, const json::value& current,
                                                                 const json::value& value) {
  if (!is_confirmed(payload)) co_return base::fail("Confirm the room access change first.");
  const json::string* wanted = value.if_string();
  if (!wanted) co_return base::fail("Choose a room access option");
  const std::string_view key = field == "joinRule" ? "join_rule" : "history_visibility";
  // An unchanged value answers without a write, and before the accepted list is consulted: a room
  // stored as knock takes knock again as a no-op, while changing an invite room to knock is
  // refused below.
  if (const json::string* stored = base::string_member(current, key); stored && *stored == *wanted)
    co_return setting_result(current);
  if (!accepted_access_value(field, *wanted)) co_return base::fail("Unsupported room access option");
  if (!current.is_object() && !current.is_null())
    co_return base::fail(field == "joinRule" ? "Invalid join-rule content" : "Invalid history-visibility content");
  json::object content = editable(current);
  content[key] = *wanted;
  // In Matrix the allow list belongs to restricted join rules, so under invite or public it would
  // be a leftover of the earlier rule.
  if (field == "joinRule") content.erase("allow");
  co_return co_await write_setting_state(state, type, std::move(content));
}

// Answers only once this device's store counts the room encrypted, so that a message sent right
// after is encrypted whether or not a sync has come meanwhile.
asio::awaitable<base::Result<json::value>> enable_room_encryption(RoomManagementState& state,
                                                                  const json::value& payload,
                                                                  const json::value& value,
                                                                  std::shared_ptr<matrix::Encryption> encryption) {
  // Only a literal true together with the confirmation goes on. False, null and 1 get the same
  // refusal, because a Matrix room cannot go back to being unencrypted.
  if (!(value.is_bool() && value.get_bool()) || !is_confirmed(payload)) co_return base::fail(std::string(kEncryptionText));
  // An unknown state ends the command below instead of counting as unencrypted.
  base::Result<bool> encrypted = false;
  if (encryption) {
    encrypted = co_await encryption->room_is_encrypted(state.room_id);
  } else {
    auto known = co_await state.room_handle.request_encryption_state();
    encrypted = known ? base::Result<bool>(*known == matrix::EncryptionState::encrypted) : known.failure();
  }
  if (!encrypted)
    co_return base::fail("The room's encryption state could not be learned, so encryption was not changed: " +
                         encrypted.error());
  if (!*encrypted) {
    // The loaded room state decides between recording and sending: where an encryption event
    // exists, a new one would replace its settings.
    if (state.state_contents.contains(std::string_view("m.room.encryption"))) {
      // The server has it already; this device has not heard yet.
      for (const json::value& event : state.state_events) {
        // Presence of state_key is tested apart from its value, so an event without one is skipped
        // whatever text_member gives for it.
        if (base::text_member(event, "type") != "m.room.encryption" || !base::string_member(event, "state_key") ||
            base::text_member(event, "state_key") != "")
          continue;
        if (auto recorded = state.client->record_state_event(state.room_id.text(), base::write_compact(event));
            !recorded)
          co_return recorded.failure();
      }
    } else {
      json::object content;
      content["algorithm"] = "m.megolm.v1.aes-sha2";
      auto sent = co_await matrix::send_state_event(*state.client, state.room_id, "m.room.encryption", "", content);
      if (!sent) co_return sent.failure();
    }
    // Sending or recording without an error is not taken as proof. The room handle itself must now
    // report encrypted, or the command fails even though the server may already hold the event.
    if (state.room_handle.encryption_state() != matrix::EncryptionState::encrypted)
      co_return base::fail("The room's encryption could not be recorded on this device.");
  }
  auto room_id = require_string_field(payload, "roomId");
  if (!room_id) co_return room_id.failure();
  // Read again because state predates any event sent above; the content and revision in the reply
  // then come from the room as it stands.
  auto fresh = co_await load_room_management_state(state.client, *room_id);
  if (!fresh) co_return fresh.failure();
  co_return setting_result(state_content_or_empty(*fresh, "m.room.encryption"));
}

// The declared type and the leading bytes must agree: JPEG data declared as image/png is refused,
// and so is an empty picture. Only the signature is compared; the rest of the data is not parsed.
bool picture_fits(std::string_view type, const base::Bytes& bytes) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kSignatures{{
      {"image/png", "\x89PNG\r\n\x1a\n"},
      {"image/jpeg", "\xff\xd8\xff"},
      {"image/gif", "GIF87a"},
      {"image/gif", "GIF89a"},
  }};
  if (bytes.size() > kLargestPicture) return false;
  const std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  for (const auto& [declared, signature] : kSignatures)
    if (declared == type && data.starts_with(signature)) return true;
  return false;
}

asio::awaitable<base::Result<json::value>> update_picture(RoomManagementState& state, const json::value& payload,
                                                          const json::value& current, const json::value& value) {
  // Null removes the picture: info goes along with url because it describes that picture, and
  // other keys stay. Nothing is uploaded, so the checks already made by handle_room_update are
  // enough here.
  if (value.is_null()) {
    if (!current.is_object()) co_return base::fail("Invalid room picture state");
    json::object content = current.get_object();
    content.erase("url");
    content.erase("info");
    co_return co_await write_setting_state(state, "m.room.avatar", std::move(content));
  }
  const json::string* encoded = base::string_member(value, "base64");
  if (!encoded) co_return base::fail("Picture data required");
  auto bytes = base::decode_base64(*encoded);
  if (!bytes) co_return bytes.failure();
  const json::string* type = base::string_member(value, "contentType");
  if (!type) co_return base::fail("Picture type required");
  if (!picture_fits(*type, *bytes)) co_return base::fail(std::string(kPictureText));

  matrix::MediaUpload upload;
  upload.content_type = std::string(*type);
  upload.bytes.assign(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto uri = co_await matrix::upload_media(state.client->api(), std::move(upload));
  if (!uri) co_return uri.failure();
  if (auto& hook = room_management_test_hooks().after_picture_upload) hook();

  // The upload took time and sync went on: judge the write by the room as it is now.
  auto room_id = require_string_field(payload, "roomId");
  if (!room_id) co_return room_id.failure();
  auto fresh = co_await load_room_management_state(state.client, *room_id);
  if (!fresh) co_return fresh.failure();
  // Role and revision passed once before the upload and are tested again on the fresh state,
  // against the same expectedRevision. If the user started from revision A and someone set another
  // picture meanwhile, the content no longer gives A, and the write is refused with their picture
  // left in place.
  if (!can_send_setting_state(*fresh, "m.room.avatar")) co_return base::fail("Your room role no longer permits this change.");
  const json::value now = state_content_or_empty(*fresh, "m.room.avatar");
  auto expected = require_string_field(payload, "expectedRevision");
  if (!expected) co_return expected.failure();
  if (content_revision(now) != *expected)
    co_return base::fail("This room picture changed elsewhere during upload. Refresh before saving it.");
  if (!now.is_object() && !now.is_null()) co_return base::fail("Invalid room picture state");
  json::object content = editable(now);
  content["url"] = uri->text();
  content.erase("info");
  co_return co_await write_setting_state(*fresh, "m.room.avatar", std::move(content));
}

}  // namespace

// Takes state by value because the helpers hold references to it across their awaits; payload is
// only referenced and must outlive the coroutine. The checks run from general to specific: known
// setting, sufficient role, unchanged revision, and only then the value itself.
asio::awaitable<base::Result<json::value>> handle_room_update(RoomManagementState state, const json::value& payload,
                                                              std::shared_ptr<matrix::Encryption> encryption) {
  auto field = require_string_field(payload, "field");
  if (!field) co_return field.failure();
  auto type = setting_state_event_type(*field);
  if (!type) co_return type.failure();
  if (!can_send_setting_state(state, *type)) co_return base::fail(std::string(kRoomRoleRefusedText));
  const json::value current = state_content_or_empty(state, *type);
  auto expected = require_string_field(payload, "expectedRevision");
  if (!expected) co_return expected.failure();
  if (content_revision(current) != *expected) co_return base::fail(std::string(kStaleSettingText));
  const json::value value = base::member_or_null(payload, "value");

  if (*field == "name" || *field == "topic") co_return co_await update_text(state, *field, *type, current, value);
  if (*field == "avatar") co_return co_await update_picture(state, payload, current, value);
  if (*field == "encryption") co_return co_await enable_room_encryption(state, payload, value, std::move(encryption));
  // Only joinRule and historyVisibility can arrive here, since setting_state_event_type has
  // refused names outside its table and the other four were dispatched above.
  co_return co_await update_access_setting(state, payload, *field, *type, current, value);
}

}  // namespace tovan::bridge
