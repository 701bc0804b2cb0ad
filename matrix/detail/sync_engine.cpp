#include "matrix/detail/sync_engine.h"

#include <boost/json.hpp>
#include <sched.h>

#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_set>

#include "base/json.h"
#include "matrix/push_rules.h"
#include "matrix/detail/json_layout.h"
#include "matrix/detail/room_record.h"
#include "matrix/store.h"

namespace json = boost::json;

namespace tovan::matrix {
namespace {

using stored::RoomRecord;

using base::object_member;
using base::text_member;
using base::uint_member;

// Sealed values one commit of a sync response holds at most (about): beyond it the commit's
// cost grows faster than the data, so a large response is written in pieces this size. The
// pages a piece changed are held until it commits, so the size also bounds that memory.
constexpr std::size_t kPieceBytes = 2 * 1024 * 1024;

const json::array* events_of(const json::object& o, std::string_view section) {
  const json::object* s = object_member(o, section);
  return s ? base::array_member(*s, "events") : nullptr;
}

std::int64_t ts_of(const json::object& event) {
  const json::value* v = event.if_contains("origin_server_ts");
  if (v && v->is_int64()) return v->as_int64();
  if (v && v->is_uint64()) return static_cast<std::int64_t>(v->as_uint64());
  return 0;
}

bool counts_as_message(const json::object& event) {
  if (event.contains("state_key")) return false;
  std::string_view type = text_member(event, "type");
  if (type != "m.room.message" && type != "m.room.encrypted" && type != "m.sticker" && type != "m.poll.start" &&
      type != "org.matrix.msc3381.poll.start" && type != "m.call.invite")
    return false;
  const json::object* content = object_member(event, "content");
  if (!content || content->empty()) return false;  // redacted
  if (const json::object* rel = object_member(*content, "m.relates_to")) {
    const std::string_view relation = text_member(*rel, "rel_type");
    if (relation == "m.replace") return false;  // an edit is not a new message
    // Nor is an encrypted reaction or poll answer (their relation stays in the clear): counted, it would stay
    // unread for ever, since reading marks the newest message and never these.
    if (type == "m.room.encrypted" && (relation == "m.annotation" || relation == "m.reference")) return false;
  }
  return true;
}

// What the cache keeps in front of an event: its flags and timestamp.
struct CachedPrefix {
  std::array<char, 40> text;
  std::size_t size = 0;
  std::string_view view() const { return {text.data(), size}; }
};
CachedPrefix cached_prefix(std::uint32_t flags, std::int64_t ts) {
  CachedPrefix out;
  char* end = out.text.data() + out.text.size();
  char* at = std::to_chars(out.text.data(), end, flags).ptr;
  *at++ = ' ';
  at = std::to_chars(at, end, ts).ptr;
  *at++ = '\n';
  out.size = static_cast<std::size_t>(at - out.text.data());
  return out;
}

// The flags the cache keeps of an event: the user's own event counts for nothing else.
std::uint32_t cached_flags(bool own, bool counts_as_message, const std::optional<PushActions>& actions) {
  if (own) return kOwnEvent;
  std::uint32_t flags = counts_as_message ? kCountsAsMessage : 0;
  if (actions && actions->notify) flags |= kNotifies;
  if (actions && actions->highlight) flags |= kHighlights;
  return flags;
}

// What push-rule evaluation needs of a room, loaded once per room and response.
struct RoomContext {
  bool loaded = false;
  std::string own_display_name;
  std::uint64_t member_count = 0;
  std::optional<json::object> power_levels;
};

// The state events of the room being recorded that this response wrote for the user's own
// member and the power levels: what the store now holds there, so it is not read back.
struct WrittenState {
  const json::object* own_member = nullptr;
  const json::object* power_levels = nullptr;

  // `event` was just stored as the room's state of its type and key.
  void note(const json::object& event, std::string_view type, std::string_view state_key,
            std::string_view own_user_id) {
    if (type == "m.room.member" && state_key == own_user_id)
      own_member = &event;
    else if (type == "m.room.power_levels" && state_key.empty())
      power_levels = &event;
  }
};

// What push rules read of member events: the display name, and whether the member is joined.
std::string_view display_name_in(const json::object& member_event) {
  const json::object* content = object_member(member_event, "content");
  return content ? text_member(*content, "displayname") : std::string_view();
}
bool is_joined(const json::object& member_event) {
  const json::object* content = object_member(member_event, "content");
  return content && text_member(*content, "membership") == "join";
}

// The IDs point into the response, an event decrypted for this room or a cached event's text.
struct RoomEntry {
  std::string_view event_id;
  std::int64_t ts;
  std::uint32_t flags;
};

// The state slot an event fills: its type and its state key, when it has both.
struct StateSlotOf {
  std::string_view type;
  std::string_view state_key;
};
std::optional<StateSlotOf> state_slot_of(const json::object& event) {
  const json::value* state_key = event.if_contains("state_key");
  std::string_view type = text_member(event, "type");
  if (!state_key || !state_key->is_string() || type.empty()) return std::nullopt;
  return StateSlotOf{type, state_key->as_string()};
}

// What recording a timeline event reads of it, read once (by a reading thread when ahead).
struct EventFacts {
  std::string_view type;
  std::string_view event_id;
  std::string_view sender;
  std::int64_t ts = 0;
  bool has_state_key = false;
  std::optional<std::string_view> state_key;  // when the state key is text
  bool counts_as_message = false;

