/*
 * Holds a history document as compact encoded records instead of a JSON tree, and turns it back
 * into JSON values or text on request. HistoryStore takes a document apart: the entries of its
 * "history" and "relations" objects go to HistoryRecords, the other members stay JSON.
 * HistoryRecords files each record under a slot number that outlives erasure, and keeps lookups by
 * key, by redaction and by edit in step with it. A merge stores the new records, applies
 * redactions in both directions, and returns the touched history slots, with which the search
 * index is refreshed. When as_object() hands the document out as JSON, that JSON is the truth
 * until settle() reads it back into records.
 */
#include "core/history_store.h"

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <functional>
#include <set>
#include <unordered_map>

#include "base/json.h"
#include "core/history.h"
#include "core/history_index.h"

namespace tovan::core {
namespace {

namespace json = boost::json;

using Map = HistoryRecords::Map;

// One JSON value, encoded. Containers carry their byte length so that a
// reader can step over them.
enum Tag : std::uint8_t {
  // The tag byte is followed by its payload, if it has one: a varint, eight bytes of a double, or
  // a length and content. An array or object holds its byte length, then its count, then its
  // items. So [true, 2] is kArray, 4, 2, kTrue, kInt, 4: the body after the length is four bytes,
  // and the last 4 is the zigzag form of 2.
  kNull, kFalse, kTrue, kInt, kUint, kDouble, kString, kShared, kKeyEvent, kArray, kObject,
  // The same texts when base::is_plain_json_text: written between quotes as they are.
  kPlainString, kPlainKeyEvent,
};

// Member names given one byte; 0 is a name written out. The first ten are
// HistoryRecords::Member.
constexpr std::string_view kNames[] = {
    "",         "kind",      "roomId",    "eventId",          "senderId",    "timestampUnixMs", "messageType",
    "body",     "formattedBody", "fileName", "targetId",      "encrypted",   "mentionedUserIds", "roomMention",
};

// Gives 0 for a name outside the table, the empty name included; encode() then writes the name
// itself after the code.
std::uint8_t name_code(std::string_view name) {
  for (std::uint8_t i = 1; i < std::size(kNames); ++i) {
    if (kNames[i] == name) return i;
  }
  return 0;
}

// Members whose texts repeat from record to record: kept once.
bool is_shared_text_member(std::uint8_t code) {
  // shared_member() can give an id for these four members alone; for another member, asking for an
  // id gives kNone.
  return code == HistoryRecords::kKind || code == HistoryRecords::kRoomId || code == HistoryRecords::kSenderId ||
         code == HistoryRecords::kMessageType;
}

// Seven bits a byte, lowest first, with the high bit set on each byte but the last. 300 becomes
// 0xAC 0x02: its low seven bits are 0x2C, marked with 0x80, and 300 >> 7 is 2.
void put_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// Leaves `at` on the byte after the number. It stops at the first byte below 0x80 and checks no
// end, so `at` must stand on a number that put_varint() wrote.
std::uint64_t get_varint(const char*& at) {
  std::uint64_t value = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(*at++);
    value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if (byte < 0x80) return value;
  }
}

// Moves `at` from a value's tag to the byte after the value. A container is passed in one step by
// its byte length, which is what makes finding one member of a large record cheap. A new tag needs
// its case here, or every member after such a value is read from the wrong place.
void skip_value(const char*& at) {
  switch (static_cast<Tag>(*at++)) {
    case kNull: case kFalse: case kTrue: case kKeyEvent: case kPlainKeyEvent: return;
    case kInt: case kUint: case kShared: (void)get_varint(at); return;
    case kDouble: at += sizeof(double); return;
    case kString: case kPlainString: case kArray: case kObject: {
      const std::uint64_t size = get_varint(at);
      at += size;
      return;
    }
  }
}

// A text that needs no escaping, as a JSON string.
void append_quoted(std::string& out, std::string_view text) {
  const std::size_t at = out.size();
  out.resize(at + text.size() + 2);
  char* to = out.data() + at;
  to[0] = '"';
  // An empty view may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!text.empty()) std::memcpy(to + 1, text.data(), text.size());
  to[text.size() + 1] = '"';
}

// A missing member and one that is not a string both read as empty text, so such records still get
// a key.
std::string_view text_or_empty(const json::value* value) {
  return value && value->is_string() ? std::string_view(value->get_string()) : std::string_view();
}

// Arena of record bytes at stable addresses.
class Arena {
 public:
  static constexpr std::size_t kBlock = 1 << 20;
  // Copies the bytes and returns where they stay until the arena goes. Nothing is given back
  // singly: bytes of erased or outgrown records remain and still count in reserved(). A piece
  // above 131072 bytes (an eighth of a block) gets its own allocation, so it cannot leave a large
  // unused tail in a block.
  char* keep(std::string_view bytes) {
    char* at = nullptr;
    if (bytes.size() > kBlock / 8) {
      large_.push_back(std::make_unique<char[]>(bytes.size()));
      at = large_.back().get();
      large_bytes_ += bytes.size();
    } else {
      if (used_ + bytes.size() > kBlock) {
        blocks_.push_back(std::make_unique<char[]>(kBlock));
        used_ = 0;
      }
      at = blocks_.back().get() + used_;
      used_ += bytes.size();
    }
    if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
    return at;
  }
  std::size_t reserved() const { return blocks_.size() * kBlock + large_bytes_; }

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::vector<std::unique_ptr<char[]>> large_;
  // Starts as if a block were full, so the first small piece allocates one.
  std::size_t used_ = kBlock;
  std::size_t large_bytes_ = 0;
};

// Open addressing over slot numbers; the hashes are kept with the records.
class KeyTable {
 public:
  // The two highest numbers mark cells, so no slot may reach them.
  static constexpr std::uint32_t kEmpty = UINT32_MAX;
  static constexpr std::uint32_t kGone = UINT32_MAX - 1;

