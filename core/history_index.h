#pragma once
// The account history as the searches need it: one entry per current message
// (edits and redactions already applied), its room and sender interned, its
// texts in an arena, a trigram index over the lower-cased texts and the
// messages in newest-first order. It is built from a history document and kept
// current by merge_history_update; the document stays the record of truth for
// what a search gives back. The caller holds the account lock.

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tovan::core {

class HistoryIndex {
 public:
  static constexpr std::uint32_t kNoId = UINT32_MAX;

  // One message as the searches see it. Views point into the index's arena.
  struct Message {
    std::string_view key;       // its key in the history map
    std::string_view edit_key;  // the applied edit's key in the relations map, empty when none
    std::string_view body;      // text of the current body ("" when not a text)
    std::string_view file_name; // text of the current file name ("" when not a text)
    std::uint32_t room = kNoId;    // interned roomId when it is a text
    std::uint32_t sender = kNoId;  // interned senderId when it is a text
    std::int64_t time = 0;         // timestampUnixMs when an integer in range, else 0
    bool has_edit = false;
    bool live = false;
    // Added before a message that is later in search order (see in_order_slots).
    bool out_of_order = false;
  };

  HistoryIndex();
  explicit HistoryIndex(const boost::json::object& document);
  HistoryIndex(HistoryIndex&&) noexcept;
  HistoryIndex& operator=(HistoryIndex&&) noexcept;
  ~HistoryIndex();

  // Brings the index to the document's state after merge_history_update(document, records).
  void merged(const boost::json::object& document, const boost::json::array& records);

  // The interned id of a room or sender ID, kNoId when no message has it.
  std::uint32_t id_of(std::string_view text) const;
  const Message& message(std::uint32_t slot) const { return messages_[slot]; }
  // Live slots from the oldest to the newest in search order: time, then key
  // descending (the search walks it from the back).
  const std::vector<std::uint32_t>& oldest_first() const { return order_; }
  // Slots (ascending, some no longer live) whose lowered body or file name holds
  // every 3-byte run of the lowered query; null when the query is shorter than
  // three bytes, so that every message is a candidate.
  const std::vector<std::uint32_t>* candidates(std::string_view lowered_query) const;
  // Slots are numbered in search order, except those marked out_of_order (a
  // message older than one already there, or changed): among the others a
  // higher slot is always a newer message. Those are listed here (some no longer live).
  const std::vector<std::uint32_t>& out_of_order_slots() const { return out_of_order_; }
  // The lowest in-order slot whose message's time is at least `time` (one past
  // the last slot when there is none).
  std::uint32_t first_in_order_slot_from(std::int64_t time) const;

  std::size_t size() const { return order_.size(); }

 private:
  struct Arena;
  void add_message(const boost::json::object& document, std::string_view key);
  void drop_message(std::string_view key);
  void refresh(const boost::json::object& document, std::string_view key);
  std::string_view keep(std::string_view text);
  std::uint32_t intern(std::string_view text);
  bool before(std::uint32_t a, std::uint32_t b) const;  // a older in search order than b
  void note_edit(std::string_view edit_key, std::string_view target_key);

  std::unique_ptr<Arena> arena_;
  std::vector<Message> messages_;
  std::vector<std::uint32_t> order_;
  std::unordered_map<std::string_view, std::uint32_t> slot_of_;
  std::unordered_map<std::string_view, std::uint32_t> ids_;
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> postings_;
  // Relation keys of every stored redaction; edits by the key of the message they are about.
  std::unordered_set<std::string_view> redacted_;
  std::unordered_map<std::string_view, std::vector<std::string_view>> edits_of_;
  std::unordered_map<std::string_view, std::string_view> edit_target_;
  std::vector<std::uint32_t> out_of_order_;
  std::uint32_t last_in_order_ = kNoId;
  std::size_t dead_ = 0;
  bool building_ = false;
};

// merge_history_update, then the index brought up to date.
void merge_history_update(boost::json::object& document, const boost::json::array& records, HistoryIndex& index);

}  // namespace tovan::core
