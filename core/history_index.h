#pragma once
// The account history as the searches need it: one entry per current message
// (edits and redactions already applied) over the records of a HistoryStore,
// its room and sender as the store's shared text ids, a trigram index over the
// lower-cased texts (compressed posting lists) and the messages in newest-first
// order. The store's merges keep it current. The caller holds the account lock.

#include <boost/json/fwd.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tovan::core {

class HistoryRecords;

class HistoryIndex {
 public:
  static constexpr std::uint32_t kNoId = UINT32_MAX;

  // One message as the searches see it: the store slots of its record and of
  // the edit that applies (kNoId when none).
  struct Message {
    std::uint32_t record = kNoId;
    std::uint32_t edit = kNoId;
    std::uint32_t room = kNoId;    // shared text id of roomId when it is a text
    std::uint32_t sender = kNoId;  // shared text id of senderId when it is a text
    std::int64_t time = 0;         // timestampUnixMs when an integer in range, else 0
    bool has_time = false;         // whether it is
    bool live = false;
    // Added before a message that is later in search order (see out_of_order_slots).
    bool out_of_order = false;
  };

  // Slots in ascending order, kept as blocks of varint gaps.
  class Postings {
   public:
    void add(std::uint32_t slot);
    std::size_t size() const { return count_; }
    // Calls `visit(slot)` from the highest slot below `below` down, until it gives false.
    template <typename Visit>
    void newest_first(std::uint32_t below, Visit visit) const;
    void shrink();
    std::size_t bytes() const;

   private:
    static constexpr std::uint32_t kBlock = 128;
    std::vector<std::uint8_t> bytes_;
    std::vector<std::uint32_t> block_first_;   // first slot of each block
    std::vector<std::uint32_t> block_offset_;  // where its gaps start in bytes_
    std::uint32_t last_ = 0;
    std::uint32_t count_ = 0;
  };

  HistoryIndex();
  // Over a copy of the document's records, which merge_history_update(document,
  // records, index) keeps in step with the document.
  explicit HistoryIndex(const boost::json::object& document);
  // Over a store's records, which must outlive it.
  explicit HistoryIndex(const HistoryRecords& records);
  HistoryIndex(HistoryIndex&&) noexcept;
  HistoryIndex& operator=(HistoryIndex&&) noexcept;
  ~HistoryIndex();

  // Brings the index to the document's state after merge_history_update(document, records)
  // (the index over its own copy only).
  void merged(const boost::json::object& document, const boost::json::array& records);
  // After the records changed: the history slots whose current message may differ.
  void refresh(const std::vector<std::uint32_t>& slots);

  const HistoryRecords& records() const { return *records_; }
  // The shared id of a room or sender ID, kNoId when no record has it.
  std::uint32_t id_of(std::string_view text) const;
  const Message& message(std::uint32_t slot) const { return messages_[slot]; }
  std::string_view body(const Message& message) const;
  std::string_view file_name(const Message& message) const;
  // The message as history_with_relations gives it.
  boost::json::object value(const Message& message, const boost::json::storage_ptr& storage) const;
  // Appends that value as base::write_compact writes it, without building it.
  void write_value(std::string& out, const Message& message) const;
  // The key of its record in the history map.
  bool key_before(const Message& a, const Message& b) const;
  // Live slots from the oldest to the newest in search order: time, then key
  // descending (the search walks it from the back).
  const std::vector<std::uint32_t>& oldest_first() const { return order_; }
  // The slots whose lowered body or file name holds every 3-byte run of the
  // lowered query (the smallest list of them; some no longer live); null when
  // the query is shorter than three bytes, so that every message is a candidate.
  const Postings* candidates(std::string_view lowered_query) const;
  // Slots are numbered in search order, except those marked out_of_order (a
  // message older than one already there, or changed): among the others a
  // higher slot is always a newer message. Those are listed here (some no longer live).
  const std::vector<std::uint32_t>& out_of_order_slots() const { return out_of_order_; }
  // The lowest in-order slot whose message's time is at least `time` (one past
  // the last slot when there is none).
  std::uint32_t first_in_order_slot_from(std::int64_t time) const;

  std::size_t size() const { return order_.size(); }
  std::size_t bytes_held() const;

 private:
  void build();
  void add_message(std::uint32_t record);
  void drop_message(std::uint32_t record);
  bool before(std::uint32_t a, std::uint32_t b) const;  // a older in search order than b

  std::unique_ptr<HistoryRecords> own_;
  const HistoryRecords* records_ = nullptr;
  std::vector<Message> messages_;
  std::vector<std::uint32_t> order_;
  std::vector<std::uint32_t> slot_of_;  // by store slot
  std::unordered_map<std::uint32_t, Postings> postings_;
  std::vector<std::uint32_t> out_of_order_;
  std::uint32_t last_in_order_ = kNoId;
  std::size_t dead_ = 0;
  bool building_ = false;
};

template <typename Visit>
void HistoryIndex::Postings::newest_first(std::uint32_t below, Visit visit) const {
  if (count_ == 0) return;
  // The last block that starts below the bound.
  auto block = std::lower_bound(block_first_.begin(), block_first_.end(), below);
  std::size_t b = static_cast<std::size_t>(block - block_first_.begin());
  if (b == 0) return;
  std::uint32_t decoded[kBlock];
  for (std::size_t i = b; i-- > 0;) {
    const std::size_t end = i + 1 < block_offset_.size() ? block_offset_[i + 1] : bytes_.size();
    std::size_t n = 0;
    std::uint32_t slot = block_first_[i];
    decoded[n++] = slot;
    for (std::size_t at = block_offset_[i]; at < end;) {
      std::uint32_t gap = 0;
      for (int shift = 0;; shift += 7) {
        const std::uint8_t byte = bytes_[at++];
        gap |= static_cast<std::uint32_t>(byte & 0x7f) << shift;
        if (byte < 0x80) break;
      }
      slot += gap;
      decoded[n++] = slot;
    }
    for (std::size_t k = n; k-- > 0;) {
      if (decoded[k] >= below) continue;
      if (!visit(decoded[k])) return;
    }
  }
}

// merge_history_update, then the index brought up to date.
void merge_history_update(boost::json::object& document, const boost::json::array& records, HistoryIndex& index);

}  // namespace tovan::core