  // Probes from the hash's cell to the next free one. A kGone cell is stepped over, not stopped
  // at: the key sought may have been placed beyond it while it was live. The loop ends because
  // insert() keeps at least three cells in ten empty.
  template <typename Same>
  std::uint32_t find(std::uint32_t hash, Same same) const {
    if (cells_.empty()) return kEmpty;
    const std::size_t mask = cells_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const std::uint32_t slot = cells_[i];
      if (slot == kEmpty) return kEmpty;
      if (slot != kGone && same(slot)) return slot;
    }
  }
  template <typename HashOf>
  void insert(std::uint32_t hash, std::uint32_t slot, HashOf hash_of) {
    // Gone cells count here too, since they lengthen probes as live ones do. With 16 cells the
    // eleventh used cell still fits (110 against 112) and the twelfth makes the table grow first.
    if ((used_ + 1) * 10 > cells_.size() * 7) grow(hash_of);
    const std::size_t mask = cells_.size() - 1;
    // The key must not be in the table already: this does not look for it, and takes the first
    // empty or gone cell.
    std::size_t i = hash & mask;
    while (cells_[i] != kEmpty && cells_[i] != kGone) i = (i + 1) & mask;
    // A gone cell taken over was already counted in used_.
    if (cells_[i] == kEmpty) ++used_;
    cells_[i] = slot;
    ++live_;
  }
  // Looks for the slot number itself, so the hash must be the one it was inserted with. The cell
  // becomes kGone and not kEmpty, because an empty cell would cut off keys that were placed past
  // it.
  void erase(std::uint32_t hash, std::uint32_t slot) {
    const std::size_t mask = cells_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      if (cells_[i] == kEmpty) return;
      if (cells_[i] == slot) {
        cells_[i] = kGone;
        --live_;
        return;
      }
    }
  }
  template <typename Visit>
  void each(Visit visit) const {
    for (std::uint32_t slot : cells_) {
      if (slot != kEmpty && slot != kGone) visit(slot);
    }
  }
  std::size_t size() const { return live_; }
  std::size_t bytes() const { return cells_.capacity() * sizeof(std::uint32_t); }

 private:
  template <typename HashOf>
  void grow(HashOf hash_of) {
    // The size is always a power of two, which `hash & mask` relies on. It doubles until the live
    // slots fill at most half, so a table crowded by gone cells may keep its size: with 11 of 16
    // used but 5 live, 60 is not above 80, and the rebuild only clears the gone ones. With 11 live
    // it becomes 32.
    std::size_t capacity = cells_.empty() ? 16 : cells_.size();
    while ((live_ + 1) * 10 > capacity * 5) capacity *= 2;
    std::vector<std::uint32_t> old = std::move(cells_);
    cells_.assign(capacity, kEmpty);
    used_ = 0;
    live_ = 0;
    for (std::uint32_t slot : old) {
      if (slot == kEmpty || slot == kGone) continue;
      const std::size_t mask = cells_.size() - 1;
      // The old table held each slot once and the new one has no gone cells, so the first empty
      // cell will do.
      std::size_t i = hash_of(slot) & mask;
      while (cells_[i] != kEmpty) i = (i + 1) & mask;
      cells_[i] = slot;
      ++used_;
      ++live_;
    }
  }

  std::vector<std::uint32_t> cells_;
  std::size_t used_ = 0;  // cells not empty (live or gone)
  std::size_t live_ = 0;
};

// Folds the upper half of the hash into the lower, so that both take part in the 32 bits kept.
std::uint32_t hash_key(std::string_view key) {
  const std::size_t hash = std::hash<std::string_view>()(key);
  return static_cast<std::uint32_t>(hash ^ (hash >> 32));
}


}  // namespace

struct HistoryRecords::Impl {
  // One slot. Its number is never given to another key: an erased entry stays with `stored` false,
  // and the same key stored later gets a new slot. Slot order is therefore the order in which keys
  // were first stored, and a slot number held outside can be tested with stored().
  struct Entry {
    char* data = nullptr;  // the key's event part, then the encoded record
    std::uint32_t size = 0;      // of the encoded record
    std::uint32_t event_size = 0;
    std::uint32_t room = 0;  // shared text: the key's room part
    std::uint32_t hash = 0;
    Map map = Map::history;
    bool stored = false;
    bool nul = true;  // the key is room, NUL, event (else the room part alone: a key given without a NUL)
    std::string_view event() const { return {data, event_size}; }
    const char* record() const { return data + event_size; }
  };

  Arena arena;
  std::vector<Entry> entries;
  KeyTable tables[2];
  // A deque because its elements do not move when it grows: text_ids holds views into these
  // strings, and a vector would leave the views of short strings dangling. An id is the position
  // here, and texts are never removed, so ids in encoded records stay good.
  std::deque<std::string> texts;
  std::vector<bool> plain_texts;  // by text id: base::is_plain_json_text
  std::unordered_map<std::string_view, std::uint32_t> text_ids;
  // Working space of put(), kept between calls so that its memory is reused.
  std::string buffer;
  // Points into a string local to put(), so it means something only while put() is encoding.
  std::string_view key_event_;  // the event part of the key of the record being encoded

  // Redactions by relation key and by their (roomId, targetId); edits by the
  // key of the message they are about and by their (roomId, targetId). Those
  // whose pair is not of strings and nulls are compared as JSON.
  std::unordered_map<std::string, std::uint32_t> redacted_keys;
  // Both redaction maps hold counts, not flags: two redactions may name the same target, and when
  // one is replaced the other must still hold.
  std::unordered_map<std::string, std::uint32_t> redacted_pairs;
  std::set<std::uint32_t> unusual_redactions;
  std::unordered_map<std::string, std::vector<std::uint32_t>> edits_of;
  std::unordered_map<std::string, std::vector<std::uint32_t>> edits_by_pair;
  std::set<std::uint32_t> unusual_edits;
  // Relations read from a document: its redactions are applied by the next merge.
  bool unapplied = false;

  std::uint32_t share(std::string_view text) {
    if (auto found = text_ids.find(text); found != text_ids.end()) return found->second;
    const auto id = static_cast<std::uint32_t>(texts.size());
    texts.emplace_back(text);
    plain_texts.push_back(base::is_plain_json_text(text));
    // The view is of the stored copy; the caller's text may be gone after this call.
    text_ids.emplace(texts.back(), id);
    return id;
  }

  std::string_view room_of(const Entry& entry) const { return texts[entry.room]; }

  // Compares the pieces in place, without building the entry's key. The NUL flag keeps "a" and "a"
  // followed by NUL apart: both have room part "a" and an empty event part.
  bool key_is(const Entry& entry, std::string_view key) const {
    const std::string_view room = room_of(entry);
    if (!entry.nul) return key == room;
    return key.size() == room.size() + 1 + entry.event_size && key.substr(0, room.size()) == room &&
           key[room.size()] == '\0' && key.substr(room.size() + 1) == entry.event();
  }

  std::string key_of(const Entry& entry) const {
    std::string key(room_of(entry));
    if (!entry.nul) return key;
    key += '\0';
    key += entry.event();
    return key;
  }

  // The key made from the record's own roomId and eventId (record_key).
  std::string record_key_of(std::uint32_t slot) const {
    // Can differ from key_of(), since load() files a record under the key the document gave it,
    // whatever ids the record holds. Missing ids count as empty.
    std::string key(text(slot, kRoomId).value_or(""));
    key += '\0';
    key += text(slot, kEventId).value_or("");
    return key;
  }

  // Translates the table's own "empty" mark to kNone. Erased records are not found, as their cells
  // are gone.
  std::uint32_t find(Map map, std::string_view key) const {
    const std::uint32_t found = tables[static_cast<int>(map)].find(
        hash_key(key), [&](std::uint32_t slot) { return key_is(entries[slot], key); });
    return found == KeyTable::kEmpty ? kNone : found;
  }