  // The state slot the event fills, as state_slot_of gives it.
  std::optional<StateSlotOf> slot() const {
    if (!state_key || type.empty()) return std::nullopt;
    return StateSlotOf{type, *state_key};
  }
};
EventFacts facts_of(const json::object& event) {
  EventFacts facts;
  facts.type = text_member(event, "type");
  facts.event_id = text_member(event, "event_id");
  facts.sender = text_member(event, "sender");
  facts.ts = ts_of(event);
  if (const json::value* state_key = event.if_contains("state_key")) {
    facts.has_state_key = true;
    if (state_key->is_string()) facts.state_key = std::string_view(state_key->as_string());
  }
  facts.counts_as_message = counts_as_message(event);
  return facts;
}

// What is read of a state event that fills a state slot: the slot, its key text, and (from
// text) the key the slot has in the store's chunks.
struct SlotRead {
  StateSlotOf slot;
  std::string key;
  std::optional<EncryptedDatabase::SlotKey> hidden;
};

// A timeline event of the response on its way into the event cache.
struct PendingEvent {
  RoomEntry entry;
  std::string_view type;
  std::string_view sender;
  std::size_t timeline_index;  // of the event in the room's JoinedRoomSync::timeline
  const EncryptedDatabase::EventKey* key = nullptr;  // the log's key of entry.event_id, when computed ahead
};

// The push actions of a room's timeline events, read from the room's part of the response
// alone, as the recorder would find them: the rules see the state the response writes before
// each event. Events after the first encrypted one are left to the recorder, which learns what
// they decrypt to, and so are the user's own.
struct ActionsAhead {
  std::vector<std::optional<PushActions>> actions;  // per element of the timeline events
  // Some event was read as if the store held no state of the room: the response wrote no own
  // member or power levels before it, or the members were counted.
  bool assumes_no_stored_state = false;
  bool counts_members = false;  // the member count is the response's joined members
};

// `state_slots`: what is read of each of the room's state events; `events`: the room's timeline
// events, and `facts` what is read of each.
ActionsAhead push_actions_ahead(std::string_view room_id, const json::object& room,
                                std::span<const std::optional<SlotRead>> state_slots, const json::array& events,
                                std::span<const EventFacts> facts, const PushRuleSet& rules,
                                std::string_view own_user_id) {
  ActionsAhead out;
  std::optional<std::uint64_t> summary_count;
  if (const json::object* summary = object_member(room, "summary"))
    summary_count = uint_member(*summary, "m.joined_member_count");
  WrittenState written;
  std::unordered_map<std::string_view, bool> joined;  // per member's state key, of its last event
  std::uint64_t joined_count = 0;
  auto note = [&](const json::object& event, std::string_view type, std::string_view state_key) {
    if (type == "m.room.member") {
      const bool now = is_joined(event);
      auto [at, fresh] = joined.try_emplace(state_key, now);
      if (fresh) {
        joined_count += now ? 1 : 0;
      } else if (at->second != now) {
        joined_count = now ? joined_count + 1 : joined_count - 1;
        at->second = now;
      }
    }
    written.note(event, type, state_key, own_user_id);
  };
  if (const json::array* state = events_of(room, "state"))
    for (std::size_t i = 0; i < state->size() && i < state_slots.size(); ++i)
      if (const auto& read = state_slots[i]) note((*state)[i].as_object(), read->slot.type, read->slot.state_key);
  out.actions.resize(events.size());
  for (std::size_t i = 0; i < events.size() && i < facts.size(); ++i) {
    if (!events[i].is_object()) continue;
    const json::object& event = events[i].as_object();
    if (facts[i].type == "m.room.encrypted") break;
    if (const auto slot = facts[i].slot()) note(event, slot->type, slot->state_key);
    if (facts[i].sender == own_user_id) continue;
    PushContext context;
    context.room_id = room_id;
    context.own_user_id = own_user_id;
    if (written.own_member) context.own_display_name = display_name_in(*written.own_member);
    if (written.power_levels) context.power_levels = object_member(*written.power_levels, "content");
    if (summary_count) {
      context.member_count = *summary_count;
    } else {
      context.member_count = joined_count;
      out.counts_members = true;
    }
    if (!written.own_member || !written.power_levels || !summary_count) out.assumes_no_stored_state = true;
    out.actions[i] = rules.evaluate(event, context);
  }
  return out;
}

// Rooms nest three deep in a response (response, rooms, join): read on their own, a room
// may nest as deep as it could inside the whole answer.
constexpr int kResponseDepth = 128;
constexpr int kRoomDepth = kResponseDepth - 3;

std::optional<json::value> parse_into(std::string_view text, json::monotonic_resource& arena, int depth,
                                      std::string& error) {
  json::error_code ec;
  json::parse_options options;
  options.max_depth = static_cast<std::size_t>(depth);
  json::value v = json::parse(text, ec, json::storage_ptr(&arena), options);
  if (ec) {
    error = ec.message();
    return std::nullopt;
  }
  return v;
}

// A room's timeline events sealed ahead into the log's batches, as the recorder would append
// them: which events, with which flags. The recorder stores the batches only when it finds
// just these (none decrypted, its flags the same); else it seals its own.
struct SealedAhead {
  struct Entry {
    std::size_t timeline_index;  // in the room's JoinedRoomSync::timeline
    const EncryptedDatabase::EventKey* key;  // the reader's key of its event ID
    std::uint32_t flags;
  };
  std::vector<Entry> entries;  // per event the recorder would append
  EncryptedDatabase::SealedBatches batches;
};

// A joined room of a response's text: its ID and the text of its value.
struct TextRoom {
  std::string id;
  std::string_view value;
};

// The joined rooms of a response, each with its state and timeline events' JSON texts,
// from a tree or from the response's text. From text, each room is read into an arena of its
// own and dropped once recorded, so a large response is never held as one tree. For many rooms
// (an initial sync) threads of their own read the rooms and write the texts a few rooms ahead
// of the recorder, which needs them room by room while it does the store's work. They only
// read the (const) response, each room by one thread, and the store's fixed keys.
class RoomFeed {
 public:
  struct Room {
    std::string_view id;
    const json::value* value = nullptr;  // null when the room's text could not be read
    std::string error;                   // then: why
    bool has_texts = false;              // the texts below are written (else the recorder writes them)
    std::vector<std::string> state;      // per element of the state events ("" for a non-object)
    std::vector<std::optional<SlotRead>> state_slots;  // per element of the state events
    std::vector<std::string> timeline;   // per element of the timeline events
    // Per element of the timeline events: the log's key of its event ID, when it has one.
    std::vector<std::optional<EncryptedDatabase::EventKey>> timeline_keys;
    std::vector<EventFacts> timeline_facts;  // per element of the timeline events ({} for a non-object)
    ActionsAhead actions;  // read ahead once the rules were known
    std::optional<SealedAhead> sealed;  // the timeline's batches, for a log that held no events
    std::unique_ptr<json::monotonic_resource> arena;  // from text: what `parsed` lives in
    std::optional<json::value> parsed;                // built in place: assigning would copy it out of `arena`
  };

  // Worth threads only for a response with many rooms.
  static constexpr std::size_t kFewestRooms = 16;
  // Reading a room and writing its texts (and into an empty log, sealing its events) takes
  // longer than recording it: two threads at times keep the recorder waiting, three still do
  // while the store writes on a thread of its own. A fourth only where the recorder, the store's
  // writer and four readers each find a core with one to spare.
  static std::size_t reader_count() {
    static const std::size_t count = [] {
      cpu_set_t usable;
      CPU_ZERO(&usable);
      const int cores = sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 0;
      return cores >= 7 ? std::size_t{4} : std::size_t{3};
    }();
    return count;
  }
  // How far the threads may run ahead: rooms taken but not yet recorded, and their text's size.
  // Four rooms ahead left the recorder waiting whenever a reader was woken late; eight keep it fed.
  static constexpr std::size_t kMostAhead = 8;
  static constexpr std::size_t kMostBytesAhead = 512 << 10;
  static constexpr std::size_t kWakeAtFree = 4;

  explicit RoomFeed(const json::object& join) : rooms_(join.size()) {
    std::size_t index = 0;
    for (const auto& [room_id, value] : join) {
      rooms_[index].id = room_id;
      rooms_[index].value = &value;
      ++index;
    }
    start();
  }
  // `keys`: the store the rooms go into; the threads compute its keys of the events' IDs and state slots too.
  // `first_seq`: where the store's log holds no event, the number its next batch takes; the
  // threads then seal each room's timeline ahead, in batches numbered from it plus the room's
  // place in the response: a room's events are fewer than its text's bytes, so its numbers stay
  // below the next room's, and rise in the order the recorder writes them.
  RoomFeed(std::vector<TextRoom> text, const EncryptedDatabase& keys, std::optional<std::int64_t> first_seq)
      : text_(std::move(text)), rooms_(text_.size()), keys_(&keys), first_seq_(first_seq) {
    for (std::size_t i = 0; i < text_.size(); ++i) rooms_[i].id = text_[i].id;
    start();
  }
  ~RoomFeed() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    room_free_.notify_all();
    for (auto& reader : readers_) reader.join();
  }
  RoomFeed(const RoomFeed&) = delete;
  RoomFeed& operator=(const RoomFeed&) = delete;

