#include "core/history_index.h"

#include <boost/json.hpp>

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/json.h"
#include "core/catalog.h"
#include "core/history.h"

namespace tovan::core {
namespace {

namespace json = boost::json;

bool kind_is(const json::value& record, std::string_view kind) {
  const json::string* value = base::string_member(record, "kind");
  return value && *value == kind;
}

const json::object* object_member(const json::object& document, std::string_view key) {
  const json::value* value = document.if_contains(key);
  return value ? value->if_object() : nullptr;
}

std::string_view text_of(const json::value* value) {
  return value && value->is_string() ? std::string_view(value->get_string()) : std::string_view();
}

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

// Rebuilt from the document once this many replaced entries are left in the postings.
constexpr std::size_t kRebuildAfterDead = 4096;
constexpr std::size_t kRebuildAfterOutOfOrder = 16384;

}  // namespace

// Texts kept at stable addresses: filled in blocks, large texts on their own.
struct HistoryIndex::Arena {
  static constexpr std::size_t kBlock = 1 << 20;
  std::vector<std::unique_ptr<char[]>> blocks;
  std::vector<std::unique_ptr<char[]>> large;
  std::size_t used = kBlock;

  std::string_view keep(std::string_view text) {
    if (text.empty()) return {};
    char* at = nullptr;
    if (text.size() > kBlock / 16) {
      large.push_back(std::make_unique<char[]>(text.size()));
      at = large.back().get();
    } else {
      if (used + text.size() > kBlock) {
        blocks.push_back(std::make_unique<char[]>(kBlock));
        used = 0;
      }
      at = blocks.back().get() + used;
      used += text.size();
    }
    std::memcpy(at, text.data(), text.size());
    return {at, text.size()};
  }
};

HistoryIndex::HistoryIndex() : arena_(std::make_unique<Arena>()) {}
HistoryIndex::HistoryIndex(HistoryIndex&&) noexcept = default;
HistoryIndex& HistoryIndex::operator=(HistoryIndex&&) noexcept = default;
HistoryIndex::~HistoryIndex() = default;

HistoryIndex::HistoryIndex(const json::object& document) : HistoryIndex() {
  if (const json::object* relations = object_member(document, "relations")) {
    for (const auto& entry : *relations) {
      if (kind_is(entry.value(), "redaction")) {
        const std::string target = relation_key(entry.value());
        if (!redacted_.count(target)) redacted_.insert(keep(target));
      } else if (kind_is(entry.value(), "edit")) {
        const std::string target = relation_key(entry.value());
        auto group = edits_of_.find(target);
        note_edit(keep(entry.key()), group != edits_of_.end() ? group->first : keep(target));
      }
    }
  }
  const json::object* history = object_member(document, "history");
  if (!history) return;
  messages_.reserve(history->size());
  slot_of_.reserve(history->size());
  building_ = true;
  for (const auto& entry : *history) add_message(document, entry.key());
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
    slot_of_[messages_[i].key] = i;
  }
  for (auto& [gram, slots] : postings_) {
    for (std::uint32_t& slot : slots) slot = renumbered[slot];
    std::sort(slots.begin(), slots.end());
  }
  if (!messages_.empty()) last_in_order_ = static_cast<std::uint32_t>(messages_.size() - 1);
}

std::string_view HistoryIndex::keep(std::string_view text) { return arena_->keep(text); }

std::uint32_t HistoryIndex::intern(std::string_view text) {
  if (auto it = ids_.find(text); it != ids_.end()) return it->second;
  const auto id = static_cast<std::uint32_t>(ids_.size());
  ids_.emplace(keep(text), id);
  return id;
}

std::uint32_t HistoryIndex::id_of(std::string_view text) const {
  auto it = ids_.find(text);
  return it == ids_.end() ? kNoId : it->second;
}

bool HistoryIndex::before(std::uint32_t a, std::uint32_t b) const {
  const Message& x = messages_[a];
  const Message& y = messages_[b];
  if (x.time != y.time) return x.time < y.time;
  return x.key > y.key;
}

void HistoryIndex::note_edit(std::string_view edit_key, std::string_view target_key) {
  auto [it, added] = edit_target_.emplace(edit_key, target_key);
  if (!added) {
    if (it->second == target_key) return;
    auto& old = edits_of_[it->second];
    old.erase(std::remove(old.begin(), old.end(), it->first), old.end());
    it->second = target_key;
  }
  edits_of_[target_key].push_back(it->first);
}