  // Appends the tagged form of `value`. `record` is true for the outermost value alone, and its
  // members are then encoded with `top` true. Only those use the shared and key-event forms; a
  // "roomId" deeper inside is written in full. `code` is the name code of the member whose value
  // this is, 0 for array items.
  void encode(std::string& out, const json::value& value, bool top, std::uint8_t code, bool record = false) {
    switch (value.kind()) {
      case json::kind::null: out.push_back(kNull); return;
      case json::kind::bool_: out.push_back(value.get_bool() ? kTrue : kFalse); return;
      case json::kind::int64: {
        const std::int64_t n = value.get_int64();
        out.push_back(kInt);
        // Zigzag: numbers near zero of either sign stay short. 2 becomes 4 and -3 becomes 5, one
        // byte each, where -3 as a plain unsigned number would take ten.
        put_varint(out, (static_cast<std::uint64_t>(n) << 1) ^ static_cast<std::uint64_t>(n >> 63));
        return;
      }
      case json::kind::uint64: out.push_back(kUint); put_varint(out, value.get_uint64()); return;
      case json::kind::double_: {
        out.push_back(kDouble);
        const double d = value.get_double();
        // The eight bytes are copied as they are, so the double comes back bit for bit.
        char bytes[sizeof d];
        std::memcpy(bytes, &d, sizeof d);
        out.append(bytes, sizeof d);
        return;
      }
      case json::kind::string: {
        const std::string_view text = value.get_string();
        // An eventId that equals the key's event part costs one byte, since the key part is kept
        // before the record anyway. One that differs, as a loaded document may have, is written as
        // an ordinary string.
        if (top && code == kEventId && text == key_event_) {
          out.push_back(base::is_plain_json_text(text) ? kPlainKeyEvent : kKeyEvent);
        } else if (top && is_shared_text_member(code)) {
          out.push_back(kShared);
          put_varint(out, share(text));
        } else {
          out.push_back(base::is_plain_json_text(text) ? kPlainString : kString);
          put_varint(out, text.size());
          out.append(text);
        }
        return;
      }
      case json::kind::array: {
        // Built apart because its length goes before it and, being a varint, has no fixed width to
        // fill in later.
        std::string body;
        put_varint(body, value.get_array().size());
        for (const json::value& item : value.get_array()) encode(body, item, false, 0, false);
        out.push_back(kArray);
        put_varint(out, body.size());
        out += body;
        return;
      }
      case json::kind::object: {
        std::string body;
        put_varint(body, value.get_object().size());
        for (const auto& member : value.get_object()) {
          const std::uint8_t member_code = name_code(member.key());
          body.push_back(static_cast<char>(member_code));
          // Code 0 is followed by the length and bytes of the name; readers must take these before
          // the value.
          if (member_code == 0) {
            put_varint(body, member.key().size());
            body.append(member.key());
          }
          encode(body, member.value(), record, member_code, false);
        }
        out.push_back(kObject);
        put_varint(out, body.size());
        out += body;
        return;
      }
    }
  }