  std::size_t size() const { return rooms_.size(); }
  bool reads_ahead() const { return !readers_.empty(); }

  // The push rules the recorder evaluates with: rooms taken from now on get their events'
  // actions read ahead. `rules` stays unchanged until the feed is gone.
  void use_rules(const PushRuleSet* rules, std::string_view own_user_id) {
    std::lock_guard lock(mutex_);
    rules_ = rules;
    own_user_id_ = own_user_id;
    rules_known_ = true;
  }

  // The room at `index` in the response's order, read (and with threads, its texts written).
  Room& room(std::size_t index) {
    if (readers_.empty()) {
      read(index);
      return rooms_[index];
    }
    std::unique_lock lock(mutex_);
    if (!written_[index]) {
      recorder_waits_ = true;
      room_written_.wait(lock, [&] { return written_[index] != 0; });
      recorder_waits_ = false;
    }
    return rooms_[index];
  }

  // Done with the room at `index` and every room before it: their trees and what was written
  // ahead go. With threads, a reader frees them before it takes its next room, off the recorder's way.
  void release(std::size_t index) {
    if (readers_.empty()) {
      free_room(rooms_[index]);
      return;
    }
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      released_ = index + 1;
      bytes_ahead_ -= text_size(index);
      // Waiting readers are woken once several rooms are free, not at every room.
      wake = readers_waiting_ > 0 && next_ - released_ + kWakeAtFree <= kMostAhead;
    }
    if (wake) room_free_.notify_all();
  }

 private:
  void start() {
    if (rooms_.size() < kFewestRooms) return;
    written_.assign(rooms_.size(), 0);
    for (std::size_t i = 0, n = reader_count(); i < n; ++i) readers_.emplace_back([this] { write_all(); });
  }

  static void free_room(Room& room) {
    room.parsed.reset();
    room.arena.reset();
    // Assigned new vectors, not `{}`, which would keep their buffers: for all rooms of a
    // large response those come to megabytes.
    room.state = decltype(room.state)();
    room.state_slots = decltype(room.state_slots)();
    room.timeline = decltype(room.timeline)();
    room.timeline_keys = decltype(room.timeline_keys)();
    room.timeline_facts = decltype(room.timeline_facts)();
    room.actions = ActionsAhead();
    room.sealed.reset();
  }

  void read(std::size_t index) {
    if (index >= text_.size()) return;
    Room& room = rooms_[index];
    room.arena = std::make_unique<json::monotonic_resource>();
    if (auto parsed = parse_into(text_[index].value, *room.arena, kRoomDepth, room.error)) {
      room.parsed.emplace(std::move(*parsed));
      room.value = &*room.parsed;
    }
  }

  static std::vector<std::string> texts_of(const json::array* events) {
    std::vector<std::string> texts;
    if (!events) return texts;
    texts.reserve(events->size());
    for (const auto& e : *events) texts.push_back(e.is_object() ? json::serialize(e) : std::string());
    return texts;
  }

  void write_texts(Room& room, const PushRuleSet* rules, std::string_view own_user_id) const {
    const json::object* object = room.value ? room.value->if_object() : nullptr;
    if (!object) return;
    const json::array* state = events_of(*object, "state");
    room.state = texts_of(state);
    if (state) {
      room.state_slots.reserve(state->size());
      for (const auto& e : *state) {
        const auto slot = e.is_object() ? state_slot_of(e.as_object()) : std::nullopt;
        if (!slot) {
          room.state_slots.emplace_back();
          continue;
        }
        SlotRead read{*slot, stored::state_key_of(slot->type, slot->state_key), std::nullopt};
        if (keys_) read.hidden = keys_->slot_key(stored::kState, slot->type, read.key);
        room.state_slots.push_back(std::move(read));
      }
    }
    if (const json::object* timeline = object_member(*object, "timeline")) {
      if (const json::value* events = timeline->if_contains("events"); events && events->is_array()) {
        const json::array& list = events->as_array();
        room.timeline = texts_of(&list);
        room.timeline_facts.reserve(list.size());
        for (const auto& e : list) room.timeline_facts.push_back(e.is_object() ? facts_of(e.as_object()) : EventFacts());
        if (keys_) {
          room.timeline_keys.reserve(list.size());
          for (const auto& facts : room.timeline_facts) {
            const std::string_view id = facts.event_id;
            room.timeline_keys.push_back(id.empty() ? std::nullopt : std::optional(keys_->event_key(id)));
          }
        }
        if (rules)
          room.actions =
              push_actions_ahead(room.id, *object, room.state_slots, list, room.timeline_facts, *rules, own_user_id);
      }
    }
    room.has_texts = true;
  }

