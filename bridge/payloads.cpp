/*
 * Turns the JSON payload of a bridge command into a typed record, or into a failure text that says
 * what is wrong with it. Each reader passes a field table to `read_record`, which checks kinds and
 * presence through `read_field` and returns the values by table index. The reader then picks them
 * out by that index with small converters such as `text` and `flag`. Table order is therefore a
 * contract twice over: it must match the indexes in the reader, and it is also the layout of the
 * array form. The code keeps no state between calls.
 */
#include "bridge/payloads.h"

#include <boost/json.hpp>

#include <algorithm>
#include <string_view>

#include "base/json.h"

namespace json = boost::json;

namespace tovan::bridge {
namespace {

// The kind decides both which JSON values pass and whether the field may be absent. Only
// `optional_string` takes null as absent; a null boolean is refused, although a boolean may be
// left out.
enum class FieldType { string, optional_string, boolean, unsigned_integer, string_list };

struct Field {
  std::string_view key;
  FieldType type;
  // For unsigned integers: the word that names the type in failures.
  std::string_view integer_word = {};
};

// The values read for a record's fields, by declaration index; absent when the
// field was missing or null.
using FieldValues = std::vector<std::optional<json::value>>;

// Used for the object form only. An optional string may be missing there, yet it still needs its
// place in the array form, where only trailing booleans can be dropped.
bool is_required(const Field& field) {
  return field.type == FieldType::string || field.type == FieldType::unsigned_integer ||
         field.type == FieldType::string_list;
}

// Checks one value and returns a copy of it. Success with an empty optional means "given as null",
// which callers then treat like a missing field.
base::Result<std::optional<json::value>> read_field(const Field& field, const json::value& value) {
  switch (field.type) {
    case FieldType::string:
      if (!value.is_string()) return base::fail("invalid type: " + base::describe_json_value(value) + ", expected a string");
      return std::optional<json::value>(value);
    case FieldType::optional_string:
      if (value.is_null()) return std::optional<json::value>();
      if (!value.is_string()) return base::fail("invalid type: " + base::describe_json_value(value) + ", expected a string");
      return std::optional<json::value>(value);
    case FieldType::boolean:
      if (!value.is_bool()) return base::fail("invalid type: " + base::describe_json_value(value) + ", expected a boolean");
      return std::optional<json::value>(value);
    case FieldType::unsigned_integer:
      // The JSON library can hold a non-negative integer as signed or unsigned, so both kinds pass
      // here and `unsigned_number` evens them out later. For 5 the value passes, -5 is an "invalid
      // value", and 5.0 is an "invalid type" because it is held as a double.
      if (value.is_uint64() || (value.is_int64() && value.get_int64() >= 0)) return std::optional<json::value>(value);
      if (value.is_int64())
        return base::fail("invalid value: " + base::describe_json_value(value) + ", expected " + std::string(field.integer_word));
      return base::fail("invalid type: " + base::describe_json_value(value) + ", expected " + std::string(field.integer_word));
    case FieldType::string_list: {
      if (!value.is_array()) return base::fail("invalid type: " + base::describe_json_value(value) + ", expected a sequence");
      // The failure describes the first wrong element, not the whole array. An empty array passes.
      for (const auto& element : value.get_array())
        if (!element.is_string())
          return base::fail("invalid type: " + base::describe_json_value(element) + ", expected a string");
      return std::optional<json::value>(value);
    }
  }
  return std::optional<json::value>();
}

// How an object's members are taken: most records read a parsed map, in byte order of the keys;
// the profile records read the members in the order the payload's JSON text gives them.
enum class KeyOrder { byte_order, as_written };

// Reads the object or the array form and stops at the first failure. On success there is one slot
// per field, in table order, so callers can index without checking the size; a slot without a
// value stays empty.
base::Result<FieldValues> read_record(const json::value& payload, std::string_view type_name,
                                      const std::vector<Field>& fields, KeyOrder order = KeyOrder::byte_order) {
  FieldValues values(fields.size());
  std::vector<bool> seen(fields.size(), false);
  if (payload.is_object()) {
    const json::object& object = payload.get_object();
    std::vector<const json::key_value_pair*> members;
    members.reserve(object.size());
    for (const auto& member : object) members.push_back(&member);
    // The order decides which of several failures is reported. With {"userId": 1, "roomId": 2} and
    // two string fields, byte order complains about the value 2 of `roomId` first, while the
    // written order complains about the value 1 of `userId`. Pointers are sorted because the
    // payload itself is const.
    if (order == KeyOrder::byte_order)
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return std::string_view(a->key()) < std::string_view(b->key()); });
    for (const auto* member : members) {
      auto field = std::find_if(fields.begin(), fields.end(),
                                [&](const Field& f) { return f.key == std::string_view(member->key()); });
      // Unknown keys are skipped without looking at their values, so extra members never make a
      // payload fail.
      if (field == fields.end()) continue;
      auto index = static_cast<std::size_t>(field - fields.begin());
      if (seen[index]) return base::fail("duplicate field `" + std::string(field->key) + "`");
      auto read = read_field(*field, member->value());
      if (!read) return read.failure();
      values[index] = std::move(*read);
      seen[index] = true;
    }
    // Runs after all present members were read, so a wrong type is reported before a missing
    // field. Among missing fields the first one in the table is named.
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (is_required(fields[i]) && !seen[i]) return base::fail("missing field `" + std::string(fields[i].key) + "`");
    return values;
  }
  if (payload.is_array()) {
    const json::array& array = payload.get_array();
    // Elements are read in order as they are taken, so a wrong element is reported before
    // a wrong length; surplus elements are never looked at.
    const std::size_t taken = std::min(array.size(), fields.size());
    for (std::size_t i = 0; i < taken; ++i) {
      auto read = read_field(fields[i], array[i]);
      if (!read) return read.failure();
      values[i] = std::move(*read);
    }
    // Trailing fields with a default may be left off; every other place must be present.
    std::size_t needed = fields.size();
    while (needed > 0 && fields[needed - 1].type == FieldType::boolean) --needed;
    // `TimelinePayload` has five fields and ends in one boolean, so four elements are enough and
    // `paged` stays empty. `DownloadMediaPayload` ends in an optional string, so three elements
    // fail with "invalid length 3, expected struct DownloadMediaPayload with 4 elements", although
    // the object form may omit `sourceJson`.
    if (array.size() < needed) {
      return base::fail("invalid length " + std::to_string(array.size()) + ", expected struct " +
                        std::string(type_name) + " with " + std::to_string(fields.size()) +
                        (fields.size() == 1 ? " element" : " elements"));
    }
    // Reached only when the elements that do have a field were all valid: two strings for
    // `RoomPayload` give "invalid length 2".
    if (array.size() > fields.size())
      return base::fail("invalid length " + std::to_string(array.size()) + ", expected fewer elements in array");
    return values;
  }
  // Null, numbers, strings and booleans end here. A null payload is not read as an empty object,
  // even for a record whose fields are all optional.
  return base::fail("invalid type: " + base::describe_json_value(payload) + ", expected struct " +
                    std::string(type_name));
}