  // Reads one value and leaves `at` after it. `entry` must be the one whose bytes these are,
  // because a key-event value is taken from its key part and not from `at`.
  json::value decode(const char*& at, const Entry& entry, const json::storage_ptr& storage) const {
    switch (static_cast<Tag>(*at++)) {
      case kNull: return json::value(nullptr, storage);
      case kFalse: return json::value(false, storage);
      case kTrue: return json::value(true, storage);
      case kInt: {
        const std::uint64_t z = get_varint(at);
        // Undoes the zigzag: `~(z & 1) + 1` is 0 for an even z and all ones for an odd one. 5
        // gives 2 with all bits flipped, which is -3.
        return json::value(static_cast<std::int64_t>((z >> 1) ^ (~(z & 1) + 1)), storage);
      }
      case kUint: return json::value(get_varint(at), storage);
      case kDouble: {
        double d;
        std::memcpy(&d, at, sizeof d);
        at += sizeof d;
        return json::value(d, storage);
      }
      case kString: case kPlainString: {
        const std::size_t size = get_varint(at);
        json::value out(json::string_view(at, size), storage);
        at += size;
        return out;
      }
      case kShared: return json::value(json::string_view(texts[get_varint(at)]), storage);
      case kKeyEvent: case kPlainKeyEvent: return json::value(json::string_view(entry.event()), storage);
      case kArray: {
        (void)get_varint(at);
        const std::size_t count = get_varint(at);
        json::array out(storage);
        out.reserve(count);
        for (std::size_t i = 0; i < count; ++i) out.push_back(decode(at, entry, storage));
        return out;
      }
      case kObject: {
        (void)get_varint(at);
        const std::size_t count = get_varint(at);
        json::object out(storage);
        out.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
          const auto code = static_cast<std::uint8_t>(*at++);
          std::string_view name = kNames[code < std::size(kNames) ? code : 0];
          if (code == 0) {
            const std::size_t size = get_varint(at);
            name = std::string_view(at, size);
            at += size;
          }
          json::value item = decode(at, entry, storage);
          out.emplace(name, std::move(item));
        }
        return out;
      }
    }
    return json::value(storage);
  }

  // The same value built as the parser builds one: no member is copied or checked twice.
  void push(const char*& at, const Entry& entry, json::value_stack& stack) const {
    switch (static_cast<Tag>(*at++)) {
      case kNull: stack.push_null(); return;
      case kFalse: stack.push_bool(false); return;
      case kTrue: stack.push_bool(true); return;
      case kInt: {
        const std::uint64_t z = get_varint(at);
        stack.push_int64(static_cast<std::int64_t>((z >> 1) ^ (~(z & 1) + 1)));
        return;
      }
      case kUint: stack.push_uint64(get_varint(at)); return;
      case kDouble: {
        double d;
        std::memcpy(&d, at, sizeof d);
        at += sizeof d;
        stack.push_double(d);
        return;
      }
      case kString: case kPlainString: {
        const std::size_t size = get_varint(at);
        stack.push_string(json::string_view(at, size));
        at += size;
        return;
      }
      case kShared: stack.push_string(json::string_view(texts[get_varint(at)])); return;
      case kKeyEvent: case kPlainKeyEvent: stack.push_string(json::string_view(entry.event())); return;
      case kArray: {
        (void)get_varint(at);
        const std::size_t count = get_varint(at);
        for (std::size_t i = 0; i < count; ++i) push(at, entry, stack);
        stack.push_array(count);
        return;
      }
      case kObject: {
        (void)get_varint(at);
        const std::size_t count = get_varint(at);
        for (std::size_t i = 0; i < count; ++i) {
          const auto code = static_cast<std::uint8_t>(*at++);
          if (code == 0) {
            const std::size_t size = get_varint(at);
            stack.push_key(json::string_view(at, size));
            at += size;
          } else {
            stack.push_key(kNames[code < std::size(kNames) ? code : 0]);
          }
          push(at, entry, stack);
        }
        stack.push_object(count);
        return;
      }
    }
    stack.push_null();
  }

  // The value as base::write_compact writes it (members in key order), from its encoding.
  void write(std::string& out, const char*& at, const Entry& entry) const {
    switch (static_cast<Tag>(*at++)) {
      case kNull: out += "null"; return;
      case kFalse: out += "false"; return;
      case kTrue: out += "true"; return;
      case kInt: {
        const std::uint64_t z = get_varint(at);
        out += std::to_string(static_cast<std::int64_t>((z >> 1) ^ (~(z & 1) + 1)));
        return;
      }
      case kUint: out += std::to_string(get_varint(at)); return;
      case kDouble: {
        double d;
        std::memcpy(&d, at, sizeof d);
        at += sizeof d;
        // Goes through write_compact so that a double gets the same digits here as when the
        // document is written from JSON.
        out += base::write_compact(json::value(d));
        return;
      }
      case kString: {
        const std::size_t size = get_varint(at);
        base::append_json_string(out, std::string_view(at, size));
        at += size;
        return;
      }
      case kPlainString: {
        const std::size_t size = get_varint(at);
        append_quoted(out, std::string_view(at, size));
        at += size;
        return;
      }
      case kShared: {
        const std::uint64_t id = get_varint(at);
        // Whether a shared text needs escaping is looked up by id, as kShared is one tag for both
        // cases.
        if (plain_texts[id]) {
          append_quoted(out, texts[id]);
        } else {
          base::append_json_string(out, texts[id]);
        }
        return;
      }
      case kKeyEvent: base::append_json_string(out, entry.event()); return;
      case kPlainKeyEvent: append_quoted(out, entry.event()); return;
      case kArray: {
        (void)get_varint(at);
        const std::size_t count = get_varint(at);
        out += '[';
        for (std::size_t i = 0; i < count; ++i) {
          if (i) out += ',';
          write(out, at, entry);
        }
        out += ']';
        return;
      }
      case kObject: {
        // read_members() works on its own copy of the cursor and write_members() on each member's,
        // so `at` is moved past the object by its length.
        const std::size_t size = get_varint(at);
        const char* end = at + size;
        std::vector<WrittenMember> members;
        read_members(at, entry, members);
        write_members(out, members);
        at = end;
        return;
      }
    }
    out += "null";
  }

  // An object's member as write() writes it: its value read from `entry`'s
  // bytes, null when `at` is null.
  struct WrittenMember {
    // Points into kNames or into the entry's bytes, so the list must not outlive the entry or a
    // change to it.
    std::string_view name;
    const char* at;
    const Entry* entry;
    std::uint8_t code;  // 0 when the name is written out
  };

  // The members of the object whose count `at` points to.
  void read_members(const char* at, const Entry& entry, std::vector<WrittenMember>& members) const {
    const std::size_t count = get_varint(at);
    // Three more than are present, for the members that write_edited() may have to add.
    members.reserve(count + 3);
    for (std::size_t i = 0; i < count; ++i) {
      const auto code = static_cast<std::uint8_t>(*at++);
      std::string_view name = kNames[code < std::size(kNames) ? code : 0];
      if (code == 0) {
        const std::size_t length = get_varint(at);
        name = std::string_view(at, length);
        at += length;
      }
      // A code outside the table becomes 0, because write_members() uses the code as an array
      // index.
      members.push_back({name, at, &entry, code < std::size(kNames) ? code : std::uint8_t{0}});
      skip_value(at);
    }
  }

  // In key order, as write_compact writes an object.
  void write_members(std::string& out, std::vector<WrittenMember>& members) const {
    // The known names' codes in key order.
    static const std::array<std::uint8_t, std::size(kNames) - 1> in_key_order = [] {
      std::array<std::uint8_t, std::size(kNames) - 1> codes{};
      for (std::uint8_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<std::uint8_t>(i + 1);
      // Gives 7, 11, 3 first: "body", "encrypted", "eventId". Taken from the names, so it follows
      // a change to kNames by itself.
      std::sort(codes.begin(), codes.end(), [](std::uint8_t a, std::uint8_t b) { return kNames[a] < kNames[b]; });
      return codes;
    }();
    // Each known name as it opens its member: "name":
    static const std::array<std::string, std::size(kNames)> opening = [] {
      std::array<std::string, std::size(kNames)> texts;
      for (std::size_t i = 1; i < texts.size(); ++i) texts[i] = '"' + std::string(kNames[i]) + "\":";
      return texts;
    }();
    const WrittenMember* by_code[std::size(kNames)] = {};
    bool known = true;
    for (const WrittenMember& member : members) {
      // A name outside the table has no place in the fixed order, and a second member with the
      // same code would overwrite the first. Either sends the whole object to the sort below.
      if (member.code == 0 || by_code[member.code] != nullptr) {
        known = false;
        break;
      }
      by_code[member.code] = &member;
    }
    out += '{';
    bool first = true;
    const auto put = [&](const WrittenMember& member) {
      if (!first) out += ',';
      first = false;
      if (member.code != 0) {
        out.append(opening[member.code]);  // the known names need no escaping
      } else {
        base::append_json_string(out, member.name);
        out += ':';
      }
      // An edit without the member replaces the record's value with null.
      if (member.at == nullptr) {
        out += "null";
      } else {
        const char* from = member.at;
        // The members may come from two entries, the record and its edit. Each value is read
        // against its own, or a key-event text would be taken from the wrong key.
        write(out, from, *member.entry);
      }
    };
    if (known) {
      // Every name a known one (as in the records the program writes): no sort.
      for (std::uint8_t code : in_key_order) {
        if (by_code[code] != nullptr) put(*by_code[code]);
      }
    } else {
      std::sort(members.begin(), members.end(),
                [](const WrittenMember& a, const WrittenMember& b) { return a.name < b.name; });
      for (const WrittenMember& member : members) put(member);
    }
    out += '}';
  }

  // An object record with an edit applied as HistoryRecords::current_value
  // applies it: the edit's body and formatted body (null when it lacks one) and,
  // when `file_name`, its file name, each in place of the record's or added.
  void write_edited(std::string& out, const Entry& record, const Entry& edit, bool file_name) const {
    // Steps over the tag without looking at it: the record must be an object, which
    // write_current_value() checks first.
    const char* at = record.record() + 1;
    (void)get_varint(at);
    std::vector<WrittenMember> members;
    read_members(at, record, members);
    const auto take = [&](std::uint8_t code) {
      const WrittenMember taken{kNames[code], member_at(edit, code), &edit, code};
      // Replaced and not only appended, or the object would have the name twice.
      auto found = std::find_if(members.begin(), members.end(),
                                [&](const WrittenMember& member) { return member.name == taken.name; });
      if (found != members.end()) {
        *found = taken;
      } else {
        members.push_back(taken);
      }
    };
    take(HistoryRecords::kBody);
    take(HistoryRecords::kFormattedBody);
    if (file_name) take(HistoryRecords::kFileName);
    write_members(out, members);
  }

  // Where a top-level member's value starts; nullptr when the record is not an object or lacks it.
  const char* member_at(const Entry& entry, std::uint8_t code) const {
    // Walks the members in stored order, stepping over values without decoding them. The pointer
    // returned stands on the value's tag. `code` must not be 0: names written out are passed over
    // and not compared.
    const char* at = entry.record();
    if (static_cast<Tag>(*at++) != kObject) return nullptr;
    (void)get_varint(at);
    const std::size_t count = get_varint(at);
    for (std::size_t i = 0; i < count; ++i) {
      const auto found = static_cast<std::uint8_t>(*at++);
      if (found == 0) {
        const std::size_t size = get_varint(at);
        at += size;
      } else if (found == code) {
        return at;
      }
      skip_value(at);
    }
    return nullptr;
  }

  // Gives a view without copying, into the arena, the shared texts or the key part. It lasts until
  // the record is replaced, since put() may write the new bytes over the old. A value that is not
  // a string gives nullopt, as a missing one does.
  std::optional<std::string_view> text_at(const char* at, const Entry& entry) const {
    if (!at) return std::nullopt;
    switch (static_cast<Tag>(*at++)) {
      case kString: case kPlainString: {
        const std::size_t size = get_varint(at);
        return std::string_view(at, size);
      }
      case kShared: return std::string_view(texts[get_varint(at)]);
      case kKeyEvent: case kPlainKeyEvent: return entry.event();
      default: return std::nullopt;
    }
  }

  std::optional<json::value> member_value(const Entry& entry, std::uint8_t code) const {
    const char* at = member_at(entry, code);
    if (!at) return std::nullopt;
    return decode(at, entry, {});
  }

  std::optional<std::string_view> text(std::uint32_t slot, std::uint8_t code) const {
    const Entry& entry = entries[slot];
    return text_at(member_at(entry, code), entry);
  }

  // Has the form of a record key, room, NUL, event, but with the target's id, so it can be looked
  // up directly among the history records.
  std::string relation_key(std::uint32_t slot) const {
    std::string key(text(slot, kRoomId).value_or(""));
    key += '\0';
    key += text(slot, kTargetId).value_or("");
    return key;
  }

  // Needed beside relation_key(), which reads a missing id and a targetId of 5 both as empty text.
  // When the pair has no text form this gives nullopt, and the slot goes to the unusual sets,
  // whose members are compared one by one with pairs_equal().
  std::optional<std::string> pair_of(std::uint32_t slot) const {
    const Entry& entry = entries[slot];
    const auto room = member_value(entry, kRoomId);
    const auto target = member_value(entry, kTargetId);
    return relation_pair_text(room ? &*room : nullptr, target ? &*target : nullptr);
  }

  bool pairs_equal(std::uint32_t a, std::uint32_t b) const {
    for (std::uint8_t code : {std::uint8_t{kRoomId}, std::uint8_t{kTargetId}}) {
      const auto x = member_value(entries[a], code);
      const auto y = member_value(entries[b], code);
      if (!base::json_equal_missing_as_null(x ? &*x : nullptr, y ? &*y : nullptr)) return false;
    }
    return true;
  }

  // Adds or removes a stored relation in the redaction and edit indexes.
  void note_relation(std::uint32_t slot, bool add) {
    // The keys are worked out from the record's present bytes. A removal must therefore run before
    // those bytes are overwritten, and an addition after they are in place; otherwise the wrong
    // keys are counted.
    const auto kind = text(slot, kKind);
    if (!kind) return;
    auto count = [add](auto& counts, const std::string& key) {
      if (add) {
        ++counts[key];
      } else if (auto found = counts.find(key); found != counts.end() && --found->second == 0) {
        counts.erase(found);
      }
    };
    auto list = [add, slot](auto& lists, const std::string& key) {
      auto& slots = lists[key];
      if (add) {
        slots.push_back(slot);
      } else {
        // Empty lists are dropped, including one that the lookup above has just created, so that
        // finding a key means there is an edit.
        slots.erase(std::remove(slots.begin(), slots.end(), slot), slots.end());
        if (slots.empty()) lists.erase(key);
      }
    };
    if (*kind == "redaction") {
      count(redacted_keys, relation_key(slot));
      if (auto pair = pair_of(slot)) {
        count(redacted_pairs, *pair);
      } else if (add) {
        unusual_redactions.insert(slot);
      } else {
        unusual_redactions.erase(slot);
      }
    } else if (*kind == "edit") {
      list(edits_of, relation_key(slot));
      if (auto pair = pair_of(slot)) {
        list(edits_by_pair, *pair);
      } else if (add) {
        unusual_edits.insert(slot);
      } else {
        unusual_edits.erase(slot);
      }
    }
  }

  // Stores the record in `map` under its record key, or the key given; gives its
  // slot, and whether anything changed (a record stored again as it was does not).
  std::uint32_t put(Map map, const json::value& record, std::optional<std::string_view> given = std::nullopt,
                    bool* changed = nullptr) {
    std::string key;
    if (given) {
      key = *given;
    } else {
      // A value that is not an object gets the key made of the NUL alone, like an object with
      // neither id.
      const json::object* fields = record.if_object();
      key = fields ? text_or_empty(fields->if_contains("roomId")) : std::string_view();
      key += '\0';
      key += fields ? text_or_empty(fields->if_contains("eventId")) : std::string_view();
    }
    // Kept as the part before the first NUL (shared) and the rest.
    const std::size_t nul = key.find('\0');
    // Without a NUL, `nul` is npos and the whole key becomes the room part.
    const std::string_view room = std::string_view(key).substr(0, nul);
    const std::string_view event =
        nul == std::string::npos ? std::string_view() : std::string_view(key).substr(nul + 1);
    // Must be set before encode(), which compares the record's eventId with it.
    key_event_ = event;
    const std::uint32_t hash = hash_key(key);
    std::uint32_t slot = find(map, key);
    const bool replacing = slot != kNone;
    buffer.clear();
    // The buffer has the layout kept in the arena, key part first, so that it can be compared and
    // copied in one piece.
    buffer.append(event);
    encode(buffer, record, false, 0, true);
    if (changed) *changed = true;
    if (replacing) {
      Entry& old = entries[slot];
      const std::size_t old_size = old.event_size + old.size;
      // The key is the same, so equal bytes mean an equal record: a shared text always has the
      // same id. The comparison is of the encoding, so the same members in another order count as
      // a change.
      if (old_size == buffer.size() && std::memcmp(old.data, buffer.data(), old_size) == 0) {
        if (changed) *changed = false;
        return slot;
      }
      // While the old bytes are still there, as the old relation is found through them.
      if (map == Map::relations) note_relation(slot, false);
      // A record no longer than the one it replaces takes its place in the arena.
      if (buffer.size() <= old_size) {
        // The room left over is not remembered: a record of 120 bytes replaced by one of 100 stays
        // in place, but a following one of 110 is longer than 100 and gets new space.
        std::memcpy(old.data, buffer.data(), buffer.size());
      } else {
        old.data = arena.keep(buffer);
      }
    } else {
      slot = static_cast<std::uint32_t>(entries.size());
      entries.emplace_back();
      entries[slot].data = arena.keep(buffer);
    }
    Entry& entry = entries[slot];
    entry.size = static_cast<std::uint32_t>(buffer.size() - event.size());
    entry.event_size = static_cast<std::uint32_t>(event.size());
    entry.room = share(room);
    entry.hash = hash;
    entry.map = map;
    entry.stored = true;
    entry.nul = nul != std::string::npos;
    // A replaced record has the same key and hash, so its cell already names this slot.
    if (!replacing) {
      tables[static_cast<int>(map)].insert(hash, slot, [this](std::uint32_t s) { return entries[s].hash; });
    }
    if (map == Map::relations) note_relation(slot, true);
    return slot;
  }

  // Takes the record out of the lookups but leaves its bytes, so its members can still be read by
  // slot number. Calling it again for the same slot does nothing.
  void erase(std::uint32_t slot) {
    Entry& entry = entries[slot];
    if (!entry.stored) return;
    if (entry.map == Map::relations) note_relation(slot, false);
    tables[static_cast<int>(entry.map)].erase(entry.hash, slot);
    entry.stored = false;
  }
};