void HistoryIndex::add_message(const json::object& document, std::string_view key) {
  const json::object* history = object_member(document, "history");
  if (!history || redacted_.count(key)) return;
  auto stored = history->find(key);
  if (stored == history->end()) return;

  // The edits about it, in the relations map's key order as the walk takes them.
  std::vector<std::pair<std::string_view, const json::object*>> edits;
  if (auto group = edits_of_.find(key); group != edits_of_.end()) {
    if (const json::object* relations = object_member(document, "relations")) {
      for (std::string_view edit_key : group->second) {
        auto found = relations->find(edit_key);
        if (found == relations->end() || !kind_is(found->value(), "edit")) continue;
        if (relation_key(found->value()) != key || redacted_.count(record_key(found->value()))) continue;
        edits.emplace_back(edit_key, &found->value().get_object());
      }
      std::sort(edits.begin(), edits.end());
    }
  }
  std::vector<const json::object*> edit_records;
  edit_records.reserve(edits.size());
  for (const auto& [edit_key, edit] : edits) edit_records.push_back(edit);
  const std::optional<MessageView> view = resolve_message(stored->value(), edit_records);
  if (!view) return;

  Message message;
  message.key = keep(key);
  if (view->edit) {
    for (const auto& [edit_key, edit] : edits) {
      if (edit == view->edit) message.edit_key = edit_key;
    }
    message.has_edit = true;
  }
  if (view->room_id && view->room_id->is_string()) message.room = intern(view->room_id->get_string());
  if (view->sender_id && view->sender_id->is_string()) message.sender = intern(view->sender_id->get_string());
  message.time = view->has_time ? view->time : 0;
  message.body = keep(text_of(view->body));
  message.file_name = keep(text_of(view->file_name));
  message.live = true;

  const auto slot = static_cast<std::uint32_t>(messages_.size());
  messages_.push_back(message);
  slot_of_[message.key] = slot;
  std::vector<std::uint32_t> grams;
  add_trigrams(message.body, grams);
  add_trigrams(message.file_name, grams);
  std::sort(grams.begin(), grams.end());
  grams.erase(std::unique(grams.begin(), grams.end()), grams.end());
  for (std::uint32_t gram : grams) postings_[gram].push_back(slot);

  if (building_) {
    order_.push_back(slot);
  } else {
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
}

void HistoryIndex::drop_message(std::string_view key) {
  auto found = slot_of_.find(key);
  if (found == slot_of_.end()) return;
  const std::uint32_t slot = found->second;
  slot_of_.erase(found);
  auto [first, last] = std::equal_range(order_.begin(), order_.end(), slot,
                                        [this](std::uint32_t a, std::uint32_t b) { return before(a, b); });
  if (auto at = std::find(first, last, slot); at != last) order_.erase(at);
  messages_[slot].live = false;
  ++dead_;
}

void HistoryIndex::refresh(const json::object& document, std::string_view key) {
  drop_message(key);
  add_message(document, key);
}

void HistoryIndex::merged(const json::object& document, const json::array& records) {
  std::vector<std::string> affected;
  for (const json::value& record : records) {
    if (kind_is(record, "redaction")) {
      std::string target = relation_key(record);
      if (!redacted_.count(target)) redacted_.insert(keep(target));
      // A redacted edit gives its message back its earlier text.
      if (auto edit = edit_target_.find(target); edit != edit_target_.end()) affected.emplace_back(edit->second);
      affected.push_back(std::move(target));
    } else if (kind_is(record, "edit")) {
      const std::string edit_key = record_key(record);
      std::string target = relation_key(record);
      if (auto known = edit_target_.find(edit_key); known != edit_target_.end() && known->second != target) {
        affected.emplace_back(known->second);
      }
      note_edit(edit_target_.count(edit_key) ? edit_target_.find(edit_key)->first : keep(edit_key),
                edits_of_.count(target) ? edits_of_.find(target)->first : keep(target));
      affected.push_back(std::move(target));
    } else {
      affected.push_back(record_key(record));
    }
  }
  std::sort(affected.begin(), affected.end());
  affected.erase(std::unique(affected.begin(), affected.end()), affected.end());
  for (const std::string& key : affected) refresh(document, key);
  // Renumbered from the document when replaced entries fill half the postings,
  // or when the messages out of search order (which every text search reads) grow many.
  if ((dead_ > kRebuildAfterDead && dead_ > messages_.size() / 2) || out_of_order_.size() > kRebuildAfterOutOfOrder) {
    *this = HistoryIndex(document);
  }
}

const std::vector<std::uint32_t>* HistoryIndex::candidates(std::string_view lowered_query) const {
  static const std::vector<std::uint32_t> kNone;
  if (lowered_query.size() < 3) return nullptr;
  const std::vector<std::uint32_t>* smallest = nullptr;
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
  return at == order_.end() ? static_cast<std::uint32_t>(messages_.size()) : *at;
}

void merge_history_update(json::object& document, const json::array& records, HistoryIndex& index) {
  merge_history_update(document, records);
  index.merged(document, records);
}

}  // namespace tovan::core
