#pragma once
// The account's history document (history.bin): merging timeline records into
// its `history` and `relations` maps, and reading its messages with their
// edits and redactions applied. The caller holds the account lock.

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tovan::core {

// Whether a stored record's "kind" is `kind`.
bool record_kind_is(const boost::json::value& record, std::string_view kind);

// roomId, a NUL, eventId (a missing or non-text member counts as empty).
std::string record_key(const boost::json::value& record);
// roomId, a NUL, targetId: the record key of the event an edit or redaction is about.
std::string relation_key(const boost::json::value& record);

// A redaction's or edit's roomId and targetId as one hashable text; none when one is neither a
// string nor null (missing counts as null), which is then compared directly.
std::optional<std::string> relation_pair_text(const boost::json::value* room, const boost::json::value* target);

// Files each record under its record key ("edit" and "redaction" records in
// `relations`, all others in `history`), replacing what was there, then applies
// every stored redaction. Both maps stay ordered by key, byte by byte.
void merge_history_update(boost::json::object& document, const boost::json::array& records);

// A record of kind "message" whose record key is not redacted.
bool record_matches_message(const std::unordered_set<std::string>& redacted_keys, const boost::json::value& record);

// The messages as the user now sees them: unredacted "message" records in key
// order, each a copy with its latest edit by its own sender (same message type) applied.
// (A document that is not an object gives an empty list. The object overloads
// avoid copying a document held as an object into a value.)
boost::json::array history_with_relations(const boost::json::object& document);
boost::json::array history_with_relations(const boost::json::value& document);

// One message of history_with_relations without the copy: the stored record
// and the edit that applies to it (or none). Valid while the document is unchanged.
struct MessageView {
  const boost::json::object* record = nullptr;
  const boost::json::object* edit = nullptr;
  // The members the searches read, picked out in one pass (nullptr when absent).
  const boost::json::value* room_id = nullptr;
  const boost::json::value* event_id = nullptr;
  const boost::json::value* sender_id = nullptr;
  const boost::json::value* timestamp = nullptr;
  const boost::json::value* message_type = nullptr;
  const boost::json::value* body = nullptr;
  const boost::json::value* formatted_body = nullptr;
  const boost::json::value* file_name = nullptr;
  // timestampUnixMs when it is an integer in the signed 64-bit range.
  bool has_time = false;
  std::int64_t time = 0;

  // The member as history_with_relations gives it; nullptr when absent.
  const boost::json::value* member(std::string_view key) const;
  // The text member, or the empty text when it is absent or not a string.
  std::string_view text(std::string_view key) const;
  boost::json::object copy() const;
  boost::json::object copy(const boost::json::storage_ptr& storage) const;
};
std::vector<MessageView> current_messages(const boost::json::object& document);
// Only those for which `keep` is true, tested while each record is at hand.
std::vector<MessageView> current_messages(const boost::json::object& document,
                                          const std::function<bool(const MessageView&)>& keep);
std::vector<MessageView> current_messages(const boost::json::value& document);
// One stored history entry as current_messages gives it (whether it is redacted
// aside): none unless it is a "message" record; with the latest of `edits` (the
// edit records about it, unredacted, in any order) that applies.
std::optional<MessageView> resolve_message(const boost::json::value& stored,
                                           std::vector<const boost::json::object*> edits);
// The same messages in the history map's stored order (not necessarily key
// order), each with its record key, for callers that order them themselves.
void visit_current_messages_unordered(
    const boost::json::object& document,
    const std::function<void(std::string_view key, const MessageView&)>& visit);

}  // namespace tovan::core