// Gives the empty text id 0, the default `room` of an Entry, so that a fresh entry refers to a
// text that exists.
HistoryRecords::HistoryRecords() : impl_(std::make_unique<Impl>()) { impl_->share(""); }
HistoryRecords::~HistoryRecords() = default;

// Files each record under the document's own key and applies no redaction. That is left to the
// next merge(), so until then a redacted message may be stored; current() allows for this.
void HistoryRecords::load(Map map, const json::object& entries) {
  Impl& s = *impl_;
  s.entries.reserve(s.entries.size() + entries.size());
  for (const auto& entry : entries) (void)s.put(map, entry.value(), std::string_view(entry.key()));
  if (map == Map::relations && !entries.empty()) s.unapplied = true;
}

// Stores first and applies redactions after, so the order of records within a list does not decide
// what survives. Returns the history slots whose record or edits may have changed, sorted and
// without repeats. Erased ones are among them, so that an index can drop them.
std::vector<std::uint32_t> HistoryRecords::merge(const json::array& records) {
  Impl& s = *impl_;
  std::vector<std::uint32_t> touched;
  std::vector<std::string> touched_keys;
  std::vector<std::uint32_t> new_history;
  std::vector<std::uint32_t> new_edits;
  std::vector<std::uint32_t> new_redactions;
  // Notes the message an edit is about before the edit goes: the message falls back to other text
  // and must be reported as touched.
  auto note_edit_target = [&](std::uint32_t slot) {
    if (s.entries[slot].stored && s.text(slot, kKind) == std::optional<std::string_view>("edit")) {
      touched_keys.push_back(s.relation_key(slot));
    }
  };
  if (s.unapplied) {
    // Every stored redaction, as though it had just come: what they name goes.
    s.tables[static_cast<int>(Map::relations)].each([&](std::uint32_t slot) {
      if (s.text(slot, kKind) == std::optional<std::string_view>("redaction")) new_redactions.push_back(slot);
    });
    // The table yields slots in hash order; sorting makes it the order in which they were stored.
    std::sort(new_redactions.begin(), new_redactions.end());
    s.unapplied = false;
  }
  for (const json::value& record : records) {
    const bool relation = record_kind_is(record, "redaction") || record_kind_is(record, "edit");
    const Map map = relation ? Map::relations : Map::history;
    // The message an edit stored before under this key was about.
    std::optional<std::string> old_target;
    if (relation) {
      // Looked up before put() replaces the bytes. If an edit about message A is stored again
      // under its key as an edit about B, both must be touched: A loses the edit and B gains it.
      const std::uint32_t old = s.find(Map::relations, record_key(record));
      if (old != kNone && s.text(old, kKind) == std::optional<std::string_view>("edit")) {
        old_target = s.relation_key(old);
      }
    }
    bool changed = true;
    const std::uint32_t slot = s.put(map, record, std::nullopt, &changed);
    // A record stored again unchanged was filed and checked when it came first.
    if (!changed) continue;
    if (old_target) touched_keys.push_back(std::move(*old_target));
    if (!relation) {
      touched.push_back(slot);
      new_history.push_back(slot);
    } else if (record_kind_is(record, "edit")) {
      touched_keys.push_back(s.relation_key(slot));
      new_edits.push_back(slot);
    } else {
      touched_keys.push_back(s.relation_key(slot));
      new_redactions.push_back(slot);
    }
  }

  // Every stored redaction applies: those of this list to what is stored, all
  // of them to what this list brought.
  auto drop_edit = [&](std::uint32_t slot) {
    if (!s.entries[slot].stored) return;
    note_edit_target(slot);
    s.erase(slot);
  };
  for (std::uint32_t red : new_redactions) {
    // A later record of the same list with the same key may have replaced the redaction by an
    // edit, so its kind is read again.
    if (!s.entries[red].stored || s.text(red, kKind) != std::optional<std::string_view>("redaction")) continue;
    const std::string target = s.relation_key(red);
    if (const std::uint32_t message = s.find(Map::history, target); message != kNone) {
      // Added here by slot, because once erased the message can no longer be found by key.
      touched.push_back(message);
      s.erase(message);
    }
    // A redaction may name an edit and not a message. The edit's own ids must match too, since a
    // loaded document may have filed it under another key.
    if (const std::uint32_t edit = s.find(Map::relations, target);
        edit != kNone && s.text(edit, kKind) == std::optional<std::string_view>("edit") &&
        s.record_key_of(edit) == target) {
      drop_edit(edit);
    }
    if (auto pair = s.pair_of(red)) {
      if (auto found = s.edits_by_pair.find(*pair); found != s.edits_by_pair.end()) {
        // A copy, because each drop_edit() takes the slot out of this very list and removes the
        // list when it is empty.
        const std::vector<std::uint32_t> edits = found->second;
        for (std::uint32_t edit : edits) drop_edit(edit);
      }
    } else {
      // Copied for the same reason: dropping an edit removes it from the set being walked.
      const std::vector<std::uint32_t> edits(s.unusual_edits.begin(), s.unusual_edits.end());
      for (std::uint32_t edit : edits) {
        if (s.pairs_equal(edit, red)) drop_edit(edit);
      }
    }
  }
  // The other direction: what this list brought is checked against redactions of earlier merges as
  // well. If a redaction came first and its message only now, the message was stored above and is
  // erased here.
  if (!s.redacted_keys.empty()) {
    for (std::uint32_t slot : new_history) {
      if (s.entries[slot].stored && s.redacted_keys.count(s.key_of(s.entries[slot]))) s.erase(slot);
    }
    for (std::uint32_t edit : new_edits) {
      if (!s.entries[edit].stored || s.text(edit, kKind) != std::optional<std::string_view>("edit")) continue;
      bool redacted = s.redacted_keys.count(s.record_key_of(edit)) > 0;
      if (!redacted) {
        if (auto pair = s.pair_of(edit)) {
          redacted = s.redacted_pairs.count(*pair) > 0;
        } else {
          redacted = std::any_of(s.unusual_redactions.begin(), s.unusual_redactions.end(),
                                 [&](std::uint32_t red) { return s.pairs_equal(edit, red); });
        }
      }
      if (redacted) drop_edit(edit);
    }
  }
  // Looked up only now, after all erasures. Targets whose message is not stored are left out.
  for (const std::string& key : touched_keys) {
    if (const std::uint32_t slot = s.find(Map::history, key); slot != kNone) touched.push_back(slot);
  }
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  return touched;
}