  // The room's timeline as the recorder would append it, sealed: only where what it appends
  // is known here, with no event the recorder might decrypt. Nothing when it cannot be.
  std::optional<SealedAhead> seal_ahead(std::size_t index, EncryptedDatabase::AheadSealer& sealer,
                                        std::string_view own_user_id) const {
    const Room& room = rooms_[index];
    const json::object* object = room.value ? room.value->if_object() : nullptr;
    const json::object* timeline = object ? object_member(*object, "timeline") : nullptr;
    const json::value* events = timeline ? timeline->if_contains("events") : nullptr;
    if (!events || !events->is_array() || room.timeline_keys.size() != events->as_array().size()) return std::nullopt;
    const json::array& list = events->as_array();
    SealedAhead out;
    std::vector<CachedPrefix> prefixes;
    std::vector<EncryptedDatabase::NewEvent> batch;
    prefixes.reserve(list.size());
    batch.reserve(list.size());
    std::size_t timeline_index = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (!list[i].is_object()) continue;
      const EventFacts& facts = room.timeline_facts[i];
      if (facts.type == "m.room.encrypted") return std::nullopt;
      if (const auto& key = room.timeline_keys[i]) {
        static const std::optional<PushActions> kNone;
        const std::uint32_t flags = cached_flags(facts.sender == own_user_id, facts.counts_as_message,
                                                 i < room.actions.actions.size() ? room.actions.actions[i] : kNone);
        out.entries.push_back({timeline_index, &*key, flags});
        const CachedPrefix& prefix = prefixes.emplace_back(cached_prefix(flags, facts.ts));
        batch.push_back({facts.event_id, room.timeline[i], prefix.view(), &*key});
      }
      ++timeline_index;
    }
    if (batch.empty()) return std::nullopt;
    const auto offset = static_cast<std::int64_t>(text_[index].value.data() - text_.front().value.data());
    auto sealed = sealer.seal_events(room.id, batch, *first_seq_ + offset);
    if (!sealed) return std::nullopt;  // the recorder seals them itself, and meets the fault there
    out.batches = std::move(*sealed);
    return out;
  }

  std::size_t text_size(std::size_t index) const { return index < text_.size() ? text_[index].value.size() : 0; }

  // A reader's room may start while the readers are not too far ahead.
  bool may_take() const {
    return next_ == released_ || (next_ - released_ < kMostAhead && bytes_ahead_ + text_size(next_) <= kMostBytesAhead);
  }

  // One reader: takes the next room while the readers are not too far ahead, until none is left.
  void write_all() {
    std::optional<EncryptedDatabase::AheadSealer> sealer;
    if (first_seq_ && keys_)
      if (auto made = keys_->ahead_sealer()) sealer.emplace(std::move(*made));
    for (;;) {
      std::size_t index = 0;
      std::size_t free_from = 0;
      std::size_t free_to = 0;
      bool done = false;
      const PushRuleSet* rules = nullptr;
      std::string_view own_user_id;
      bool rules_known = false;
      {
        std::unique_lock lock(mutex_);
        if (!stop_ && next_ != rooms_.size() && !may_take()) {
          ++readers_waiting_;
          room_free_.wait(lock, [&] { return stop_ || may_take(); });
          --readers_waiting_;
        }
        free_from = freed_;
        free_to = freed_ = released_;
        done = stop_ || next_ == rooms_.size();
        if (!done) {
          index = next_++;
          bytes_ahead_ += text_size(index);
          rules = rules_;
          own_user_id = own_user_id_;
          rules_known = rules_known_;
        }
      }
      for (std::size_t i = free_from; i < free_to; ++i) free_room(rooms_[i]);
      if (done) return;
      read(index);
      write_texts(rooms_[index], rules, own_user_id);
      // Before the rules are known the recorder's flags are not.
      if (sealer && rules_known) rooms_[index].sealed = seal_ahead(index, *sealer, own_user_id);
      bool wake = false;
      {
        std::lock_guard lock(mutex_);
        written_[index] = 1;
        wake = recorder_waits_;
      }
      if (wake) room_written_.notify_one();
    }
  }

  std::vector<TextRoom> text_;
  // rooms_[i] belongs to the reader that took it until written_[i], then to the recorder until
  // it is released, then to the reader that frees it.
  std::vector<Room> rooms_;
  const EncryptedDatabase* keys_ = nullptr;
  std::mutex mutex_;
  std::condition_variable room_free_;     // the readers wait on it
  std::condition_variable room_written_;  // the recorder waits on it
  std::vector<char> written_;      // guarded by mutex_
  std::size_t next_ = 0;           // the next room to take; guarded by mutex_
  std::size_t released_ = 0;       // guarded by mutex_
  std::size_t freed_ = 0;          // the rooms before it are freed or being freed; guarded by mutex_
  std::size_t bytes_ahead_ = 0;    // of the rooms taken and not released; guarded by mutex_
  int readers_waiting_ = 0;        // guarded by mutex_
  bool recorder_waits_ = false;    // guarded by mutex_
  bool stop_ = false;              // guarded by mutex_
  const PushRuleSet* rules_ = nullptr;  // guarded by mutex_
  std::string_view own_user_id_;        // guarded by mutex_
  bool rules_known_ = false;            // guarded by mutex_
  std::optional<std::int64_t> first_seq_;
  std::vector<std::thread> readers_;
};

class Recorder {
 public:
  Recorder(EncryptedDatabase& db, const SyncRecording& context) : db_(db), ctx_(context) {}

  // `text_rooms`: the joined rooms, read from the response's text; else the response holds them.
  base::Result<RecordedSync> run(const json::object& response, RoomFeed* text_rooms = nullptr) {
    std::string_view next_batch = text_member(response, "next_batch");
    if (next_batch.empty()) return base::fail("the server's sync response has no next_batch");
    out_.response.next_batch = std::string(next_batch);

    if (ctx_.encryption) {
      if (auto s = ctx_.encryption->receive_sync_changes(encryption_changes(response)); !s) return s.failure();
    }
    if (const json::array* events = events_of(response, "account_data")) {
      for (const auto& e : *events) {
        if (!e.is_object()) continue;
        std::string_view type = text_member(e.as_object(), "type");
        if (type.empty()) continue;
        std::string raw = json::serialize(e);
        if (auto s = db_.put({"", stored::kAccountData, "", type}, raw); !s) return s.failure();
        if (type == "m.push_rules") {
          if (const json::object* content = object_member(e.as_object(), "content")) {
            push_rules_ = *content;
            compiled_rules_.reset();
          }
        }
        out_.response.account_data.push_back(std::move(raw));
      }
    }
    if (const json::array* events = events_of(response, "presence")) {
      for (const auto& e : *events) {
        if (!e.is_object()) continue;
        std::string_view sender = text_member(e.as_object(), "sender");
        std::string raw = json::serialize(e);
        if (!sender.empty()) {
          if (auto s = db_.put({"", stored::kPresence, "", sender}, raw); !s) return s.failure();
        }
        out_.response.presence.push_back(std::move(raw));
      }
    }
    if (const json::object* rooms = object_member(response, "rooms")) {
      std::optional<RoomFeed> tree_rooms;
      RoomFeed* feed = text_rooms;
      if (!feed)
        if (const json::object* join = object_member(*rooms, "join")) feed = &tree_rooms.emplace(*join);
      // Only threads read ahead: a small response loads the rules at its first event, if any needs them.
      if (feed && feed->reads_ahead()) feed->use_rules(push_rules(), ctx_.own_user_id);
      // A store without any room record (a first sync) has none to load for a joined room: a
      // response read from text names each room once.
      bool no_records = false;
      bool no_room_data = false;  // nor any room's state or events: nothing to look up or clear per room
      if (text_rooms && text_rooms->size() > 0) {
        auto held = db_.holds_any(std::string_view(), stored::kRoom);
        if (!held) return held.failure();
        no_records = !*held;
        if (no_records) {
          auto state = db_.holds_any_anywhere(stored::kState);
          if (!state) return state.failure();
          auto events = *state ? base::Result<bool>(true) : db_.holds_any_events();
          if (!events) return events.failure();
          no_room_data = !*state && !*events;
        }
      }
      for (std::size_t index = 0; feed && index < feed->size(); ++index) {
        RoomFeed::Room& room = feed->room(index);
        if (!room.value) return base::fail("the server's response could not be read: " + room.error);
        if (room.value->is_object()) {
          if (auto s = record_room(room.id, room.value->as_object(), "join", room.has_texts ? &room : nullptr,
                                   no_records, no_room_data);
              !s)
            return s.failure();
          forget_room();  // nothing may point into the room once it is released
          feed->release(index);
          // A large response is committed in pieces between rooms; the position comes after the last.
          if (auto s = db_.commit_piece_beyond(kPieceBytes); !s) return s.failure();
        } else {
          feed->release(index);
        }
      }
      if (const json::object* leave = object_member(*rooms, "leave")) {
        for (const auto& [room_id, room] : *leave) {
          if (!room.is_object()) continue;
          ++out_.response.left_rooms;
          if (auto s = record_room(room_id, room.as_object(), "leave"); !s) return s.failure();
        }
      }
      for (auto [section, membership, stripped] : {std::tuple{"invite", "invite", "invite_state"},
                                                   std::tuple{"knock", "knock", "knock_state"}}) {
        if (const json::object* list = object_member(*rooms, section)) {
          for (const auto& [room_id, room] : *list) {
            if (!room.is_object()) continue;
            (membership == std::string_view("invite") ? out_.response.invited_rooms : out_.response.knocked_rooms)++;
            if (auto s = record_stripped_room(room_id, room.as_object(), membership, stripped); !s) return s.failure();
          }
        }
      }
    }
    // The room keys of this response reach the disk before the position that
    // tells the server they arrived can.
    if (ctx_.crypto) {
      if (auto s = ctx_.crypto->record_sync_position(next_batch); !s) return s.failure();
      // Which rooms' keys this sync brought, under its number: what a crypto database
      // that loses it can name.
      if (ctx_.encryption) {
        out_.key_rooms = ctx_.encryption->take_new_room_key_rooms();
        if (auto s = note_room_key_rooms(db_, ctx_.crypto->sync_number(), out_.key_rooms); !s) return s.failure();
      }
    }
    if (auto s = db_.put({"", stored::kSync, "", "position"}, next_batch); !s) return s.failure();
    return std::move(out_);
  }

