/*
 * Finds which messages a text query could match, through posting lists keyed by three-byte runs. A
 * build takes the current messages from the records, sorts them and numbers them in search order
 * before it fills the lists. Later changes come through refresh, which retires a message's old
 * slot and gives it a new one at the end, so the lists need only appending. Retired slots stay in
 * the lists until the next build, and the live flag tells them apart. slot_of_ leads from a
 * record's store slot to its message slot.
 */
#include "core/history_index.h"

#include <boost/json.hpp>

#include <algorithm>

#include "core/catalog.h"
#include "core/history.h"
#include "core/history_store.h"

namespace tovan::core {
namespace {

namespace json = boost::json;

// The casts through unsigned char keep bytes from 0x80 up from being sign-extended over the higher
// bytes. The text abc gives 0x616263.
std::uint32_t trigram(const char* at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(at[0])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(at[1])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(at[2]));
}

void add_trigrams(std::string_view text, std::vector<std::uint32_t>& out) {
  if (text.size() < 3) return;
  const std::string lowered_text = lowered(text);
  for (std::size_t i = 0; i + 3 <= lowered_text.size(); ++i) out.push_back(trigram(lowered_text.data() + i));
}

// Rebuilt from the records once this many replaced entries are left in the postings.
constexpr std::size_t kRebuildAfterDead = 4096;
constexpr std::size_t kRebuildAfterOutOfOrder = 16384;

}  // namespace

// Slots must arrive in rising order without repeats: the gap is an unsigned difference and would
// wrap for a lower slot. Each block starts with a whole slot in block_first_, so a reader can
// decode it without the blocks before. Adding 5, 7 and 307 stores 5 as the block's first slot,
// then gap 2 as byte 02 and gap 300 as bytes ac 02.
void HistoryIndex::Postings::add(std::uint32_t slot) {
  if (count_ % kBlock == 0) {
    block_first_.push_back(slot);
    block_offset_.push_back(static_cast<std::uint32_t>(bytes_.size()));
  } else {
    std::uint32_t gap = slot - last_;
    while (gap >= 0x80) {
      bytes_.push_back(static_cast<std::uint8_t>((gap & 0x7f) | 0x80));
      gap >>= 7;
    }
    bytes_.push_back(static_cast<std::uint8_t>(gap));
  }
  last_ = slot;
  ++count_;
}

void HistoryIndex::Postings::shrink() {
  bytes_.shrink_to_fit();
  block_first_.shrink_to_fit();
  block_offset_.shrink_to_fit();
}

std::size_t HistoryIndex::Postings::bytes() const {
  return bytes_.capacity() + (block_first_.capacity() + block_offset_.capacity()) * sizeof(std::uint32_t);
}

HistoryIndex::HistoryIndex() : own_(std::make_unique<HistoryRecords>()), records_(own_.get()) {}
HistoryIndex::HistoryIndex(HistoryIndex&&) noexcept = default;
HistoryIndex& HistoryIndex::operator=(HistoryIndex&&) noexcept = default;
HistoryIndex::~HistoryIndex() = default;

HistoryIndex::HistoryIndex(const json::object& document) : HistoryIndex() {
  if (const json::value* history = document.if_contains("history"); history && history->is_object()) {
    own_->load(HistoryRecords::Map::history, history->get_object());
  }
  if (const json::value* relations = document.if_contains("relations"); relations && relations->is_object()) {
    own_->load(HistoryRecords::Map::relations, relations->get_object());
  }
  build();
}

// own_ stays null here, and merged takes that as the sign to do nothing; changes to the store
// reach this index through refresh.
HistoryIndex::HistoryIndex(const HistoryRecords& records) : records_(&records) { build(); }

