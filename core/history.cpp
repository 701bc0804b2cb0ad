/*
 * Keeps an account's messages in two maps of one JSON document and reads them back as the user
 * should see them. merge_history_update files records, then deletes what the stored redactions
 * cover; edits stay separate and are never written into the messages. Readers go through
 * walk_current_messages, which matches edits and redactions to messages and hands out MessageView
 * objects. A view only points into the document, so it must be used before the next merge, while
 * copy() gives an independent object. Merging and reading depend on the same record and relation
 * keys.
 */
#include "core/history.h"

#include <boost/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "base/json.h"

namespace tovan::core {
namespace {

namespace json = boost::json;

// Lives as long as the program, because apply_edit stores its address in views that outlive the
// call.
const json::value kJsonNull;

using base::int_member;
using base::text_member;

void append_key(std::string& out, const json::value& record, std::string_view second) {
  // Clearing instead of returning a new string lets the merge loop reuse one buffer. The NUL keeps
  // the two parts apart, so "ab" with "c" differs from "a" with "bc". A record that is no object
  // gets the same key as an object lacking both members.
  out.clear();
  if (const json::object* fields = record.if_object()) {
    out += text_member(*fields, "roomId");
    out += '\0';
    out += text_member(*fields, second);
  } else {
    out += '\0';
  }
}

std::optional<std::string> pair_text(const json::object& record) {
  return relation_pair_text(record.if_contains("roomId"), record.if_contains("targetId"));
}

// Entries of `object` in key order, byte by byte. The maps are kept sorted,
// so this is normally a single pass.
std::vector<const json::key_value_pair*> in_key_order(const json::object& object) {
  std::vector<const json::key_value_pair*> entries;
  entries.reserve(object.size());
  for (const auto& entry : object) entries.push_back(&entry);
  auto by_key = [](const json::key_value_pair* a, const json::key_value_pair* b) { return a->key() < b->key(); };
  if (!std::is_sorted(entries.begin(), entries.end(), by_key)) std::sort(entries.begin(), entries.end(), by_key);
  return entries;
}

// Rebuilds `object` in key order without the entries `drop` selects.
template <typename Drop>
void rebuild_in_key_order(json::object& object, Drop drop) {
  // Pointers into `object` stay good because nothing in it is changed until every entry has been
  // passed to `drop`. This also lets `drop` follow pointers to other entries of the same map.
  std::vector<json::key_value_pair*> entries;
  entries.reserve(object.size());
  bool dropped = false;
  for (auto& entry : object) {
    if (drop(entry)) {
      dropped = true;
    } else {
      entries.push_back(&entry);
    }
  }
  auto by_key = [](const json::key_value_pair* a, const json::key_value_pair* b) { return a->key() < b->key(); };
  // The usual case of nothing dropped and nothing out of order leaves the map untouched.
  if (!dropped && std::is_sorted(entries.begin(), entries.end(), by_key)) return;
  // New keys are appended at the end: sort that tail and merge it in.
  auto sorted_end = std::is_sorted_until(entries.begin(), entries.end(), by_key);
  // With keys a, d, f, c, b the sorted run is a, d, f; the tail becomes b, c and the merge gives
  // a, b, c, d, f. Only the tail needs a full sort.
  std::sort(sorted_end, entries.end(), by_key);
  std::inplace_merge(entries.begin(), sorted_end, entries.end(), by_key);
  // Uses the map's own storage, so that the values and finally the whole object can be moved; with
  // different storage Boost.JSON would copy them.
  json::object rebuilt(object.storage());
  rebuilt.reserve(entries.size());
  for (json::key_value_pair* entry : entries) rebuilt.emplace(entry->key(), std::move(entry->value()));
  object = std::move(rebuilt);
}

json::object& object_slot(json::object& document, std::string_view key) {
  json::value& slot = document[key];
  // A missing member arrives here as null, since operator[] inserts it, and is replaced by an
  // empty object like any other wrong type. The returned reference holds only until another member
  // is added to `document`.
  if (!slot.is_object()) slot = json::object(document.storage());
  return slot.get_object();
}

// Edits sort by their own timestamp (none first), then event ID (non-text first).
bool edit_before(const json::object* a, const json::object* b) {
  const auto ta = int_member(*a, "timestampUnixMs");
  const auto tb = int_member(*b, "timestampUnixMs");
  // With timestamps none, 5 and 9 the order is none, 5, 9. The event ID is consulted only when
  // both are equal or both are missing.
  if (ta != tb) return !ta || (tb && *ta < *tb);
  const json::value* ea = a->if_contains("eventId");
  const json::value* eb = b->if_contains("eventId");
  const bool sa = ea && ea->is_string();
  const bool sb = eb && eb->is_string();
  if (sa != sb) return sb;
  // Two edits without a text ID compare as equal, so a stable sort leaves them in the order they
  // came.
  return sa && std::string_view(ea->get_string()) < std::string_view(eb->get_string());
}

// An edit applies only when made by the message's own, known sender and it keeps the message type.
bool edit_applies(const json::object& message, const json::object& edit) {
  const json::value* sender = message.if_contains("senderId");
  const json::value* editor = edit.if_contains("senderId");
  // Two absent senders do not count as the same sender: without a text ID on both sides the edit
  // is refused.
  if (!sender || !editor || !sender->is_string() || !editor->is_string()) return false;
  if (sender->get_string() != editor->get_string()) return false;
  return base::json_equal_missing_as_null(message.if_contains("messageType"), edit.if_contains("messageType"));
}

// Whether `key` is the literal `name`, compared with a fixed-size comparison.
template <std::size_t N>
bool key_is(std::string_view key, const char (&name)[N]) {
  // N includes the literal's closing NUL, so "kind" has N = 5 and four bytes are compared. The
  // size test comes first and keeps memcmp inside the key.
  return key.size() == N - 1 && std::memcmp(key.data(), name, N - 1) == 0;
}

// Reads the members the searches use in one pass over the record; gives whether
// its kind is the text "message".
bool read_message_fields(const json::object& record, MessageView& view) {
  bool is_message = false;
  for (const auto& entry : record) {
    const std::string_view key = entry.key();
    const json::value* value = &entry.value();
    // Branching on the length first means a key is compared with two names at most. Adding a
    // member here requires the case for its exact length, as well as a line in
    // MessageView::member.
    switch (key.size()) {
      case 4:
        if (key_is(key, "kind")) {
          is_message = value->is_string() && value->get_string() == "message";
        } else if (key_is(key, "body")) {
          view.body = value;
        }
        break;
      case 6: if (key_is(key, "roomId")) view.room_id = value; break;
      case 7: if (key_is(key, "eventId")) view.event_id = value; break;
      case 8:
        if (key_is(key, "senderId")) {
          view.sender_id = value;
        } else if (key_is(key, "fileName")) {
          view.file_name = value;
        }
        break;
      case 11: if (key_is(key, "messageType")) view.message_type = value; break;
      case 13: if (key_is(key, "formattedBody")) view.formatted_body = value; break;
      case 15:
        if (key_is(key, "timestampUnixMs")) {
          view.timestamp = value;
          // A timestamp of another type, such as a floating-point number, is still reachable
          // through `timestamp`, but has_time stays false and `time` stays 0.
          view.has_time = value->is_int64();
          view.time = view.has_time ? value->get_int64() : 0;
        }
        break;
      default: break;
    }
  }
  return is_message;
}

// The edit's text replaces the message's (null where the edit has none); its
// file name only when it gives one.
void apply_edit(MessageView& view) {
  // Needs view.edit to be set. Body and formatted body are replaced together, so that an edit
  // without formatting does not leave the old formatted text beside the new body. The other
  // members, timestamp included, stay those of the original message.
  const json::value* body = view.edit->if_contains("body");
  const json::value* formatted = view.edit->if_contains("formattedBody");
  view.body = body ? body : &kJsonNull;
  view.formatted_body = formatted ? formatted : &kJsonNull;
  if (const json::value* name = view.edit->if_contains("fileName"); name && !name->is_null()) view.file_name = name;
}

}  // namespace

bool record_kind_is(const json::value& record, std::string_view kind) {
  // Callers use get_object() straight after a match, so a match must go on implying that the
  // record is an object.
  const json::string* value = base::string_member(record, "kind");
  return value && *value == kind;
}

std::optional<MessageView> resolve_message(const json::value& stored, std::vector<const json::object*> edits) {
  const json::object* record = stored.if_object();
  if (!record) return std::nullopt;
  MessageView view;
  view.record = record;
  if (!read_message_fields(*record, view)) return std::nullopt;
  // `edits` is taken by value because it is sorted here. The order must be the one
  // walk_current_messages uses, or the two would show different edits for the same message.
  std::stable_sort(edits.begin(), edits.end(), edit_before);
  // Goes from newest to oldest and stops at the first that applies: if the edit at 9 is by another
  // sender, the one at 5 is used.
  for (auto edit = edits.rbegin(); edit != edits.rend(); ++edit) {
    if (edit_applies(*record, **edit)) {
      view.edit = *edit;
      apply_edit(view);
      break;
    }
  }
  return view;
}

std::optional<std::string> relation_pair_text(const json::value* room, const json::value* target) {
  std::string out;
  for (const json::value* value : {room, target}) {
    if (!value || value->is_null()) {
      out += 'n';
    } else if (value->is_string()) {
      // The length before each text makes the result unambiguous whatever the IDs contain: "ab"
      // and "c" give "s2:abs1:c". A null room with target "c" gives "ns1:c", and an empty text
      // gives "s0:", which stays distinct from null.
      out += 's';
      out += std::to_string(value->get_string().size());
      out += ':';
      out += value->get_string();
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::string record_key(const json::value& record) {
  std::string key;
  append_key(key, record, "eventId");
  return key;
}

std::string relation_key(const json::value& record) {
  std::string key;
  append_key(key, record, "targetId");
  return key;
}

void merge_history_update(json::object& document, const json::array& records) {
  object_slot(document, "history");
  // Adding "relations" may move the document's members: look both up afterwards.
  json::object& relations = object_slot(document, "relations");
  json::object& history = document.at("history").get_object();
  std::string key;
  for (const json::value& record : records) {
    append_key(key, record, "eventId");
    // The kind alone decides the map. A record that is neither a redaction nor an edit, even one
    // that is no object, goes to `history`.
    json::object& target = (record_kind_is(record, "redaction") || record_kind_is(record, "edit")) ? relations : history;
    // When two records in the list share a key and a map, the later one wins. The copy is made in
    // the map's storage, which lets the rebuild below move it.
    target[key] = json::value(record, target.storage());
  }

  // Every stored redaction, not only this list's: a message or edit that arrives
  // after its redaction is dropped by the merge that brings it.
  std::unordered_set<std::string> redacted_keys;
  std::unordered_set<std::string> redacted_pairs;
  std::vector<const json::object*> unusual_redactions;
  for (const auto& entry : relations) {
    if (!record_kind_is(entry.value(), "redaction")) continue;
    const json::object& redaction = entry.value().get_object();
    // Redactions are gathered in two forms. The key finds the redacted event itself; the pair
    // finds edits about the same event. Keys treat a null, missing or non-text ID as empty text,
    // while pairs keep null and empty text apart.
    redacted_keys.insert(relation_key(entry.value()));
    if (auto pair = pair_text(redaction)) {
      redacted_pairs.insert(std::move(*pair));
    } else {
      unusual_redactions.push_back(&redaction);
    }
  }

  // Drops the named entry whatever its kind. The rebuild runs even without redactions, because it
  // also puts newly added keys in order.
  rebuild_in_key_order(history, [&](const json::key_value_pair& entry) {
    return !redacted_keys.empty() && redacted_keys.count(std::string(entry.key())) > 0;
  });
  // Redactions themselves are kept, so they still work on records that arrive later. `drop` sees
  // all entries before any value is moved, so the pointers in `unusual_redactions` still lead to
  // whole records here.
  rebuild_in_key_order(relations, [&](const json::key_value_pair& entry) {
    if (redacted_keys.empty() || !record_kind_is(entry.value(), "edit")) return false;
    const json::object& edit = entry.value().get_object();
    // The edit's own event was redacted, as opposed to the message it is about, which the tests
    // below cover.
    if (redacted_keys.count(record_key(entry.value())) > 0) return true;
    // A pair that has a text cannot equal one that has none, so such an edit need not be compared
    // with `unusual_redactions`.
    if (auto pair = pair_text(edit)) return redacted_pairs.count(*pair) > 0;
    return std::any_of(unusual_redactions.begin(), unusual_redactions.end(), [&](const json::object* redaction) {
      return base::json_equal_missing_as_null(base::member(edit, "roomId"), base::member(*redaction, "roomId")) &&
             base::json_equal_missing_as_null(base::member(edit, "targetId"), base::member(*redaction, "targetId"));
    });
  });
}

bool record_matches_message(const std::unordered_set<std::string>& redacted_keys, const json::value& record) {
  if (!record_kind_is(record, "message")) return false;
  return redacted_keys.empty() || redacted_keys.count(record_key(record)) == 0;
}

const json::value* MessageView::member(std::string_view key) const {
  // The names listed here come from the view and so reflect the edit; any other name is read from
  // the stored record, even when the edit has a member of that name. After an edit without a body,
  // "body" gives a JSON null and not nullptr.
  if (key == "roomId") return room_id;
  if (key == "eventId") return event_id;
  if (key == "senderId") return sender_id;
  if (key == "timestampUnixMs") return timestamp;
  if (key == "messageType") return message_type;
  if (key == "body") return body;
  if (key == "formattedBody") return formatted_body;
  if (key == "fileName") return file_name;
  return record->if_contains(key);
}

std::string_view MessageView::text(std::string_view key) const {
  const json::value* value = member(key);
  return value && value->is_string() ? std::string_view(value->get_string()) : std::string_view();
}

json::object MessageView::copy() const { return copy(json::storage_ptr()); }

json::object MessageView::copy(const json::storage_ptr& storage) const {
  json::object out(*record, storage);
  // With an edit set, `body` and `formatted_body` cannot be nullptr, because apply_edit points
  // them at the edit's value or at kJsonNull. `file_name` can be, when neither record has one.
  // Without an edit the plain copy is already right.
  if (edit) {
    out["body"] = *body;
    out["formattedBody"] = *formatted_body;
    if (file_name) out["fileName"] = *file_name;
  }
  return out;
}

std::vector<MessageView> current_messages(const json::value& document) {
  if (const json::object* fields = document.if_object()) return current_messages(*fields);
  return {};
}

std::vector<MessageView> current_messages(const json::object& document) {
  return current_messages(document, [](const MessageView&) { return true; });
}

namespace {

// Walks the current messages, the history map's entries in key order or, with
// `stored_order`, as they are stored (which skips ordering its keys).
void walk_current_messages(const json::object& document, bool stored_order,
                           const std::function<void(std::string_view, const MessageView&)>& visit) {
  const json::value* history_value = document.if_contains("history");
  if (!history_value || !history_value->is_object()) return;
  const json::value* relations_value = document.if_contains("relations");
  static const json::object kNoRelations;
  // Both branches name existing objects, so the reference binds without copying the relations map;
  // that is why the empty one is static.
  const json::object& relations =
      relations_value && relations_value->is_object() ? relations_value->get_object() : kNoRelations;

  // Relations are taken in key order whatever `stored_order` says, so edits that tie are always
  // grouped in the same order and the same one is chosen.
  const auto relation_entries = in_key_order(relations);
  std::unordered_set<std::string> redacted_keys;
  for (const auto* entry : relation_entries) {
    if (record_kind_is(entry->value(), "redaction")) redacted_keys.insert(relation_key(entry->value()));
  }
  // Redactions and edit groups are few next to the messages: resolve them to the
  // stored records they name (merging files every record under its record key),
  // so that the walk over the messages only compares pointers.
  const json::object& history = history_value->get_object();
  std::unordered_set<const json::value*> redacted;
  // A redaction whose target is not in `history` adds nothing, which is normal after a merge has
  // deleted that record.
  for (const std::string& key : redacted_keys) {
    if (auto it = history.find(key); it != history.end()) redacted.insert(&it->value());
  }
  std::unordered_map<std::string, std::vector<const json::object*>> edit_groups;
  for (const auto* entry : relation_entries) {
    if (!record_kind_is(entry->value(), "edit")) continue;
    // A redacted edit is left out before grouping, so an older edit can take its place.
    if (redacted_keys.count(record_key(entry->value())) > 0) continue;
    edit_groups[relation_key(entry->value())].push_back(&entry->value().get_object());
  }
  // Points at the vectors inside `edit_groups`, which must not gain or lose groups from here on.
  // Groups about a message that is not stored are never looked up.
  std::unordered_map<const json::value*, std::vector<const json::object*>*> edits_of;
  for (auto& [target, edits] : edit_groups) {
    std::stable_sort(edits.begin(), edits.end(), edit_before);
    if (auto it = history.find(target); it != history.end()) edits_of.emplace(&it->value(), &edits);
  }

  auto visit_entry = [&](const json::key_value_pair* entry) {
    const json::object* record = entry->value().if_object();
    if (!record) return;
    MessageView view;
    view.record = record;
    // Records of other kinds leave here, before the lookups for redactions and edits.
    if (!read_message_fields(*record, view)) return;
    if (!redacted.empty() && redacted.count(&entry->value()) > 0) return;
    if (!edits_of.empty()) {
      if (auto group = edits_of.find(&entry->value()); group != edits_of.end()) {
        // The group is already sorted oldest first, so walking it backwards finds the newest edit
        // that applies; when none does, the message is shown as stored.
        for (auto edit = group->second->rbegin(); edit != group->second->rend(); ++edit) {
          if (edit_applies(*record, **edit)) {
            view.edit = *edit;
            break;
          }
        }
      }
    }
    // Must come before the visit, so that visitors and `keep` filters see the edited text.
    if (view.edit) apply_edit(view);
    visit(entry->key(), view);
  };
  if (stored_order) {
    for (const auto& entry : history) visit_entry(&entry);
  } else {
    for (const auto* entry : in_key_order(history)) visit_entry(entry);
  }
}

}  // namespace

std::vector<MessageView> current_messages(const json::object& document,
                                          const std::function<bool(const MessageView&)>& keep) {
  std::vector<MessageView> out;
  walk_current_messages(document, false, [&](std::string_view, const MessageView& view) {
    // `keep` judges the message as edited, and a kept view costs only a copy of its pointers and
    // time, not of the message.
    if (keep(view)) out.push_back(view);
  });
  return out;
}

void visit_current_messages_unordered(const json::object& document,
                                      const std::function<void(std::string_view, const MessageView&)>& visit) {
  walk_current_messages(document, true, visit);
}

json::array history_with_relations(const json::value& document) {
  if (const json::object* fields = document.if_object()) return history_with_relations(*fields);
  return {};
}

json::array history_with_relations(const json::object& document) {
  json::array out;
  const auto messages = current_messages(document);
  out.reserve(messages.size());
  // Each message is copied out, so the array stays usable after the document changes.
  for (const MessageView& message : messages) out.emplace_back(message.copy());
  return out;
}

}  // namespace tovan::core