std::uint32_t HistoryRecords::find(Map map, std::string_view key) const { return impl_->find(map, key); }
bool HistoryRecords::stored(std::uint32_t slot) const {
  return slot < impl_->entries.size() && impl_->entries[slot].stored;
}
std::uint32_t HistoryRecords::slot_count() const { return static_cast<std::uint32_t>(impl_->entries.size()); }
std::size_t HistoryRecords::size(Map map) const { return impl_->tables[static_cast<int>(map)].size(); }

// Slot order is the order of first storing; key order is the one the written document needs.
std::vector<std::uint32_t> HistoryRecords::slots(Map map, bool key_order) const {
  std::vector<std::uint32_t> out;
  out.reserve(size(map));
  impl_->tables[static_cast<int>(map)].each([&](std::uint32_t slot) { out.push_back(slot); });
  if (key_order) {
    std::sort(out.begin(), out.end(), [this](std::uint32_t a, std::uint32_t b) { return key_before(a, b); });
  } else {
    std::sort(out.begin(), out.end());
  }
  return out;
}

std::string HistoryRecords::key(std::uint32_t slot) const { return impl_->key_of(impl_->entries[slot]); }

bool HistoryRecords::key_before(std::uint32_t a, std::uint32_t b) const {
  const Impl::Entry& x = impl_->entries[a];
  const Impl::Entry& y = impl_->entries[b];
  if (!x.nul || !y.nul) return impl_->key_of(x) < impl_->key_of(y);
  // Equal ids mean equal room parts, as share() keeps each text once, so the rooms' texts need no
  // comparing.
  if (x.room == y.room) return x.event() < y.event();
  // Room parts hold no NUL: the shorter of two where one begins the other has
  // its NUL where the other has a higher byte.
  const std::string_view rx = impl_->room_of(x);
  const std::string_view ry = impl_->room_of(y);
  // Compares bytes as unsigned, as std::string does, so the order matches that of whole keys. "a"
  // and "ab" are equal over one byte, and the shorter goes first.
  const int compared = std::memcmp(rx.data(), ry.data(), std::min(rx.size(), ry.size()));
  if (compared != 0) return compared < 0;
  return rx.size() < ry.size();
}