void HistoryIndex::build() {
  messages_.clear();
  order_.clear();
  postings_.clear();
  out_of_order_.clear();
  last_in_order_ = kNoId;
  dead_ = 0;
  slot_of_.assign(records_->slot_count(), kNoId);
  const std::vector<std::uint32_t> slots = records_->slots(HistoryRecords::Map::history, false);
  messages_.reserve(slots.size());
  // While this is set, add_message only appends to order_: one sort afterwards replaces an
  // insertion per message, and the postings wait for the final slot numbers.
  building_ = true;
  for (std::uint32_t slot : slots) add_message(slot);
  building_ = false;
  std::sort(order_.begin(), order_.end(), [this](std::uint32_t a, std::uint32_t b) { return before(a, b); });
  // Slots renumbered in search order, so that a walk over a posting list from
  // its end meets the newest messages first (later messages take later slots).
  std::vector<Message> ordered;
  ordered.reserve(order_.size());
  std::vector<std::uint32_t> renumbered(messages_.size(), kNoId);
  for (std::uint32_t slot : order_) {
    renumbered[slot] = static_cast<std::uint32_t>(ordered.size());
    ordered.push_back(messages_[slot]);
  }
  messages_ = std::move(ordered);
  for (std::uint32_t i = 0; i < order_.size(); ++i) {
    order_[i] = i;
    slot_of_[messages_[i].record] = i;
  }
  // The postings again, from the renumbered slots in ascending order.
  postings_.clear();
  std::vector<std::uint32_t> grams;
  for (std::uint32_t i = 0; i < messages_.size(); ++i) {
    grams.clear();
    add_trigrams(body(messages_[i]), grams);
    add_trigrams(file_name(messages_[i]), grams);
    std::sort(grams.begin(), grams.end());
    // A slot may enter a list only once, even when a run occurs several times or in both body and
    // file name.
    grams.erase(std::unique(grams.begin(), grams.end()), grams.end());
    for (std::uint32_t gram : grams) postings_[gram].add(i);
  }
  for (auto& [gram, list] : postings_) list.shrink();
  if (!messages_.empty()) last_in_order_ = static_cast<std::uint32_t>(messages_.size() - 1);
}

std::uint32_t HistoryIndex::id_of(std::string_view text) const {
  const std::uint32_t id = records_->shared_id(text);
  return id == HistoryRecords::kNone ? kNoId : id;
}

std::string_view HistoryIndex::body(const Message& message) const {
  return records_->current_body({message.record, message.edit == kNoId ? HistoryRecords::kNone : message.edit});
}

std::string_view HistoryIndex::file_name(const Message& message) const {
  return records_->current_file_name(
      {message.record, message.edit == kNoId ? HistoryRecords::kNone : message.edit});
}

json::object HistoryIndex::value(const Message& message, const json::storage_ptr& storage) const {
  return records_->current_value({message.record, message.edit == kNoId ? HistoryRecords::kNone : message.edit},
                                 storage);
}

void HistoryIndex::write_value(std::string& out, const Message& message) const {
  records_->write_current_value(out,
                                {message.record, message.edit == kNoId ? HistoryRecords::kNone : message.edit});
}

bool HistoryIndex::key_before(const Message& a, const Message& b) const {
  return records_->key_before(a.record, b.record);
}

bool HistoryIndex::before(std::uint32_t a, std::uint32_t b) const {
  const Message& x = messages_[a];
  const Message& y = messages_[b];
  if (x.time != y.time) return x.time < y.time;
  // The arguments are swapped for descending keys: at equal times key b counts as older than key
  // a.
  return records_->key_before(y.record, x.record);
}

// Gives the record a fresh slot without looking for an earlier one, so refresh drops that first. A
// record with no current message adds nothing and so leaves the index.
void HistoryIndex::add_message(std::uint32_t record) {
  const std::optional<HistoryRecords::Current> current = records_->current(record);
  if (!current) return;
  Message message;
  message.record = record;
  message.edit = current->edit == HistoryRecords::kNone ? kNoId : current->edit;
  const std::uint32_t room = records_->shared_member(record, HistoryRecords::kRoomId);
  const std::uint32_t sender = records_->shared_member(record, HistoryRecords::kSenderId);
  message.room = room == HistoryRecords::kNone ? kNoId : room;
  message.sender = sender == HistoryRecords::kNone ? kNoId : sender;
  const std::optional<std::int64_t> time = records_->int64(record, HistoryRecords::kTimestamp);
  message.time = time.value_or(0);
  message.has_time = time.has_value();
  message.live = true;

  const auto slot = static_cast<std::uint32_t>(messages_.size());
  messages_.push_back(message);
  if (slot_of_.size() <= record) slot_of_.resize(records_->slot_count(), kNoId);
  slot_of_[record] = slot;
  if (building_) {
    order_.push_back(slot);
    return;
  }
  std::vector<std::uint32_t> grams;
  add_trigrams(body(message), grams);
  add_trigrams(file_name(message), grams);
  std::sort(grams.begin(), grams.end());
  grams.erase(std::unique(grams.begin(), grams.end()), grams.end());
  for (std::uint32_t gram : grams) postings_[gram].add(slot);
  // Slots must keep rising with age order among the unmarked messages. After times 10 and 20 in
  // slots 0 and 1, a 15 in slot 2 is marked out of order; a 30 in slot 3 is then compared with
  // slot 1 and counts as in order.
  if (last_in_order_ == kNoId || before(last_in_order_, slot)) {
    last_in_order_ = slot;
  } else {
    messages_[slot].out_of_order = true;
    out_of_order_.push_back(slot);
  }
  auto at = std::upper_bound(order_.begin(), order_.end(), slot,
                             [this](std::uint32_t a, std::uint32_t b) { return before(a, b); });
  order_.insert(at, slot);
}

