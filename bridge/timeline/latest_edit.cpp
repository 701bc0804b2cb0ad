/*
 * Finds the newest valid edit of a message and lays its new content over the original, and
 * decrypts an edit the server attached to an event. is_replacement_of is the single test of
 * validity, used both to filter a list and to choose the winner. It accepts only clear
 * m.room.message events, so an encrypted attached edit counts only if open_attached_edit has
 * opened it before apply_latest_edit runs.
 */
#include "bridge/timeline/latest_edit.h"

#include <boost/json.hpp>

#include <algorithm>
#include <optional>
#include <string_view>

#include "base/json.h"
#include "bridge/event_json.h"
#include "matrix/encryption.h"

namespace tovan::bridge {
namespace json = boost::json;

bool is_replacement_of(const json::value& candidate, const json::value& target) {
  if (!candidate.is_object() || json_text(base::member(candidate, "type")) != "m.room.message") return false;
  const json::value* relation = json_path(candidate, {"content", "m.relates_to"});
  if (!relation || !relation->is_object()) return false;
  if (json_text(base::member(relation, "rel_type")) != "m.replace") return false;
  // Missing and null count as equal in these comparisons. The sender must match as well, so nobody
  // can edit another user's message.
  if (!base::json_equal_missing_as_null(base::member(relation, "event_id"), base::member(target, "event_id")))
    return false;
  if (!base::json_equal_missing_as_null(base::member(candidate, "sender"), base::member(target, "sender"))) return false;
  // Events of one room's relations carry its ID when the server put it in; one that
  // names another room never edits this one.
  auto candidate_room = json_text(base::member(candidate, "room_id"));
  auto target_room = json_text(base::member(target, "room_id"));
  if (candidate_room && target_room && *candidate_room != *target_room) return false;
  const json::value* target_msgtype = json_path(target, {"content", "msgtype"});
  // Both the outer and the new message type must equal the target's, so an edit cannot turn a text
  // into an image.
  if (!base::json_equal_missing_as_null(json_path(candidate, {"content", "msgtype"}), target_msgtype)) return false;
  if (!base::json_equal_missing_as_null(json_path(candidate, {"content", "m.new_content", "msgtype"}), target_msgtype))
    return false;
  // The new body has to be a string; otherwise the edit would leave the message without text.
  return json_text(json_path(candidate, {"content", "m.new_content", "body"})).has_value();
}

// The pointers lead into `candidates` and last only as long as that vector is unchanged. They keep
// its order, which need not be the order in time.
std::vector<const json::value*> collect_replacements(const std::vector<json::value>& candidates,
                                                     const json::value& target) {
  std::vector<const json::value*> accepted;
  for (const json::value& candidate : candidates)
    if (is_replacement_of(candidate, target)) accepted.push_back(&candidate);
  return accepted;
}

namespace {

// Absent sorts before present; timestamps as unsigned, then event IDs byte by byte.
bool earlier(const json::value* a, const json::value* b) {
  auto ta = json_unsigned(base::member(*a, "origin_server_ts"));
  auto tb = json_unsigned(base::member(*b, "origin_server_ts"));
  if (ta != tb) return ta < tb;
  return json_text(base::member(*a, "event_id")) < json_text(base::member(*b, "event_id"));
}

}  // namespace

void apply_latest_edit(json::value& event, const std::vector<json::value>& candidates) {
  // Other types are left untouched, including a message that is still encrypted.
  if (event_type_or_unknown(event) != "m.room.message") return;
  std::vector<const json::value*> pool;
  for (const json::value& candidate : candidates) pool.push_back(&candidate);
  const json::value* attached = json_path(event, {"unsigned", "m.relations", "m.replace"});
  // The attached edit lies inside `event`, which is rewritten below, so the pool points at a copy
  // of it.
  json::value attached_copy;
  if (attached && attached->is_object() && base::member(attached, "content") &&
      base::member(attached, "content")->is_object()) {
    attached_copy = *attached;
    pool.push_back(&attached_copy);
  }
  std::vector<const json::value*> kept;
  for (const json::value* member : pool)
    if (is_replacement_of(*member, event)) kept.push_back(member);
  if (kept.empty()) return;
  // Times 10, 30 and 20 make 30 the winner; at equal times the greater event ID wins. A full tie
  // keeps the pool's order, so the attached edit, added last, wins over the same edit in
  // `candidates`.
  std::stable_sort(kept.begin(), kept.end(), earlier);
  const json::value* winner = kept.back();
  json::value new_content = json_or_null(json_path(*winner, {"content", "m.new_content"}));
  json::value timestamp = json_or_null(base::member(*winner, "origin_server_ts"));
  json::object& object = event.as_object();
  // The content is replaced, not merged: a relation of the original, such as a reply's, is gone
  // unless the new content repeats it.
  object["content"] = std::move(new_content);
  object["io.tovanchat.edited"] = true;
  object["io.tovanchat.edit_timestamp"] = std::move(timestamp);
}

// Changes the event only when it returns `opened`; in the other cases the attached edit stays as
// it was and the caller decides what to do with it.
AttachedEdit open_attached_edit(matrix::Encryption* encryption, std::string_view room_id, json::value& event) {
  json::object* fields = event.if_object();
  json::value* unsigned_part = fields ? fields->if_contains("unsigned") : nullptr;
  json::value* relations =
      unsigned_part && unsigned_part->is_object() ? unsigned_part->as_object().if_contains("m.relations") : nullptr;
  json::value* attached =
      relations && relations->is_object() ? relations->as_object().if_contains("m.replace") : nullptr;
  if (!attached) return AttachedEdit::none;
  // `clear` means only that the edit is not encrypted; whether it is a valid edit is left to
  // is_replacement_of.
  if (event_type_or_unknown(*attached) != "m.room.encrypted") return AttachedEdit::clear;
  if (!encryption) return AttachedEdit::sealed;
  matrix::DecryptedEvent opened = encryption->decrypt_room_event(room_id, *attached);
  if (opened.undecryptable) return AttachedEdit::sealed;
  auto parsed = base::parse_json(opened.json);
  // Decrypted text that does not parse is treated like a missing key, so the encrypted form is not
  // overwritten.
  if (!parsed) return AttachedEdit::sealed;
  *attached = std::move(*parsed);
  return AttachedEdit::opened;
}

}  // namespace tovan::bridge