// The converters rely on `read_field` having checked the kind, so each must be used only on a slot
// whose field has the matching type. An absent value becomes an empty string here.
std::string text(const std::optional<json::value>& value) {
  return value ? std::string(value->get_string()) : std::string();
}

// Keeps "absent or null" apart from an empty string, which `text` would merge.
std::optional<std::string> optional_text(const std::optional<json::value>& value) {
  if (!value) return std::nullopt;
  return std::string(value->get_string());
}

base::Secret secret(const std::optional<json::value>& value) {
  if (!value) return {};
  return base::Secret::from_text(std::string_view(value->get_string()));
}

// The cast cannot change the value, because `read_field` lets a signed integer through only when
// it is zero or more.
std::uint64_t unsigned_number(const std::optional<json::value>& value) {
  if (!value) return 0;
  return value->is_uint64() ? value->get_uint64() : static_cast<std::uint64_t>(value->get_int64());
}

// Absent counts as false, which is the default for every boolean field.
bool flag(const std::optional<json::value>& value) { return value && value->get_bool(); }

// Counts and sizes are both unsigned 64-bit numbers to the page.
constexpr std::string_view kU64Word = "u64";

}  // namespace

base::Result<RoomPayload> read_room_payload(const json::value& payload) {
  auto v = read_record(payload, "RoomPayload", {{"roomId", FieldType::string}});
  if (!v) return v.failure();
  return RoomPayload{text((*v)[0])};
}

base::Result<RoomSummariesPayload> read_room_summaries_payload(const json::value& payload) {
  auto v = read_record(payload, "RoomSummariesPayload", {{"roomIds", FieldType::string_list}});
  if (!v) return v.failure();
  RoomSummariesPayload out;
  // The slot is dereferenced without a test because a string list is required in both forms, and
  // each element is already known to be a string.
  for (const auto& id : (*v)[0]->get_array()) out.room_ids.emplace_back(id.get_string());
  return out;
}

base::Result<DirectRoomPayload> read_direct_room_payload(const json::value& payload) {
  auto v = read_record(payload, "DirectRoomPayload", {{"userId", FieldType::string}});
  if (!v) return v.failure();
  return DirectRoomPayload{text((*v)[0])};
}

base::Result<UserActionPayload> read_user_action_payload(const json::value& payload) {
  auto v = read_record(payload, "UserActionPayload", {{"roomId", FieldType::string}, {"userId", FieldType::string}});
  if (!v) return v.failure();
  return UserActionPayload{text((*v)[0]), text((*v)[1])};
}

base::Result<EventActionPayload> read_event_action_payload(const json::value& payload) {
  auto v = read_record(payload, "EventActionPayload", {{"roomId", FieldType::string}, {"eventId", FieldType::string}});
  if (!v) return v.failure();
  return EventActionPayload{text((*v)[0]), text((*v)[1])};
}

