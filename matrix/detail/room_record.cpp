/*
 * Converts a room record to and from JSON text and keeps that text in the encrypted database under
 * the room's ID. save_room writes what to_json builds through RecordWriter; load_room hands the
 * stored text to from_json. The two conversions must agree on member names and types, because a
 * member that from_json does not recognise is passed over without an error. Optional fields are
 * left out of the JSON when unset, so their absence survives a round trip.
 */
#include "matrix/detail/room_record.h"

#include <boost/json.hpp>

#include "base/json.h"

namespace json = boost::json;

namespace tovan::matrix::stored {
namespace {

using base::string_items;
using base::text_member;
using base::uint_member;

}  // namespace

namespace {

// Writes the record's JSON straight into one string: records are written for
// every room of every sync.
class RecordWriter {
 public:
  // The opening brace written here is matched by the one in finish, so each writer yields exactly
  // one object.
  RecordWriter() {
    out_.reserve(256);
    out_.push_back('{');
  }
  void text(std::string_view name, std::string_view value) {
    key(name);
    base::append_json_string(out_, value);
  }
  void number(std::string_view name, std::uint64_t value) {
    key(name);
    out_ += std::to_string(value);
  }
  // Kept apart from number because a negative value passed as std::uint64_t would wrap to a huge
  // one.
  void signed_number(std::string_view name, std::int64_t value) {
    key(name);
    out_ += std::to_string(value);
  }
  void flag(std::string_view name, bool value) {
    key(name);
    out_ += value ? "true" : "false";
  }
  void texts(std::string_view name, const std::vector<std::string>& values) {
    key(name);
    out_.push_back('[');
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i) out_.push_back(',');
      base::append_json_string(out_, values[i]);
    }
    out_.push_back(']');
  }
  // Resetting first_ keeps a comma from following the nested brace. One flag is enough for both
  // levels: once close runs, the outer object has at least this member, so close can simply set it
  // to false.
  void open(std::string_view name) {
    key(name);
    out_.push_back('{');
    first_ = true;
  }
  void close() {
    out_.push_back('}');
    first_ = false;
  }
  // Moves the buffer out, so the writer must not be used afterwards.
  std::string finish() {
    out_.push_back('}');
    return std::move(out_);
  }

 private:
  void key(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    base::append_json_string(out_, name);
    out_.push_back(':');
  }
  std::string out_;
  bool first_ = true;
};

}  // namespace

std::string RoomRecord::to_json() const {
  RecordWriter w;
  w.text("room_id", room_id);
  w.text("membership", membership);
  // An empty list is still written, as [], which keeps "no heroes" distinct from "heroes not
  // known"; the counts likewise keep 0 apart from unset.
  if (heroes) w.texts("heroes", *heroes);
  if (joined_count) w.number("joined", *joined_count);
  if (invited_count) w.number("invited", *invited_count);
  w.number("server_notifications", server_notifications);
  w.number("server_highlights", server_highlights);
  w.open("unread");
  w.number("messages", unread.messages);
  w.number("notifications", unread.notifications);
  w.number("highlights", unread.highlights);
  w.close();
  if (latest) {
    w.open("latest");
    w.text("event_id", latest->event_id);
    w.text("type", latest->type);
    w.text("sender", latest->sender);
    w.signed_number("ts", latest->origin_server_ts);
    w.close();
  }
  if (prev_batch) w.text("prev_batch", *prev_batch);
  w.flag("members_complete", members_complete);
  w.flag("is_direct_invite", is_direct_invite);
  // Written only when true; a record without it reads back as false, the field's default.
  if (encryption_checked) w.flag("encryption_checked", true);
  if (notification_mode) w.text("notification_mode", *notification_mode);
  if (!typing.empty()) w.texts("typing", typing);
  return w.finish();
}

base::Result<RoomRecord> RoomRecord::from_json(std::string_view text) {
  auto parsed = base::parse_json(text);
  // Only text that does not parse, or is not an object, fails the whole record.
  if (!parsed || !parsed->is_object()) return base::fail("the stored room record is damaged");
  const auto& o = parsed->as_object();
  RoomRecord r;
  r.room_id = std::string(text_member(o, "room_id"));
  r.membership = std::string(text_member(o, "membership"));
  // The presence test leaves heroes unset when the member is absent, instead of turning it into an
  // empty list.
  if (o.contains("heroes")) r.heroes = string_items(o.if_contains("heroes"));
  r.joined_count = uint_member(o, "joined");
  r.invited_count = uint_member(o, "invited");
  r.server_notifications = uint_member(o, "server_notifications").value_or(0);
  r.server_highlights = uint_member(o, "server_highlights").value_or(0);
  if (const auto* u = o.if_contains("unread"); u && u->is_object()) {
    r.unread.messages = uint_member(u->as_object(), "messages").value_or(0);
    r.unread.notifications = uint_member(u->as_object(), "notifications").value_or(0);
    r.unread.highlights = uint_member(u->as_object(), "highlights").value_or(0);
  }
  if (const auto* l = o.if_contains("latest"); l && l->is_object()) {
    const auto& lo = l->as_object();
    LatestEvent latest{std::string(text_member(lo, "event_id")), std::string(text_member(lo, "type")),
                       std::string(text_member(lo, "sender")), 0};
    // A missing or non-integer ts leaves the timestamp at 0 and keeps the rest of the event.
    if (const auto* ts = lo.if_contains("ts"); ts && ts->is_int64()) latest.origin_server_ts = ts->as_int64();
    r.latest = latest;
  }
  if (o.contains("prev_batch")) r.prev_batch = std::string(text_member(o, "prev_batch"));
  if (const auto* m = o.if_contains("members_complete"); m && m->is_bool()) r.members_complete = m->as_bool();
  if (const auto* d = o.if_contains("is_direct_invite"); d && d->is_bool()) r.is_direct_invite = d->as_bool();
  // to_json omits an empty list, so the pointer passed here is null whenever nobody was typing.
  r.typing = string_items(o.if_contains("typing"));
  if (const auto* e = o.if_contains("encryption_checked"); e && e->is_bool()) r.encryption_checked = e->as_bool();
  if (o.contains("notification_mode")) r.notification_mode = std::string(text_member(o, "notification_mode"));
  return r;
}

std::string state_key_of(std::string_view type, std::string_view state_key) {
  std::string key(type);
  // The NUL marks where the type ends: ("ab", "c") and ("a", "bc") would otherwise both give
  // "abc". This holds as long as the type itself contains no NUL.
  key.push_back('\0');
  key.append(state_key);
  return key;
}

std::string receipt_key_of(std::string_view receipt_type, std::string_view user_id) {
  return state_key_of(receipt_type, user_id);
}

base::Result<std::optional<RoomRecord>> load_room(EncryptedDatabase& db, std::string_view room_id) {
  auto text = db.get({"", kRoom, "", room_id});
  if (!text) return text.failure();
  // A room with no stored record is a success holding an empty optional, so callers must check
  // both the result and the optional. A record that cannot be parsed is a failure, not a missing
  // room.
  if (!*text) return std::optional<RoomRecord>();
  auto record = RoomRecord::from_json(**text);
  if (!record) return record.failure();
  return std::optional<RoomRecord>(std::move(*record));
}

base::Status save_room(EncryptedDatabase& db, const RoomRecord& record) {
  // The key must stay the same as in load_room, and record.room_id must be set beforehand, since
  // it selects the entry.
  return db.put({"", kRoom, "", record.room_id}, record.to_json());
}

}  // namespace tovan::matrix::stored