void HistoryIndex::drop_message(std::uint32_t record) {
  if (record >= slot_of_.size() || slot_of_[record] == kNoId) return;
  const std::uint32_t slot = slot_of_[record];
  slot_of_[record] = kNoId;
  // The old entry still has the time it was inserted with, so the binary search lands on its place
  // even when the record has changed since.
  auto [first, last] = std::equal_range(order_.begin(), order_.end(), slot,
                                        [this](std::uint32_t a, std::uint32_t b) { return before(a, b); });
  if (auto at = std::find(first, last, slot); at != last) order_.erase(at);
  messages_[slot].live = false;
  ++dead_;
}

void HistoryIndex::refresh(const std::vector<std::uint32_t>& slots) {
  for (std::uint32_t record : slots) {
    // The drop comes first because add_message overwrites slot_of_, which is how the old slot is
    // found.
    drop_message(record);
    add_message(record);
  }
  // Renumbered when replaced entries fill half the postings, or when the
  // messages out of search order (which every text search reads) grow many.
  if ((dead_ > kRebuildAfterDead && dead_ > messages_.size() / 2) || out_of_order_.size() > kRebuildAfterOutOfOrder) {
    build();
  }
}

void HistoryIndex::merged(const json::object&, const json::array& records) {
  if (!own_) return;
  refresh(own_->merge(records));
}

// Expects a query that is already lowered. The smallest list can hold messages without the whole
// query, so its slots are candidates and not matches. A run that no message has gives the empty
// list, not null, which would mean every message. The pointer lasts until the next build clears
// the map.
const HistoryIndex::Postings* HistoryIndex::candidates(std::string_view lowered_query) const {
  static const Postings kNone;
  if (lowered_query.size() < 3) return nullptr;
  const Postings* smallest = nullptr;
  for (std::size_t i = 0; i + 3 <= lowered_query.size(); ++i) {
    auto found = postings_.find(trigram(lowered_query.data() + i));
    if (found == postings_.end()) return &kNone;
    if (!smallest || found->second.size() < smallest->size()) smallest = &found->second;
  }
  return smallest;
}

std::uint32_t HistoryIndex::first_in_order_slot_from(std::int64_t time) const {
  // In-order slots rise with their position in order_: the first of them at or
  // after the first message of that time.
  auto at = std::partition_point(order_.begin(), order_.end(),
                                 [&](std::uint32_t slot) { return messages_[slot].time < time; });
  while (at != order_.end() && messages_[*at].out_of_order) ++at;
  // With times 10, 15 and 20 in slots 0, 2 and 1, and slot 2 out of order, asking from 12 skips
  // slot 2 and gives 1.
  return at == order_.end() ? static_cast<std::uint32_t>(messages_.size()) : *at;
}

std::size_t HistoryIndex::bytes_held() const {
  std::size_t total = messages_.capacity() * sizeof(Message) + order_.capacity() * sizeof(std::uint32_t) +
                      slot_of_.capacity() * sizeof(std::uint32_t);
  for (const auto& [gram, list] : postings_) total += list.bytes() + sizeof(list) + 16;
  return total;
}

// The index merges the same records into its own copy, so each batch must pass through here to
// keep the two in step. For an index over a store's records only the document changes.
void merge_history_update(json::object& document, const json::array& records, HistoryIndex& index) {
  merge_history_update(document, records);
  index.merged(document, records);
}

}  // namespace tovan::core