 private:
  EncryptionSyncChanges encryption_changes(const json::object& response) {
    EncryptionSyncChanges changes;
    changes.next_batch = out_.response.next_batch;
    changes.from_start = ctx_.from_start;
    if (const json::array* events = events_of(response, "to_device"))
      for (const auto& e : *events) changes.to_device_events.push_back(json::serialize(e));
    if (const json::object* lists = object_member(response, "device_lists")) {
      for (auto [key, target] : {std::pair{"changed", &changes.changed_device_users},
                                 std::pair{"left", &changes.left_device_users}}) {
        if (const json::value* v = lists->if_contains(key); v && v->is_array())
          for (const auto& u : v->as_array())
            if (u.is_string()) target->emplace_back(u.as_string());
      }
    }
    if (const json::object* counts = object_member(response, "device_one_time_keys_count"))
      for (const auto& [algorithm, count] : *counts)
        if (auto n = uint_member(*counts, algorithm)) changes.one_time_key_counts[std::string(algorithm)] = *n;
    const json::value* fallback = response.if_contains("device_unused_fallback_key_types");
    if (fallback && fallback->is_array()) {
      changes.unused_fallback_key_types.emplace();
      for (const auto& t : fallback->as_array())
        if (t.is_string()) changes.unused_fallback_key_types->emplace_back(t.as_string());
    }
    return changes;
  }

  const PushRuleSet* push_rules() {
    if (!push_rules_loaded_) {
      push_rules_loaded_ = true;
      if (!push_rules_) {
        auto text = db_.get({"", stored::kAccountData, "", "m.push_rules"});
        if (text && *text) {
          auto parsed = base::parse_json(**text);
          if (parsed && parsed->is_object())
            if (const json::object* content = object_member(parsed->as_object(), "content")) push_rules_ = *content;
        }
      }
    }
    if (push_rules_ && !compiled_rules_) compiled_rules_.emplace(*push_rules_);
    return compiled_rules_ ? &*compiled_rules_ : nullptr;
  }

  // Nothing is stored for an event that fills no state slot.
  base::Status store_state(std::string_view room_id, const std::optional<StateSlotOf>& slot, std::string_view raw,
                           std::string_view kind = stored::kState) {
    if (!slot) return base::ok();
    return db_.put({room_id, kind, slot->type, stored::state_key_of(slot->type, slot->state_key)}, raw);
  }

  RoomContext& context_for(std::string_view room_id, RoomRecord& record) {
    if (room_context_.loaded) return room_context_;
    // Read anew from nothing: a count left from before would add up.
    room_context_ = RoomContext{};
    room_context_.loaded = true;
    if (written_.own_member) {
      room_context_.own_display_name = std::string(display_name_in(*written_.own_member));
    } else {
      auto own =
          db_.get({room_id, stored::kState, "m.room.member", stored::state_key_of("m.room.member", ctx_.own_user_id)});
      if (own && *own) {
        if (auto parsed = base::parse_json(**own); parsed && parsed->is_object())
          room_context_.own_display_name = std::string(display_name_in(parsed->as_object()));
      }
    }
    if (written_.power_levels) {
      if (const json::object* content = object_member(*written_.power_levels, "content"))
        room_context_.power_levels = *content;
    } else {
      auto power =
          db_.get({room_id, stored::kState, "m.room.power_levels", stored::state_key_of("m.room.power_levels", "")});
      if (power && *power) {
        if (auto parsed = base::parse_json(**power); parsed && parsed->is_object())
          if (const json::object* content = object_member(parsed->as_object(), "content"))
            room_context_.power_levels = *content;
      }
    }
    if (record.joined_count) {
      room_context_.member_count = *record.joined_count;
    } else if (auto members = db_.list(room_id, stored::kState, "m.room.member")) {
      for (const auto& m : *members) {
        auto parsed = base::parse_json(m);
        if (parsed && parsed->is_object() && is_joined(parsed->as_object())) ++room_context_.member_count;
      }
    }
    return room_context_;
  }

