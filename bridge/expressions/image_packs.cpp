/*
 * Lists, enables and saves image packs, which are room state events, next to a list in the user's
 * account data that names the packs enabled everywhere. Listing reads the given room's state from
 * the server, then walks canonical parents and globally enabled rooms the client has joined,
 * turning each usable pack into a summary. Both writers first read the current content again and
 * compare its revision with the one the caller last saw, then write. A save also reads its event
 * back to learn which event it replaced.
 */
#include "bridge/expressions/image_packs.h"

#include <boost/json.hpp>

#include <algorithm>
#include <set>

#include "base/json.h"
#include "base/mxc.h"
#include "base/unicode.h"
#include "bridge/management/permissions.h"
#include "bridge/management/room_state.h"
#include "bridge/sending/joined_room.h"
#include "matrix/client.h"
#include "matrix/client_operations.h"
#include "matrix/power_levels.h"
#include "matrix/timeline_requests.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::bridge {
namespace {

// Packs are read and saved under either type. The global list is read under its older type only
// when the current one is absent, and is written under the current type.
constexpr std::string_view kPackType = "m.room.image_pack";
constexpr std::string_view kOlderPackType = "im.ponies.room_emotes";
constexpr std::string_view kGlobalType = "m.image_pack.rooms";
constexpr std::string_view kOlderGlobalType = "im.ponies.emote_rooms";
// 60 × 1024 bytes of compact JSON text.
constexpr std::size_t kContentLimit = 61440;
constexpr std::size_t kImageLimit = 200;
constexpr std::size_t kSeenRoomLimit = 40;  // rooms besides the payload's own

constexpr std::string_view kInvalidGlobalText = "Invalid globally enabled image collection data.";

// Object keys in ascending byte order (the order of the compact text and of the checks).
std::vector<std::string_view> sorted_keys(const json::object& object) {
  // Boost.JSON objects keep insertion order, so sorting gives the same result for equal content.
  // The views point into the object, which must stay unchanged while they are used.
  std::vector<std::string_view> keys;
  keys.reserve(object.size());
  for (const auto& entry : object) keys.emplace_back(entry.key());
  std::sort(keys.begin(), keys.end());
  return keys;
}

bool is_shortcode(std::string_view code) {
  if (code.empty() || code.size() > 100) return false;
  // The ranges are ASCII, so a code's bytes are its characters and accented letters fail.
  return std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// The entry's own `usage`, else the pack's; none when neither holds the key.
const json::value* usage_of(const json::value& entry, const json::value& content) {
  if (const json::value* own = base::member(entry, "usage")) return own;
  if (const json::object* pack = base::object_member(content, "pack"))
    if (const json::value* shared = base::member(*pack, "usage")) return shared;
  return nullptr;
}

// Gives the text of the first failing check, or none. A body that is not a string is passed over,
// and an empty usage list is accepted.
std::optional<std::string> check_image(std::string_view code, const json::value& entry, const json::value& content) {
  if (!is_shortcode(code)) return "Shortcodes use 1–100 letters, numbers, underscores or hyphens.";
  const json::string* url = base::string_member(entry, "url");
  if (!url) return "url is required";
  if (!base::parse_mxc_uri(*url)) return "Images must reference Matrix media.";
  if (const json::string* body = base::string_member(entry, "body"))
    if (base::count_scalar_values(*body) > 280) return "Image descriptions must be 280 characters or fewer.";
  if (const json::value* usage = usage_of(entry, content)) {
    if (!usage->is_array()) return "Invalid image usage";
    for (const json::value& item : usage->get_array()) {
      const json::string* text = item.if_string();
      if (!text || (*text != "emoticon" && *text != "sticker")) return "Choose emoji and/or sticker usage.";
    }
  }
  return std::nullopt;
}

// A missing rooms is valid, but a present one must hold only objects; handle_image_pack_global
// relies on this when it calls as_object, which throws on other kinds.
bool valid_global_list(const json::object& list) {
  const json::value* rooms = base::member(list, "rooms");
  if (!rooms) return true;
  if (!rooms->is_object()) return false;
  return std::all_of(rooms->get_object().begin(), rooms->get_object().end(),
                     [](const auto& entry) { return entry.value().is_object(); });
}

// Whether the list's `rooms` holds an object for the room with the pack's key.
bool enabled_in(const json::object& list, std::string_view room_id, std::string_view key) {
  const json::object* rooms = base::object_member(list, "rooms");
  const json::object* room = rooms ? base::object_member(*rooms, room_id) : nullptr;
  // The key's presence alone enables a pack; what it holds is not looked at.
  return room && room->contains(key);
}

// The event must have passed is_listed_pack, since at and as_object throw when images is missing
// or not an object.
json::object summary_of(std::string_view room_id, const json::object& event, bool can_edit,
                        const json::object& global) {
  const json::string* state_key = base::string_member(event, "state_key");
  std::string key = state_key ? std::string(*state_key) : std::string();
  json::value content = base::member_or_null(event, "content");
  json::array images;
  const json::object& entries = content.at("images").as_object();
  std::vector<std::string_view> codes = sorted_keys(entries);
  // The cut comes before the check of each image, so of 250 entries the first 200 in key order are
  // looked at, and fewer are listed if some of them lack a valid Matrix URL.
  if (codes.size() > kImageLimit) codes.resize(kImageLimit);
  for (std::string_view code : codes) {
    const json::value& entry = entries.at(code);
    const json::string* url = base::string_member(entry, "url");
    if (!url || !base::parse_mxc_uri(*url)) continue;
    const json::string* body = base::string_member(entry, "body");
    // Without a usage array an image serves both purposes. An array with only "sticker" gives
    // sticker alone, and an empty one gives neither.
    bool emoticon = true, sticker = true;
    if (const json::value* usage = usage_of(entry, content); usage && usage->is_array()) {
      const json::array& list = usage->get_array();
      emoticon = std::find(list.begin(), list.end(), json::value("emoticon")) != list.end();
      sticker = std::find(list.begin(), list.end(), json::value("sticker")) != list.end();
    }
    images.push_back(json::object{{"shortcode", code},
                                  {"body", body ? std::string_view(*body) : code},
                                  {"mxcUri", *url},
                                  {"emoticon", emoticon},
                                  {"sticker", sticker},
                                  {"info", base::member_or_null(entry, "info")}});
  }
  const json::value* pack = base::member(content, "pack");
  const json::string* name = pack ? base::string_member(*pack, "display_name") : nullptr;
  // The revision and contentJson cover the full content, with the images skipped or cut above, so
  // the caller can edit and save it without losing them.
  return json::object{{"roomId", room_id},
                      {"key", key},
                      {"eventType", base::member_or_null(event, "type")},
                      {"name", name ? std::string_view(*name) : std::string_view("Room images")},
                      {"revision", content_revision(content)},
                      {"canEdit", can_edit},
                      {"enabledGlobally", enabled_in(global, room_id, key)},
                      {"images", std::move(images)},
                      {"contentJson", base::write_compact(content)}};
}

// Also proves that type is text and images an object, which later at calls count on. A cleared
// pack, whose content is an empty object, is not listed.
bool is_listed_pack(const json::object& event) {
  const json::string* type = base::string_member(event, "type");
  return type && is_image_pack_event_type(*type) &&
         base::object_member(base::member_or_null(event, "content"), "images") != nullptr;
}

// In an m.space.parent event the state key is the parent room's ID; requiring it here lets callers
// read it with as_string.
bool is_canonical_parent(const json::object& event) {
  const json::object* content = base::object_member(event, "content");
  const json::value* canonical = content ? base::member(*content, "canonical") : nullptr;
  return canonical && canonical->is_bool() && canonical->get_bool() && base::string_member(event, "state_key");
}

// The power levels in force in a fetched state, for the own user's pack rights; none when the
// room's version or levels cannot be read, which leaves nothing editable.
std::optional<EffectivePowerLevels> levels_in(const std::vector<json::value>& events, const matrix::Room& room) {
  auto rules = rules_for_room_version(room.room_version());
  std::vector<std::string> creators = room.creators();
  if (!rules || creators.empty()) return std::nullopt;
  std::optional<matrix::PowerLevels> content;
  // No such event leaves content empty for effective_power_levels to deal with, while an event
  // that cannot be read ends with no levels at all.
  if (const json::value* event = find_state_event(events, "m.room.power_levels", "")) {
    auto read = matrix::read_power_levels(base::member_or_null(*event, "content"));
    if (!read) return std::nullopt;
    content = std::move(*read);
  }
  return effective_power_levels(content, *rules, creators);
}

// The flag tells how a room was reached: true for a canonical parent, whose packs are all wanted
// and whose own parents are followed, false for a room in the global list, where only enabled
// packs count.
struct WorkEntry {
  std::string room_id;
  bool parent = false;
};

}  // namespace

bool is_image_pack_event_type(std::string_view event_type) {
  return event_type == kPackType || event_type == kOlderPackType;
}

std::optional<std::string> validate_image_pack(const json::value& content) {
  const json::object* object = content.if_object();
  if (!object || base::write_compact(content).size() > kContentLimit)
    return "Image collections must be JSON objects smaller than 60 KiB.";
  // Accepted before images is asked for, so saving an empty object clears a collection.
  if (object->empty()) return std::nullopt;
  const json::object* images = base::object_member(*object, "images");
  if (!images) return "Collection images are required";
  if (images->size() > kImageLimit) return "A collection supports up to 200 images.";
  if (const json::object* pack = base::object_member(*object, "pack")) {
    if (const json::string* name = base::string_member(*pack, "display_name")) {
      // Blank is judged on the trimmed name, the length on the name as given: 79 letters with two
      // outer spaces are 81 and fail.
      if (base::trim_white_space(*name).empty() || base::count_scalar_values(*name) > 80)
        return "Use a collection name of 1–80 characters.";
    }
  }
  // Key order makes the reported failure the same for equal content.
  for (std::string_view code : sorted_keys(*images))
    if (auto failure = check_image(code, images->at(code), content)) return failure;
  return std::nullopt;
}

// The result points into events and stays valid only as long as that vector is unchanged.
const json::value* find_state_event(const std::vector<json::value>& events, std::string_view event_type,
                                    std::string_view state_key) {
  for (const json::value& event : events) {
    const json::string* type = base::string_member(event, "type");
    const json::string* key = base::string_member(event, "state_key");
    if (type && key && *type == event_type && *key == state_key) return &event;
  }
  return nullptr;
}

asio::awaitable<base::Result<json::object>> read_global_image_pack_rooms(matrix::Client& client) {
  auto list = co_await matrix::fetch_account_data(client, kGlobalType);
  if (!list) co_return list.failure();
  // Only an absent list leads to the older type; a failed request ends the read.
  if (!*list) {
    list = co_await matrix::fetch_account_data(client, kOlderGlobalType);
    if (!list) co_return list.failure();
  }
  // A user without a list gets an empty one, whose revision is then the one to expect on the first
  // write.
  if (!*list) co_return json::object{{"rooms", json::object()}};
  if (!valid_global_list(**list)) co_return base::fail(std::string(kInvalidGlobalText));
  co_return std::move(**list);
}

asio::awaitable<base::Result<json::value>> handle_image_packs_list(std::shared_ptr<matrix::Client> client,
                                                                  const json::value& payload) {
  auto room_id = require_string_field(payload, "roomId");
  if (!room_id) co_return room_id.failure();
  auto room = joined_room(client.get(), *room_id);
  if (!room) co_return room.failure();
  auto id = matrix::parse_room_id(room->room_id());
  if (!id) co_return id.failure();
  // The given room's state is requested afresh; the rooms further down are read through
  // state_events with no await.
  auto events = co_await matrix::fetch_room_state(client->api(), *id);
  if (!events) co_return events.failure();
  auto own = client->user_id();
  if (!own) co_return base::fail("Not signed in");
  auto member = room->member(*own);
  if (!member) co_return member.failure();
  auto global = co_await read_global_image_pack_rooms(*client);
  if (!global) co_return global.failure();

  std::optional<EffectivePowerLevels> levels = levels_in(*events, *room);
  // No membership record or unreadable levels mean no right to edit or create.
  auto may_send = [&](std::string_view type) { return member->has_value() && levels && may_send_state(*levels, *own, type); };

  json::array packs;
  for (const json::value& event : *events) {
    const json::object* object = event.if_object();
    if (!object || !is_listed_pack(*object)) continue;
    packs.push_back(summary_of(*room_id, *object, may_send(object->at("type").as_string()), *global));
  }

  // Used as a stack: canonical parents are pushed last and therefore visited first, with their own
  // parents on top, so they get the limited places before the global rooms.
  std::vector<WorkEntry> work;
  if (const json::object* rooms = base::object_member(*global, "rooms"))
    for (std::string_view key : sorted_keys(*rooms)) work.push_back({std::string(key), false});
  for (const json::value& event : *events) {
    const json::object* object = event.if_object();
    if (object && base::text_member(*object, "type") == "m.space.parent" && is_canonical_parent(*object))
      work.push_back({std::string(object->at("state_key").as_string()), true});
  }

  std::set<std::string, std::less<>> seen{std::string(*room_id)};
  while (!work.empty()) {
    WorkEntry entry = std::move(work.back());
    work.pop_back();
    // The given room is in seen from the start, so the test lets 40 others in. A room is entered
    // before its join check, so one that is not joined uses up a place too. Skipping seen rooms
    // also ends cycles among parents.
    if (seen.size() > kSeenRoomLimit || seen.contains(entry.room_id)) continue;
    seen.insert(entry.room_id);
    auto other = joined_room(client.get(), entry.room_id);
    if (!other) continue;
    for (std::string_view type : {kPackType, kOlderPackType, std::string_view("m.space.parent")}) {
      auto stored = other->state_events(type);
      if (!stored) co_return stored.failure();
      for (const std::string& text : *stored) {
        auto event = base::parse_json(text);
        if (!event) co_return event.failure();
        const json::object* object = event->if_object();
        if (!object) continue;
        if (type == "m.space.parent") {
          // Parents of a room that came from the global list are not followed.
          if (entry.parent && is_canonical_parent(*object))
            work.push_back({std::string(object->at("state_key").as_string()), true});
          continue;
        }
        if (!is_listed_pack(*object)) continue;
        const json::string* key = base::string_member(*object, "state_key");
        if (!entry.parent && !enabled_in(*global, entry.room_id, key ? std::string_view(*key) : std::string_view()))
          continue;
        // Packs of other rooms are shown as not editable; no rights are worked out for them.
        packs.push_back(summary_of(entry.room_id, *object, false, *global));
      }
    }
  }
  // The caller hands globalRevision back to handle_image_pack_global as expectedRevision.
  co_return json::object{{"packs", std::move(packs)},
                         {"globalRevision", content_revision(*global)},
                         {"canCreate", may_send(kPackType)}};
}

asio::awaitable<base::Result<json::value>> handle_image_pack_global(std::shared_ptr<matrix::Client> client,
                                                                   const json::value& payload) {
  const json::value* enabled = base::member(payload, "enabled");
  if (!enabled || !enabled->is_bool()) co_return base::fail("Choose whether to enable this collection globally");
  auto room_id = require_string_field(payload, "roomId");
  if (!room_id) co_return room_id.failure();
  auto key = require_string_field(payload, "key");
  if (!key) co_return key.failure();
  if (auto room = joined_room(client.get(), *room_id); !room) co_return room.failure();
  auto list = co_await read_global_image_pack_rooms(*client);
  if (!list) co_return list.failure();
  auto expected = require_string_field(payload, "expectedRevision");
  if (!expected) co_return expected.failure();
  // Comparing content refuses a toggle based on an outdated list before anything is written.
  if (*expected != content_revision(*list))
    co_return base::fail("Your globally enabled collections changed elsewhere. Refresh first.");

  // A list without rooms counts as valid, so the member may have to be added before at is called.
  if (!list->contains("rooms")) (*list)["rooms"] = json::object();
  json::object& rooms = list->at("rooms").as_object();
  if (enabled->get_bool()) {
    if (!rooms.contains(*room_id)) rooms[*room_id] = json::object();
    rooms.at(*room_id).as_object()[*key] = json::object();
  } else if (json::object* room = rooms.contains(*room_id) ? rooms.at(*room_id).if_object() : nullptr) {
    // Disabling one of two packs leaves the room's entry with the other; disabling the last
    // removes the room.
    room->erase(*key);
    if (room->empty()) rooms.erase(*room_id);
  }
  // Written back even when unchanged, and always under the current type.
  if (auto written = co_await matrix::set_account_data(*client, kGlobalType, *list); !written)
    co_return written.failure();
  co_return json::object{{"revision", content_revision(*list)}};
}

asio::awaitable<base::Result<json::value>> handle_image_pack_save(std::shared_ptr<matrix::Client> client,
                                                                 const json::value& payload) {
  auto room_id = require_string_field(payload, "roomId");
  if (!room_id) co_return room_id.failure();
  const json::string* named_type = base::string_member(payload, "eventType");
  const std::string event_type = named_type ? std::string(*named_type) : std::string(kPackType);
  if (!is_image_pack_event_type(event_type)) co_return base::fail("Unsupported image collection type");
  auto key = require_string_field(payload, "key");
  if (!key) co_return key.failure();
  if (key->size() > 100) co_return base::fail("Invalid collection ID");
  const json::value content = base::member_or_null(payload, "content");
  // A missing content arrives as null and fails here; a pass proves an object, which get_object
  // needs below.
  if (auto invalid = validate_image_pack(content)) co_return base::fail(std::move(*invalid));

  auto state = co_await load_room_management_state(client, *room_id);
  if (!state) co_return state.failure();
  if (!can_send_setting_state(*state, event_type))
    co_return base::fail("Your room role cannot manage this image collection.");
  const json::value* current = find_state_event(state->state_events, event_type, *key);
  const json::value* current_content = current ? base::member(*current, "content") : nullptr;
  // A pack that does not exist has the revision of an empty object, the same as a cleared one, so
  // a new pack is saved against that.
  const std::string current_revision =
      content_revision(current_content ? *current_content : json::value(json::object()));
  auto expected = require_string_field(payload, "expectedRevision");
  if (!expected) co_return expected.failure();
  if (*expected != current_revision)
    co_return base::fail("This image collection changed elsewhere. Reload before saving.");
  const std::optional<std::string> checked_event =
      current ? std::optional<std::string>(base::text_member(*current, "event_id")) : std::nullopt;

  // Runs between the check and the write, where a test can slip in another change.
  if (auto& hook = image_pack_test_hooks().after_revision_check) hook();
  auto sent = co_await matrix::send_state_event(*client, state->room_id, event_type, *key, content.get_object());
  if (!sent) co_return sent.failure();

  // The write is a second request: the event it replaced tells whether another change landed
  // after the check, which this save has then overwritten.
  // The write's answer is the truth: a failed read-back leaves the save done, only unchecked.
  auto written = co_await matrix::fetch_room_event(client->api(), state->room_id, *sent);
  if (!written) co_return base::fail(std::string(kPackSavedUncheckedText) + written.error());
  const json::value unsigned_part = base::member_or_null(*written, "unsigned");
  bool replaced_checked = false;
  // The replaced event's ID decides if it is given, else the revision of the previous content.
  // With neither, the save passes only if no event was there at the check. If event A was checked
  // and replaces_state names B, the save reports a replacement elsewhere.
  if (const json::string* replaces = base::string_member(unsigned_part, "replaces_state")) {
    replaced_checked = checked_event && *replaces == *checked_event;
  } else if (const json::value* previous = base::member(unsigned_part, "prev_content")) {
    replaced_checked = checked_event && content_revision(*previous) == current_revision;
  } else {
    replaced_checked = !checked_event;
  }
  if (!replaced_checked) co_return base::fail(std::string(kPackReplacedElsewhereText));
  co_return json::object{{"revision", content_revision(content)}};
}

// One shared instance, returned by reference, so that a hook set by a test is the one
// handle_image_pack_save runs.
ImagePackTestHooks& image_pack_test_hooks() {
  static ImagePackTestHooks hooks;
  return hooks;
}

}  // namespace tovan::bridge