json::value HistoryRecords::value(std::uint32_t slot, const json::storage_ptr& storage) const {
  const Impl::Entry& entry = impl_->entries[slot];
  const char* at = entry.record();
  // One stack per thread, kept so that its memory is reused from record to record. reset() must
  // come before the first push, as it sets the storage that the result is built in.
  thread_local json::value_stack stack;
  stack.reset(storage);
  impl_->push(at, entry, stack);
  return stack.release();
}

std::optional<std::string_view> HistoryRecords::text(std::uint32_t slot, Member member) const {
  return impl_->text(slot, member);
}

// Only a number encoded as kInt counts. One held as an unsigned number or a double gives nullopt,
// even if its value would fit.
std::optional<std::int64_t> HistoryRecords::int64(std::uint32_t slot, Member member) const {
  const char* at = impl_->member_at(impl_->entries[slot], member);
  if (!at || static_cast<Tag>(*at) != kInt) return std::nullopt;
  ++at;
  const std::uint64_t z = get_varint(at);
  return static_cast<std::int64_t>((z >> 1) ^ (~(z & 1) + 1));
}

bool HistoryRecords::present_not_null(std::uint32_t slot, Member member) const {
  const char* at = impl_->member_at(impl_->entries[slot], member);
  return at && static_cast<Tag>(*at) != kNull;
}

// True only for a JSON true. A name in kNames is read from the encoding; another one costs
// decoding the whole record.
bool HistoryRecords::flag(std::uint32_t slot, std::string_view name) const {
  const std::uint8_t code = name_code(name);
  if (code != 0) {
    const char* at = impl_->member_at(impl_->entries[slot], code);
    return at && static_cast<Tag>(*at) == kTrue;
  }
  const json::value record = value(slot);
  const json::value* member = record.is_object() ? record.get_object().if_contains(name) : nullptr;
  return member && member->is_bool() && member->get_bool();
}

// Looks up without adding. kNone means that no record has used the text as a shared member or as a
// room part, so a caller can compare ids instead of texts.
std::uint32_t HistoryRecords::shared_id(std::string_view text) const {
  auto found = impl_->text_ids.find(text);
  return found == impl_->text_ids.end() ? kNone : found->second;
}

std::uint32_t HistoryRecords::shared_member(std::uint32_t slot, Member member) const {
  const char* at = impl_->member_at(impl_->entries[slot], member);
  if (!at || static_cast<Tag>(*at) != kShared) return kNone;
  ++at;
  return static_cast<std::uint32_t>(get_varint(at));
}

// Gives the record and the edit that now applies to it, or nullopt when the slot is erased, is not
// a message or is redacted. Without a usable edit, `edit` stays kNone.
std::optional<HistoryRecords::Current> HistoryRecords::current(std::uint32_t slot) const {
  const Impl& s = *impl_;
  if (!stored(slot) || s.entries[slot].map != Map::history) return std::nullopt;
  if (s.text(slot, kKind) != std::optional<std::string_view>("message")) return std::nullopt;
  const std::string key = s.key_of(s.entries[slot]);
  // merge() erases redacted messages, but redactions from a loaded document are not applied until
  // the next merge, so they are checked here as well.
  if (!s.redacted_keys.empty() && s.redacted_keys.count(key)) return std::nullopt;
  Current out{slot, kNone};
  auto group = s.edits_of.find(key);
  if (group == s.edits_of.end()) return out;
  // The edits in relations key order, as the walk groups them, then its rules.
  std::vector<std::uint32_t> edits;
  for (std::uint32_t edit : group->second) {
    // An edit can itself be redacted; the message then shows its next choice or its own text.
    if (s.entries[edit].stored && !s.redacted_keys.count(s.record_key_of(edit))) edits.push_back(edit);
  }
  if (edits.empty()) return out;
  std::sort(edits.begin(), edits.end(), [this](std::uint32_t a, std::uint32_t b) { return key_before(a, b); });
  const json::value record = value(slot);
  std::vector<json::value> values;
  // Required, not just faster: `pointers` refers into `values`, and a reallocation would move the
  // objects away from under it.
  values.reserve(edits.size());
  std::vector<const json::object*> pointers;
  for (std::uint32_t edit : edits) {
    values.push_back(value(edit));
    if (!values.back().is_object()) return out;  // an edit is filed by its kind: always an object
    pointers.push_back(&values.back().get_object());
  }
  const std::optional<MessageView> view = resolve_message(record, pointers);
  if (view && view->edit) {
    // The view names the chosen edit by address, which is matched to its position to get the slot
    // back.
    for (std::size_t i = 0; i < pointers.size(); ++i) {
      if (pointers[i] == view->edit) out.edit = edits[i];
    }
  }
  return out;
}

json::object HistoryRecords::current_value(const Current& current, const json::storage_ptr& storage) const {
  json::value record = value(current.record, storage);
  json::object out = record.is_object() ? std::move(record.get_object()) : json::object(storage);
  if (current.edit != kNone) {
    const Impl::Entry& edit = impl_->entries[current.edit];
    auto member = [&](std::uint8_t code) {
      const char* at = impl_->member_at(edit, code);
      return at ? impl_->decode(at, edit, storage) : json::value(nullptr, storage);
    };
    // Both bodies are taken from the edit even when it lacks them, and are then null: an edit
    // without a formatted body must not leave the old one showing. The file name is different, and
    // is replaced only when the edit has one. write_edited() follows the same rules.
    out["body"] = member(kBody);
    out["formattedBody"] = member(kFormattedBody);
    if (present_not_null(current.edit, kFileName)) out["fileName"] = member(kFileName);
  }
  return out;
}

void HistoryRecords::write_value(std::string& out, std::uint32_t slot) const {
  const Impl::Entry& entry = impl_->entries[slot];
  const char* at = entry.record();
  impl_->write(out, at, entry);
}

void HistoryRecords::write_current_value(std::string& out, const Current& current) const {
  const Impl::Entry& record = impl_->entries[current.record];
  if (current.edit == kNone) {
    write_value(out, current.record);
  } else if (static_cast<Tag>(*record.record()) == kObject) {  // a message record always is
    impl_->write_edited(out, record, impl_->entries[current.edit], present_not_null(current.edit, kFileName));
  } else {
    out += base::write_compact(current_value(current));
  }
}

// An edit without a body gives empty text and not the record's body, in line with the null in
// current_value().
std::string_view HistoryRecords::current_body(const Current& current) const {
  return text(current.edit != kNone ? current.edit : current.record, kBody).value_or("");
}

std::string_view HistoryRecords::current_file_name(const Current& current) const {
  const std::uint32_t from =
      current.edit != kNone && present_not_null(current.edit, kFileName) ? current.edit : current.record;
  return text(from, kFileName).value_or("");
}

// Counts the arena, the entries and the two key tables. The shared texts and the relation lookups
// are left out, so it is a lower figure than the memory in use.
std::size_t HistoryRecords::bytes_held() const {
  const Impl& s = *impl_;
  return s.arena.reserved() + s.entries.capacity() * sizeof(Impl::Entry) + s.tables[0].bytes() + s.tables[1].bytes();
}

// ---------------------------------------------------------------------------