base::Result<ReactionPayload> read_reaction_payload(const json::value& payload) {
  auto v = read_record(payload, "ReactionPayload",
                       {{"roomId", FieldType::string}, {"eventId", FieldType::string}, {"emoji", FieldType::string}});
  if (!v) return v.failure();
  return ReactionPayload{text((*v)[0]), text((*v)[1]), text((*v)[2])};
}

base::Result<DownloadMediaPayload> read_download_media_payload(const json::value& payload) {
  auto v = read_record(payload, "DownloadMediaPayload",
                       {{"body", FieldType::string},
                        {"mxcUri", FieldType::string},
                        {"contentType", FieldType::string},
                        {"sourceJson", FieldType::optional_string}});
  if (!v) return v.failure();
  // `sourceJson` is handed on as plain text; it is not parsed here, so malformed JSON inside it is
  // not reported by this reader.
  return DownloadMediaPayload{text((*v)[0]), text((*v)[1]), text((*v)[2]), optional_text((*v)[3])};
}

base::Result<TimelinePayload> read_timeline_payload(const json::value& payload) {
  auto v = read_record(payload, "TimelinePayload",
                       {{"roomId", FieldType::string},
                        {"limit", FieldType::unsigned_integer, kU64Word},
                        {"eventId", FieldType::optional_string},
                        {"from", FieldType::optional_string},
                        {"paged", FieldType::boolean}});
  if (!v) return v.failure();
  // Any unsigned 64-bit `limit` passes, zero included; bounds are up to the code that uses the
  // record.
  return TimelinePayload{text((*v)[0]), unsigned_number((*v)[1]), optional_text((*v)[2]), optional_text((*v)[3]),
                         flag((*v)[4])};
}

base::Result<Name> read_name_payload(const json::value& payload) {
  auto v = read_record(payload, "Name", {{"displayName", FieldType::optional_string}}, KeyOrder::as_written);
  if (!v) return v.failure();
  return Name{optional_text((*v)[0])};
}

base::Result<Upload> read_upload_payload(const json::value& payload) {
  auto v = read_record(payload, "Upload",
                       {{"contentType", FieldType::string},
                        {"sizeBytes", FieldType::unsigned_integer, kU64Word},
                        {"contentBase64", FieldType::string}},
                       KeyOrder::as_written);
  if (!v) return v.failure();
  // `contentBase64` stays encoded, and `sizeBytes` is taken as the caller stated it.
  return Upload{text((*v)[0]), unsigned_number((*v)[1]), text((*v)[2])};
}

base::Result<LoginPayload> read_login_payload(const json::value& payload) {
  auto v = read_record(payload, "LoginPayload",
                       {{"homeserver", FieldType::string},
                        {"userId", FieldType::string},
                        {"password", FieldType::string},
                        {"deviceName", FieldType::string},
                        {"storePassphrase", FieldType::string},
                        {"preservePreviousStore", FieldType::boolean}});
  if (!v) return v.failure();
  // The password and the store passphrase go through `secret`, not `text`, so that the record
  // holds them as `base::Secret`. The temporary `v` still held them as JSON text.
  return LoginPayload{text((*v)[0]), text((*v)[1]), secret((*v)[2]), text((*v)[3]), secret((*v)[4]), flag((*v)[5])};
}

base::Result<RestoreSessionPayload> read_restore_session_payload(const json::value& payload) {
  auto v = read_record(payload, "RestoreSessionPayload",
                       {{"homeserver", FieldType::string},
                        {"userId", FieldType::string},
                        {"deviceId", FieldType::string},
                        {"accessToken", FieldType::string},
                        {"refreshToken", FieldType::optional_string},
                        {"storePassphrase", FieldType::string},
                        {"strictRestore", FieldType::boolean}});
  if (!v) return v.failure();
  RestoreSessionPayload out;
  out.homeserver = text((*v)[0]);
  out.user_id = text((*v)[1]);
  out.device_id = text((*v)[2]);
  out.access_token = secret((*v)[3]);
  // The test keeps a missing or null token absent. Assigning without it would leave an engaged
  // optional holding an empty secret, which reads as "there is a token".
  if ((*v)[4]) out.refresh_token = secret((*v)[4]);
  out.store_passphrase = secret((*v)[5]);
  out.strict_restore = flag((*v)[6]);
  return out;
}

// Changes the caller's payload in place, before a reader sees it. On refusal the payload is left
// as it was.
base::Status set_payload_flag(json::value& payload, const char* key, const char* type_name) {
  if (payload.is_null()) payload = json::object();
  if (!payload.is_object())
    return base::fail("invalid type: " + base::describe_json_value(payload) + ", expected struct " + type_name);
  // Overwrites a value the payload already had under this key, so a caller-supplied false, or a
  // value of the wrong type, cannot survive.
  payload.get_object()[key] = true;
  return base::ok();
}

}  // namespace tovan::bridge