  // Sets the counts from the user's read position onwards.
  base::Status recount(std::string_view room_id, RoomRecord& record, const std::vector<RoomEntry>& fresh,
                       std::string_view receipt_event, std::optional<std::int64_t> receipt_ts) {
    auto count = [](const std::vector<RoomEntry>& entries, size_t from) {
      UnreadCounts c;
      for (size_t i = from; i < entries.size(); ++i) {
        const auto& e = entries[i];
        if (e.flags & kOwnEvent) {
          c = {};
          continue;
        }
        if (e.flags & kCountsAsMessage) ++c.messages;
        if (e.flags & kNotifies) ++c.notifications;
        if (e.flags & kHighlights) ++c.highlights;
      }
      return c;
    };
    for (size_t i = 0; i < fresh.size(); ++i) {
      if (fresh[i].event_id == receipt_event) {
        record.unread = count(fresh, i + 1);
        return base::ok();
      }
    }
    auto cached = db_.latest_events(room_id, 1000);
    if (!cached) return cached.failure();
    std::vector<std::string> ids;  // reserved: the entries' views into it stay put
    ids.reserve(cached->size());
    std::vector<RoomEntry> entries;
    entries.reserve(cached->size());
    for (const auto& stored : *cached) {
      auto entry = parse_cached_event(stored);
      if (!entry) continue;
      std::string& id = ids.emplace_back();
      if (auto parsed = base::parse_json(entry->json); parsed && parsed->is_object())
        id = std::string(text_member(parsed->as_object(), "event_id"));
      entries.push_back({id, entry->ts, entry->flags});
    }
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].event_id == receipt_event) {
        record.unread = count(entries, i + 1);
        return base::ok();
      }
    }
    // The receipted event is older than the cache: everything newer than the receipt counts.
    size_t from = 0;
    if (receipt_ts)
      while (from < entries.size() && entries[from].ts <= *receipt_ts) ++from;
    record.unread = count(entries, from);
    return base::ok();
  }

  void forget_room() {
    room_context_ = RoomContext{};
    written_ = WrittenState{};
    decrypted_.clear();
  }

  // `texts`: the events' JSON texts when written ahead, else they are written here.
  // `unrecorded`: the store is known to hold no record of the room; `empty`: nor any of its
  // state or events (the response names the room once, and nothing wrote them before).
  base::Status record_room(std::string_view room_id, const json::object& room, std::string_view membership,
                           RoomFeed::Room* texts = nullptr, bool unrecorded = false, bool empty = false) {
    forget_room();
    base::Result<std::optional<RoomRecord>> loaded = std::optional<RoomRecord>();
    if (!unrecorded) loaded = stored::load_room(db_, room_id);
    if (!loaded) return loaded.failure();
    const bool known = loaded->has_value();
    RoomRecord record = known ? std::move(**loaded) : RoomRecord{};
    record.room_id = std::string(room_id);
    RoomUpdate update{std::string(room_id), 0};
    if (!known || record.membership != membership) {
      update.reasons |= kMembershipChanged;
      // Without lazy loading, a room's first appearance in a section carries its full state.
      if (membership == "join") record.members_complete = true;
    }
    record.membership = std::string(membership);
    if (membership != "join") record.typing.clear();

    JoinedRoomSync sync;
    sync.room_id = std::string(room_id);

    if (const json::object* summary = object_member(room, "summary")) {
      if (const json::value* heroes = summary->if_contains("m.heroes"); heroes && heroes->is_array()) {
        record.heroes.emplace();
        for (const auto& h : heroes->as_array())
          if (h.is_string()) record.heroes->emplace_back(h.as_string());
      }
      if (auto n = uint_member(*summary, "m.joined_member_count")) record.joined_count = n;
      if (auto n = uint_member(*summary, "m.invited_member_count")) record.invited_count = n;
      update.reasons |= kSummaryChanged;
    }
    if (const json::object* counts = object_member(room, "unread_notifications")) {
      sync.notification_count = uint_member(*counts, "notification_count").value_or(0);
      sync.highlight_count = uint_member(*counts, "highlight_count").value_or(0);
      if (record.server_notifications != sync.notification_count || record.server_highlights != sync.highlight_count)
        update.reasons |= kSummaryChanged;
      record.server_notifications = sync.notification_count;
      record.server_highlights = sync.highlight_count;
    }

    // The actions read ahead hold where what they took from the response alone is what the store gives.
    ActionsAhead* ahead = texts && !texts->actions.actions.empty() ? &texts->actions : nullptr;
    if (ahead && ahead->counts_members && record.joined_count) ahead = nullptr;
    std::optional<bool> holds_state;  // looked up once: the state section's writing needs it too
    if (empty) holds_state = false;
    if (ahead && ahead->assumes_no_stored_state) {
      if (!holds_state) {
        auto held = db_.holds_any(room_id, stored::kState);
        if (!held) return held.failure();
        holds_state = *held;
      }
      if (*holds_state) ahead = nullptr;
    }

    if (const json::array* events = events_of(room, "state")) {
      // The state section is stored in one go: a room seen for the first time
      // brings its whole state here.
      struct StateSlot {
        std::string_view type;
        std::string key;                  // when not read ahead
        const SlotRead* ahead = nullptr;  // read ahead: left to the reading thread to free
        std::string_view key_text() const { return ahead ? std::string_view(ahead->key) : std::string_view(key); }
        const EncryptedDatabase::SlotKey* hidden() const { return ahead && ahead->hidden ? &*ahead->hidden : nullptr; }
      };
      std::vector<StateSlot> slots;  // per event of sync.state
      slots.reserve(events->size());
      sync.state.reserve(sync.state.size() + events->size());
      for (std::size_t i = 0; i < events->size(); ++i) {
        const json::value& e = (*events)[i];
        if (!e.is_object()) continue;
        const json::object& event = e.as_object();
        sync.state.push_back(texts && i < texts->state.size() ? std::move(texts->state[i]) : json::serialize(e));
        std::optional<StateSlotOf> slot;
        std::string key;
        const SlotRead* ahead = nullptr;
        if (texts && i < texts->state_slots.size()) {
          if (const auto& read = texts->state_slots[i]) {
            slot = read->slot;
            ahead = &*read;
          }
        } else if ((slot = state_slot_of(event))) {
          key = stored::state_key_of(slot->type, slot->state_key);
        }
        if (slot) {
          slots.push_back({slot->type, std::move(key), ahead});
          written_.note(event, slot->type, slot->state_key, ctx_.own_user_id);
        } else {
          slots.emplace_back();
        }
        update.reasons |= kStateChanged;
      }
      std::vector<EncryptedDatabase::SlotValue> values;
      values.reserve(slots.size());
      const std::size_t first = sync.state.size() - slots.size();
      for (std::size_t i = 0; i < slots.size(); ++i)
        if (!slots[i].type.empty())
          values.push_back({slots[i].type, slots[i].key_text(), sync.state[first + i], slots[i].hidden()});
      if (auto s = db_.put_all(room_id, stored::kState, values, holds_state); !s) return s;
    }

    const UnreadCounts before = record.unread;
    std::vector<RoomEntry> fresh;
    if (const json::object* timeline = object_member(room, "timeline")) {
      if (const json::value* limited = timeline->if_contains("limited"); limited && limited->is_bool())
        sync.limited = limited->as_bool();
      if (const json::value* prev = timeline->if_contains("prev_batch"); prev && prev->is_string()) {
        sync.prev_batch = std::string(prev->as_string());
      }
      // A gap: the cache keeps one contiguous stretch of the timeline.
      if (sync.limited) {
        if (!empty)
          if (auto s = db_.clear_events(room_id); !s) return s;
        record.prev_batch = sync.prev_batch;
      } else if (!known) {
        record.prev_batch = sync.prev_batch;
      }
      if (const json::value* events = timeline->if_contains("events"); events && events->is_array()) {
        std::vector<PendingEvent> pending;
        pending.reserve(events->as_array().size());
        sync.timeline.reserve(sync.timeline.size() + events->as_array().size());
        const json::array& list = events->as_array();
        for (std::size_t i = 0; i < list.size(); ++i) {
          if (!list[i].is_object()) continue;
          std::string text = texts && i < texts->timeline.size() ? std::move(texts->timeline[i])
                                                                   : json::serialize(list[i]);
          const EncryptedDatabase::EventKey* key = nullptr;
          if (texts && i < texts->timeline_keys.size() && texts->timeline_keys[i]) key = &*texts->timeline_keys[i];
          std::optional<PushActions>* actions = ahead && i < ahead->actions.size() ? &ahead->actions[i] : nullptr;
          const EventFacts* facts = texts && i < texts->timeline_facts.size() ? &texts->timeline_facts[i] : nullptr;
          if (auto s = record_timeline_event(room_id, list[i].as_object(), std::move(text), key, actions, facts, record,
                                             sync, pending);
              !s)
            return s;
          update.reasons |= kTimelineChanged;
        }
        if (auto s = cache_timeline(room_id, pending, sync, record, fresh, texts, empty); !s) return s;
      }
    }

    std::optional<std::pair<std::string, std::optional<std::int64_t>>> own_receipt;
    if (const json::array* events = events_of(room, "ephemeral")) {
      for (const auto& e : *events) {
        if (!e.is_object()) continue;
        sync.ephemeral.push_back(json::serialize(e));
        std::string_view type = text_member(e.as_object(), "type");
        const json::object* content = object_member(e.as_object(), "content");
        if (!content) continue;
        if (type == "m.typing") {
          record.typing.clear();
          if (const json::value* ids = content->if_contains("user_ids"); ids && ids->is_array())
            for (const auto& id : ids->as_array())
              if (id.is_string()) record.typing.emplace_back(id.as_string());
          update.reasons |= kTypingChanged;
        } else if (type == "m.receipt") {
          if (auto s = record_receipts(room_id, *content, own_receipt); !s) return s;
          update.reasons |= kReadReceiptsChanged;
        }
      }
    }

    if (const json::array* events = events_of(room, "account_data")) {
      for (const auto& e : *events) {
        if (!e.is_object()) continue;
        std::string_view type = text_member(e.as_object(), "type");
        if (type.empty()) continue;
        if (auto s = db_.put({room_id, stored::kAccountData, "", type}, json::serialize(e)); !s) return s;
        ++sync.account_data_count;
        update.reasons |= kAccountDataChanged;
      }
    }

    if (own_receipt) {
      if (auto s = recount(room_id, record, fresh, own_receipt->first, own_receipt->second); !s) return s;
    }
    if (record.unread.messages != before.messages || record.unread.notifications != before.notifications ||
        record.unread.highlights != before.highlights || own_receipt)
      update.reasons |= kReadReceiptsChanged;

    if (auto s = stored::save_room(db_, record); !s) return s;
    if (membership == "join") out_.response.joined.push_back(std::move(sync));
    if (update.reasons) out_.updates.push_back(std::move(update));
    return base::ok();
  }

  // The room's timeline events of this response go into the cache as one batch;
  // the counts and the latest event follow the events that were new to it.
  // `texts`: the room as read ahead, with its batches when they were sealed there.
  base::Status cache_timeline(std::string_view room_id, std::vector<PendingEvent>& pending,
                              const JoinedRoomSync& sync, RoomRecord& record, std::vector<RoomEntry>& fresh,
                              RoomFeed::Room* texts, bool empty) {
    std::vector<CachedPrefix> prefixes;
    prefixes.reserve(pending.size());
    std::vector<EncryptedDatabase::NewEvent> batch;
    batch.reserve(pending.size());
    for (const auto& p : pending) {
      const CachedPrefix& prefix = prefixes.emplace_back(cached_prefix(p.entry.flags, p.entry.ts));
      batch.push_back({p.entry.event_id, sync.timeline[p.timeline_index].json, prefix.view(), p.key});
    }
    auto added = db_.append_events(room_id, batch, sealed_as_recorded(texts, pending), empty);
    if (!added) return added.failure();
    const PendingEvent* latest = nullptr;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      if (!(*added)[i]) continue;
      const PendingEvent& p = pending[i];
      const std::uint32_t flags = p.entry.flags;
      if (flags & kOwnEvent) {
        record.unread = {};  // the user's own event marks everything before it read
      } else {
        if (flags & kCountsAsMessage) ++record.unread.messages;
        if (flags & kNotifies) ++record.unread.notifications;
        if (flags & kHighlights) ++record.unread.highlights;
      }
      latest = &p;
      fresh.push_back(p.entry);
    }
    if (latest)
      record.latest = LatestEvent{std::string(latest->entry.event_id), std::string(latest->type),
                                  std::string(latest->sender), latest->entry.ts};
    return base::ok();
  }

  // The batches sealed ahead when they hold what the recorder appends: the same events in the same
  // order with the same flags, each keyed by the reader's key, which an event keeps only while its
  // text is the reader's (not decrypted here).
  static EncryptedDatabase::SealedBatches* sealed_as_recorded(RoomFeed::Room* texts,
                                                             const std::vector<PendingEvent>& pending) {
    if (!texts || !texts->sealed || texts->sealed->entries.size() != pending.size()) return nullptr;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      const SealedAhead::Entry& expected = texts->sealed->entries[i];
      if (pending[i].timeline_index != expected.timeline_index || pending[i].key != expected.key ||
          pending[i].entry.flags != expected.flags)
        return nullptr;
    }
    return &texts->sealed->batches;
  }

  // `key`: the log's key of the event's ID, when computed ahead; `ahead`: its push actions and
  // `facts` what is read of it, when read ahead.
  base::Status record_timeline_event(std::string_view room_id, const json::object& event_in, std::string text,
                                     const EncryptedDatabase::EventKey* key, std::optional<PushActions>* ahead,
                                     const EventFacts* facts, RoomRecord& record, JoinedRoomSync& sync,
                                     std::vector<PendingEvent>& pending) {
    SyncTimelineEvent item;
    item.json = std::move(text);
    const json::object* event = &event_in;
    EventFacts read = facts ? *facts : facts_of(event_in);
    if (read.type == "m.room.encrypted") {
      std::optional<std::string> decrypted;
      if (ctx_.encryption) decrypted = ctx_.encryption->decrypt_room_event(room_id, item.json);
      if (decrypted) {
        if (auto parsed = base::parse_json(*decrypted); parsed && parsed->is_object()) {
          // Kept for the room: its pending entry points into it.
          event = &decrypted_.emplace_back(std::move(parsed->as_object()));
          item.json = std::move(*decrypted);
          read = facts_of(*event);
        } else {
          item.undecryptable = true;
        }
      } else {
        item.undecryptable = true;
      }
    }
    if (read.has_state_key) {
      const auto slot = read.slot();
      if (auto s = store_state(room_id, slot, item.json); !s) return s;
      if (read.type == "m.room.member" || read.type == "m.room.power_levels") room_context_.loaded = false;
      if (slot) written_.note(*event, slot->type, slot->state_key, ctx_.own_user_id);
    }
    const bool own = read.sender == ctx_.own_user_id;
    std::optional<PushActions> actions;
    if (!own) {
      if (ahead && *ahead && event == &event_in) {
        actions = std::move(**ahead);
      } else if (const PushRuleSet* rules = push_rules()) {
        RoomContext& c = context_for(room_id, record);
        PushContext context{room_id, ctx_.own_user_id, c.own_display_name, c.member_count,
                            c.power_levels ? &*c.power_levels : nullptr};
        actions = rules->evaluate(*event, context);
      }
    }
    const std::uint32_t flags = cached_flags(own, read.counts_as_message, actions);
    if (actions) item.push_actions = std::move(*actions);
    if (!read.event_id.empty()) {
      // A decrypted event is keyed by the ID it carries; the key read ahead is of the outer one.
      pending.push_back({{read.event_id, read.ts, flags}, read.type, read.sender, sync.timeline.size(),
                         event == &event_in ? key : nullptr});
    }
    sync.timeline.push_back(std::move(item));
    return base::ok();
  }

  base::Status record_receipts(std::string_view room_id, const json::object& content,
                               std::optional<std::pair<std::string, std::optional<std::int64_t>>>& own_receipt) {
    for (const auto& [event_id, by_type] : content) {
      if (!by_type.is_object()) continue;
      for (const auto& [receipt_type, by_user] : by_type.as_object()) {
        if (!by_user.is_object()) continue;
        for (const auto& [user_id, data] : by_user.as_object()) {
          const json::object* d = data.if_object();
          if (d && d->contains("thread_id")) continue;  // only unthreaded receipts are kept
          // The user is kept in the value too: the slot's key is hidden, and a room's receipts are listed.
          std::optional<std::int64_t> ts;
          if (d) {
            if (const json::value* t = d->if_contains("ts"); t && t->is_int64()) ts = t->as_int64();
          }
          // Built in the order of its keys, as it is written.
          json::value receipt(json::object_kind);
          receipt.as_object().reserve(3);
          receipt.as_object().emplace("event_id", event_id);
          if (ts) receipt.as_object().emplace("ts", *ts);
          receipt.as_object().emplace("user_id", user_id);
          if (auto s = db_.put({room_id, stored::kReceipt, receipt_type, stored::receipt_key_of(receipt_type, user_id)},
                               base::write_compact_in_stored_order(receipt));
              !s)
            return s;
          if (user_id == ctx_.own_user_id && (receipt_type == "m.read" || receipt_type == "m.read.private")) {
            // Of several own receipts in one response, the newest position wins.
            if (!own_receipt || (ts && (!own_receipt->second || *ts >= *own_receipt->second)))
              own_receipt.emplace(std::string(event_id), ts);
          }
        }
      }
    }
    return base::ok();
  }

  base::Status record_stripped_room(std::string_view room_id, const json::object& room, std::string_view membership,
                                    std::string_view section) {
    auto loaded = stored::load_room(db_, room_id);
    if (!loaded) return loaded.failure();
    RoomRecord record = *loaded ? std::move(**loaded) : RoomRecord{};
    RoomUpdate update{std::string(room_id), 0};
    if (!*loaded || record.membership != membership) update.reasons |= kMembershipChanged;
    record.room_id = std::string(room_id);
    record.membership = std::string(membership);
    if (const json::array* events = events_of(room, section)) {
      for (const auto& e : *events) {
        if (!e.is_object()) continue;
        const json::object& event = e.as_object();
        if (auto s = store_state(room_id, state_slot_of(event), json::serialize(e), stored::kStrippedState); !s) return s;
        if (text_member(event, "type") == "m.room.member" && text_member(event, "state_key") == ctx_.own_user_id) {
          const json::object* content = object_member(event, "content");
          const json::value* direct = content ? content->if_contains("is_direct") : nullptr;
          record.is_direct_invite = direct && direct->is_bool() && direct->as_bool();
        }
        update.reasons |= kStateChanged;
      }
    }
    if (auto s = stored::save_room(db_, record); !s) return s;
    if (update.reasons) out_.updates.push_back(std::move(update));
    return base::ok();
  }

  EncryptedDatabase& db_;
  const SyncRecording& ctx_;
  RecordedSync out_;
  std::optional<json::object> push_rules_;
  bool push_rules_loaded_ = false;
  std::optional<PushRuleSet> compiled_rules_;  // read from push_rules_ at the first event
  RoomContext room_context_;
  WrittenState written_;
  // The room's events decrypted in this response (a deque: what points into it stays put).
  std::deque<json::object> decrypted_;
};

}  // namespace