struct HistoryStore::State {
  // False when the document is some other kind of JSON value; `whole` then holds it, and settle()
  // leaves it there.
  bool object = true;
  // The top-level members other than the two maps. A "history" or "relations" that is not an
  // object stays here as it came.
  json::object members;
  // Kept apart from the record count, so that a document without the map is written back without
  // it, and one with an empty map keeps it.
  bool has_history = false;
  bool has_relations = false;
  std::unique_ptr<HistoryRecords> records = std::make_unique<HistoryRecords>();
  // Built over `*records`, so it is dropped wherever `records` is replaced.
  std::unique_ptr<HistoryIndex> index;
  // The document as JSON while it is handed out whole; a copy for const readers.
  std::optional<json::value> whole;
  // Holds what at() returned a reference into; the next at() or settle() ends that reference.
  json::value view;

  // Replaces everything held. `document` must not be part of this State, because `whole`, `view`
  // and `members` are cleared before it is read.
  void take(const json::value& document) {
    records = std::make_unique<HistoryRecords>();
    index.reset();
    whole.reset();
    view = json::value();
    members = json::object();
    has_history = has_relations = false;
    object = document.is_object();
    if (!object) {
      whole = document;  // kept as it is until a merge makes it an object
      return;
    }
    for (const auto& member : document.get_object()) {
      if (member.key() == "history" && member.value().is_object()) {
        has_history = true;
        records->load(Map::history, member.value().get_object());
      } else if (member.key() == "relations" && member.value().is_object()) {
        has_relations = true;
        records->load(Map::relations, member.value().get_object());
      } else {
        members.emplace(member.key(), member.value());
      }
    }
  }

  // Makes the full JSON document, which costs decoding each record. While `whole` is set it is
  // simply copied, since the records are then empty.
  json::value build() const {
    if (whole) return *whole;
    json::object out = members;
    auto map = [&](Map which) {
      json::object entries;
      entries.reserve(records->size(which));
      for (std::uint32_t slot : records->slots(which, true)) {
        entries.emplace(records->key(slot), records->value(slot));
      }
      return entries;
    };
    if (has_history) out["history"] = map(Map::history);
    if (has_relations) out["relations"] = map(Map::relations);
    return out;
  }
};

HistoryStore::HistoryStore() : HistoryStore(json::value(json::object{{"version", 1},
                                                                      {"history", json::object()},
                                                                      {"relations", json::object()},
                                                                      {"cursors", json::object()},
                                                                      {"completeRooms", json::array()}})) {}
HistoryStore::HistoryStore(const json::value& document) : state_(std::make_unique<State>()) { state_->take(document); }
// Copies by way of JSON: the new store has its own slot numbers without the erased ones, and no
// index until one is asked for.
HistoryStore::HistoryStore(const HistoryStore& other) : HistoryStore(other.to_json()) {}
// A store moved from has no State left; it may be destroyed or move-assigned, but not read.
HistoryStore::HistoryStore(HistoryStore&&) noexcept = default;
HistoryStore& HistoryStore::operator=(HistoryStore&&) noexcept = default;
HistoryStore::~HistoryStore() = default;

HistoryStore& HistoryStore::operator=(const HistoryStore& other) {
  if (this != &other) state_->take(other.to_json());
  return *this;
}

HistoryStore& HistoryStore::operator=(const json::value& document) {
  state_->take(document);
  return *this;
}

// Brings the store back to records after as_object(), and must run before `records`, `members` or
// the flags are used. It changes State although it is const, so const calls from two threads need
// a common lock.
void HistoryStore::settle() const {
  if (state_->whole && state_->object) {
    // Moved out first: take() clears `whole` before it reads its argument.
    const json::value document = std::move(*state_->whole);
    state_->take(document);
  }
  state_->view = json::value();
}

void HistoryStore::merge(const json::array& records) {
  settle();
  State& s = *state_;
  // A document that is no object is replaced by an empty one, as there is nowhere in it to put
  // records.
  if (!s.object) s.take(json::object());
  // Values of another kind under these two names give way to the maps, which are written from now
  // on even if empty.
  s.members.erase("history");
  s.members.erase("relations");
  s.has_history = s.has_relations = true;
  const std::vector<std::uint32_t> touched = s.records->merge(records);
  // Only the touched slots are brought up to date. An index not yet built needs nothing, since it
  // will start from all records.
  if (s.index) s.index->refresh(touched);
}

json::value HistoryStore::to_json() const { return state_->build(); }

// Writes the document straight from the encoding, without building the JSON tree that to_json()
// makes. Names, keys and members are put in order at each level, so the text does not depend on
// the order in which records arrived.
std::string HistoryStore::write_text() const {
  if (state_->whole) return base::write_compact(*state_->whole);
  const State& s = *state_;
  // Top-level members in key order, as write_compact writes them.
  std::vector<std::string_view> names;
  for (const auto& member : s.members) names.push_back(member.key());
  if (s.has_history) names.push_back("history");
  if (s.has_relations) names.push_back("relations");
  std::sort(names.begin(), names.end());
  std::string out = "{";
  out.reserve(s.records->bytes_held() * 2);  // the text is somewhat longer than the encoding
  for (std::string_view name : names) {
    // Longer than the opening brace means that a member has been written before.
    if (out.size() > 1) out += ',';
    base::append_json_string(out, name);
    out += ':';
    // The flag decides, not the name alone: a "history" that is not an object is written from
    // `members`.
    if ((name == "history" && s.has_history) || (name == "relations" && s.has_relations)) {
      const Map which = name == "history" ? Map::history : Map::relations;
      out += '{';
      bool first = true;
      for (std::uint32_t slot : s.records->slots(which, true)) {
        if (!first) out += ',';
        first = false;
        // Keys go through the escaping writer because they normally hold a NUL, which cannot stand
        // as it is in JSON text.
        base::append_json_string(out, s.records->key(slot));
        out += ':';
        s.records->write_value(out, slot);
      }
      out += '}';
    } else {
      out += base::write_compact(*s.members.if_contains(name));
    }
  }
  out += '}';
  return out;
}

// Hands out the whole document for changing and empties the records, so that there is one truth.
// Slots and references from records() or search_index() end here, and the reference returned lasts
// until a call that settles the store. Throws when the document is not an object.
json::object& HistoryStore::as_object() {
  State& s = *state_;
  if (!s.whole) {
    s.whole = s.build();
    s.records = std::make_unique<HistoryRecords>();
    s.index.reset();
    s.members = json::object();
  }
  return s.whole->as_object();
}

// Unless the document is already out as JSON, each call builds all of it to read one member, and
// an earlier reference ends. members() is the cheap way to anything but the two maps. A missing
// key throws.
const json::value& HistoryStore::at(std::string_view key) const {
  if (state_->whole) return state_->whole->at(key);
  state_->view = state_->build();
  return state_->view.at(key);
}

bool HistoryStore::is_object() const { return state_->object; }

// What load_history_page() writes cursors and complete rooms to. Changing these leaves the records
// and the index as they are.
json::object& HistoryStore::members() {
  settle();
  return state_->members;
}

const json::object& HistoryStore::members() const {
  settle();
  return state_->members;
}

bool HistoryStore::has_map(HistoryRecords::Map map) const {
  settle();
  return map == Map::history ? state_->has_history : state_->has_relations;
}

const HistoryRecords& HistoryStore::records() const {
  settle();
  return *state_->records;
}

// Building goes over the stored records once; after that merge() keeps the index current, until an
// assignment or as_object() drops it.
const HistoryIndex& HistoryStore::search_index() {
  settle();
  if (!state_->index) state_->index = std::make_unique<HistoryIndex>(*state_->records);
  return *state_->index;
}

}  // namespace tovan::core
