#pragma once
// The account history held in memory in a form built for it. history.bin keeps
// its JSON document (HistoryFile); in memory its two record maps are kept as
// one compact encoding per record in an arena, found by record key through a
// hash table, with the room, sender, kind and message type texts shared, and
// with the redactions and edits indexed so that a merge touches only what its
// records name. The JSON document is made only when it is written (or asked
// for whole). The caller holds the account's vault lock.

#include <boost/json/fwd.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovan::core {

class HistoryIndex;

// The `history` and `relations` maps. Slots number the stored records; a slot
// stays with its record key while the record is stored (replacing a record
// keeps its slot) and is never given to another record.
class HistoryRecords {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;
  enum class Map : std::uint8_t { history, relations };
  // Members read without decoding the record.
  enum Member : std::uint8_t {
    kKind = 1, kRoomId, kEventId, kSenderId, kTimestamp, kMessageType, kBody, kFormattedBody, kFileName, kTargetId,
  };

  HistoryRecords();
  ~HistoryRecords();
  HistoryRecords(const HistoryRecords&) = delete;
  HistoryRecords& operator=(const HistoryRecords&) = delete;

  // Files a map's entries as a document holds them (no redaction pass).
  void load(Map map, const boost::json::object& entries);
  // merge_history_update's filing and redaction pass over the stored maps; gives
  // the history slots whose current message may have changed (some no longer stored).
  std::vector<std::uint32_t> merge(const boost::json::array& records);

  std::uint32_t find(Map map, std::string_view key) const;
  bool stored(std::uint32_t slot) const;
  std::uint32_t slot_count() const;
  std::size_t size(Map map) const;
  // Stored slots of a map in key order (byte by byte), or as they come.
  std::vector<std::uint32_t> slots(Map map, bool key_order) const;
  std::string key(std::uint32_t slot) const;
  bool key_before(std::uint32_t a, std::uint32_t b) const;
  boost::json::value value(std::uint32_t slot, const boost::json::storage_ptr& storage = {}) const;
  // Appends the record as base::write_compact writes it.
  void write_value(std::string& out, std::uint32_t slot) const;
  // A member of a stored object record: its text when it is a string, its
  // integer when it is a signed 64-bit integer, whether it is there and not null.
  std::optional<std::string_view> text(std::uint32_t slot, Member member) const;
  std::optional<std::int64_t> int64(std::uint32_t slot, Member member) const;
  bool present_not_null(std::uint32_t slot, Member member) const;
  bool flag(std::uint32_t slot, std::string_view name) const;  // a member that is true
  // The id of a shared text (room, sender, kind, message type), kNone when none is stored.
  std::uint32_t shared_id(std::string_view text) const;
  std::uint32_t shared_member(std::uint32_t slot, Member member) const;  // kNone when not a shared text

  // The message a history slot shows now (history_with_relations' rules): none
  // unless it is a "message" record whose key is not redacted; with the edit
  // that applies, if any.
  struct Current {
    std::uint32_t record = kNone;
    std::uint32_t edit = kNone;
  };
  std::optional<Current> current(std::uint32_t slot) const;
  boost::json::object current_value(const Current& current, const boost::json::storage_ptr& storage = {}) const;
  // Appends current_value(current) as base::write_compact writes it, without building it.
  void write_current_value(std::string& out, const Current& current) const;
  // The texts the searches match: the current body and file name ("" when not texts).
  std::string_view current_body(const Current& current) const;
  std::string_view current_file_name(const Current& current) const;

  std::size_t bytes_held() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The whole history document: the two maps above and its other members as JSON.
class HistoryStore {
 public:
  HistoryStore();  // the document of a new history.bin
  HistoryStore(const boost::json::value& document);  // NOLINT: the document it holds
  HistoryStore(const HistoryStore& other);
  HistoryStore(HistoryStore&&) noexcept;
  HistoryStore& operator=(const HistoryStore& other);
  HistoryStore& operator=(HistoryStore&&) noexcept;
  HistoryStore& operator=(const boost::json::value& document);
  ~HistoryStore();

  // merge_history_update on the document.
  void merge(const boost::json::array& records);
  // The document as write_compact gives it, made without building it.
  std::string write_text() const;
  boost::json::value to_json() const;
  operator boost::json::value() const { return to_json(); }  // NOLINT: read as the document

  // The whole document as JSON, for a reader or editor of the document as a
  // whole: the compact form is given up until the next operation takes the
  // (possibly edited) document back. Costs a pass over the history each way.
  boost::json::object& as_object();
  const boost::json::value& at(std::string_view key) const;
  bool is_object() const;

  // The members besides `history` and `relations` (version, cursors, completeRooms...).
  boost::json::object& members();
  const boost::json::object& members() const;
  // Whether the document has the map as an object.
  bool has_map(HistoryRecords::Map map) const;
  const HistoryRecords& records() const;
  // The searches' index, built at first use; merges keep it current.
  const HistoryIndex& search_index();

 private:
  void settle() const;
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tovan::core