std::optional<CachedEvent> parse_cached_event(std::string_view stored) {
  size_t space = stored.find(' ');
  size_t newline = stored.find('\n');
  if (space == std::string_view::npos || newline == std::string_view::npos || space > newline) return std::nullopt;
  CachedEvent event;
  if (std::from_chars(stored.data(), stored.data() + space, event.flags).ec != std::errc()) return std::nullopt;
  if (std::from_chars(stored.data() + space + 1, stored.data() + newline, event.ts).ec != std::errc())
    return std::nullopt;
  event.json = stored.substr(newline + 1);
  return event;
}

base::Result<std::size_t> decrypt_cached_events_again(EncryptedDatabase& db, std::string_view room_id,
                                                      EncryptionHandler& encryption) {
  return db.rewrite_events(room_id, [&](std::string_view stored) -> std::optional<std::string> {
    auto cached = parse_cached_event(stored);
    if (!cached) return std::nullopt;
    auto event = base::parse_json(cached->json);
    if (!event || !event->is_object() || text_member(event->as_object(), "type") != "m.room.encrypted") return std::nullopt;
    auto decrypted = encryption.decrypt_room_event(room_id, cached->json);
    if (!decrypted) return std::nullopt;
    auto parsed = base::parse_json(*decrypted);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    std::string replaced(stored.substr(0, stored.size() - cached->json.size()));
    replaced += *decrypted;
    return replaced;
  });
}

base::Result<RecordedSync> record_sync_response(EncryptedDatabase& db, const json::object& response,
                                                const SyncRecording& context) {
  return Recorder(db, context).run(response);
}

namespace {

// The joined rooms of a response's text, with the rest of the text.
struct SplitResponse {
  std::string rest;
  std::vector<TextRoom> rooms;
};

// A room ID as a parser reads its key: escapes decoded, the text checked.
std::optional<std::string> room_key(std::string_view key) {
  if (base::is_plain_json_text(key)) return std::string(key);
  json::error_code ec;
  std::string quoted;
  quoted.reserve(key.size() + 2);
  quoted.append("\"").append(key).append("\"");
  json::value parsed = json::parse(quoted, ec);
  if (ec || !parsed.is_string()) return std::nullopt;
  return std::string(parsed.as_string());
}

// Nothing where a room ID does not read or comes twice (a parser keeps the last).
std::optional<SplitResponse> split_joined_rooms(std::string_view text) {
  auto taken = layout::take_out(text, "rooms", "join");
  if (!taken) return std::nullopt;
  SplitResponse split{std::move(taken->rest), {}};
  split.rooms.reserve(taken->members.size());
  std::unordered_set<std::string_view> seen;
  for (const auto& member : taken->members) {
    auto id = room_key(member.key);
    if (!id) return std::nullopt;
    split.rooms.push_back({std::move(*id), member.value});
  }
  for (const auto& room : split.rooms)
    if (!seen.insert(room.id).second) return std::nullopt;
  return split;
}

}  // namespace

base::Result<RecordedSync> record_sync_text(EncryptedDatabase& db, std::string_view text,
                                            const SyncRecording& context, std::size_t split_from) {
  std::optional<SplitResponse> split;
  if (text.size() >= split_from) split = split_joined_rooms(text);
  json::monotonic_resource arena;
  std::string error;
  auto parsed = parse_into(split ? std::string_view(split->rest) : text, arena, kResponseDepth, error);
  if (!parsed) return base::fail("the server's response could not be read: " + error);
  if (!parsed->is_object()) return base::fail("the server's sync response could not be read");
  if (!split) return Recorder(db, context).run(parsed->as_object());
  // Into a log without events (a first sync) the readers seal the rooms' batches ahead.
  std::optional<std::int64_t> first_seq;
  if (auto events = db.holds_any_events(); events && !*events)
    if (auto next = db.next_batch_seq()) first_seq = *next;
  RoomFeed rooms(std::move(split->rooms), db, first_seq);
  // The rows go to the file on a thread of their own while the next rooms are recorded.
  if (auto s = db.defer_writes(); !s) return s.failure();
  auto recorded = Recorder(db, context).run(parsed->as_object(), &rooms);
  auto written = db.finish_deferred_writes();
  if (recorded && !written) return written.failure();
  return recorded;
}

}  // namespace tovan::matrix
