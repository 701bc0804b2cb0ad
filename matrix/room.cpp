/*
 * Answers questions about one room from the client's local store, parsing the stored JSON again on
 * each call instead of caching it. Membership, counts, typing and unread data come from the room's
 * record. Name, topic, creators and the like come from state events, read through state_event(),
 * which picks stripped or full state by the record's membership. Two coroutines, load_members()
 * and request_encryption_state(), ask the server when the store has no answer; they write what
 * they learn to the store and then answer from it. Callers that ask the same thing at once share
 * one request through core.fetches, guarded by core.mutex.
 */
#include "matrix/room.h"

#include <boost/json.hpp>

#include <algorithm>
#include <map>

#include "base/json.h"
#include "matrix/detail/client_core.h"
#include "matrix/detail/merged_fetch.h"
#include "matrix/detail/room_name.h"
#include "matrix/detail/room_record.h"
#include "matrix/detail/sync_engine.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::matrix {
namespace {

// A caller's place in the merged fetch for `key`: the first caller leads and makes the request,
// later callers wait for its outcome.
struct FetchTurn {
  // Shared ownership keeps the outcome reachable for waiters after the leader has erased the slot
  // from core.fetches.
  std::shared_ptr<MergedFetch> fetch;
  // True for the caller that created the slot. That caller must call finish() on the fetch, since
  // the others are suspended in wait() for its status.
  bool leader;
};

// Looks up and fills the slot under one lock, so two callers cannot both become leader. For a new
// key, operator[] inserts a null pointer, which the second half replaces: the first caller gets
// {slot, true}, and a second one arriving before the erase gets {same slot, false}.
FetchTurn join_fetch(ClientCore& core, const std::string& key) {
  std::lock_guard lock(core.mutex);
  auto& slot = core.fetches[key];
  if (slot) return {slot, false};
  slot = std::make_shared<MergedFetch>();
  return {slot, true};
}

// Frees the leader's slot when its request is over, so the next caller asks the server again.
struct FetchSlotRelease {
  ClientCore& core;
  // Held by reference, so the string must outlive this object. Both coroutines declare the key as
  // a local before the release object, which is destroyed first.
  const std::string& key;
  // In both coroutines this runs at the end of the leader's block, after finish() has handed over
  // the status. The erase takes the mutex again because join_fetch() released it before the
  // request began.
  ~FetchSlotRelease() {
    std::lock_guard lock(core.mutex);
    core.fetches.erase(key);
  }
};

using stored::RoomRecord;

// Caps the list that heroes() works out itself; a list found in the record is returned at its full
// length.
constexpr std::size_t kMaxComputedHeroes = 5;

using base::parse_object;
using base::text_member;

// Folds no store, a failed read, an absent record and an unreadable one into nullopt, so callers
// cannot tell these apart. The room ID is the last part of the key here, while state, receipts and
// room account data have it first.
std::optional<RoomRecord> load_record(ClientCore& core, std::string_view room_id) {
  if (!core.state) return std::nullopt;
  auto text = core.state->get({"", stored::kRoom, "", room_id});
  if (!text || !*text) return std::nullopt;
  auto record = RoomRecord::from_json(**text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

// A missing record counts as full state, as does every membership but these two.
bool uses_stripped_state(const std::optional<RoomRecord>& record) {
  return record && (record->membership == "invite" || record->membership == "knock");
}

// Leaves display_name and avatar_url unset when they are absent or not strings. The user ID comes
// from the state key and may come out empty, so callers must drop such a member.
RoomMember member_from(const json::object& event) {
  RoomMember m;
  m.user_id = std::string(text_member(event, "state_key"));
  if (const json::value* c = event.if_contains("content"); c && c->is_object()) {
    const json::object& content = c->as_object();
    m.membership = std::string(text_member(content, "membership"));
    if (const json::value* n = content.if_contains("displayname"); n && n->is_string())
      m.display_name = std::string(n->as_string());
    if (const json::value* a = content.if_contains("avatar_url"); a && a->is_string())
      m.avatar_url = std::string(a->as_string());
  }
  // A former member's leave event carries no name: the one it replaced does.
  if (!m.display_name && m.membership != "join" && m.membership != "invite") {
    // Each level is checked for its type before going deeper, as any of them may be missing. A
    // leave event without a name but with prev_content {"displayname": "Ann"} yields "Ann". A
    // displayname that is present but empty counts as set and stops this fallback.
    const json::value* u = event.if_contains("unsigned");
    const json::value* prev = u && u->is_object() ? u->as_object().if_contains("prev_content") : nullptr;
    const json::value* n = prev && prev->is_object() ? prev->as_object().if_contains("displayname") : nullptr;
    if (n && n->is_string()) m.display_name = std::string(n->as_string());
  }
  return m;
}

}  // namespace

// Nothing is read here. The methods dereference core_ without a check, so it must not be null.
Room::Room(std::shared_ptr<ClientCore> core, std::string room_id) : core_(std::move(core)), room_id_(std::move(room_id)) {}

// Maps the record's membership text, with a missing record giving left. Any text other than the
// four below goes on to the user's own member event.
Membership Room::membership() const {
  auto record = load_record(*core_, room_id_);
  if (!record) return Membership::left;
  if (record->membership == "join") return Membership::joined;
  if (record->membership == "invite") return Membership::invited;
  if (record->membership == "knock") return Membership::knocked;
  if (record->membership == "ban") return Membership::banned;
  // A room the user was banned from arrives among the left rooms: its own member
  // event tells the ban apart.
  const std::string own = core_->own_user_id();
  if (!own.empty()) {
    // The invite and knock cases have returned by now, so this lookup is meant for the full state.
    // A failed read, a missing event or unreadable JSON all end in left.
    auto event = state_event("m.room.member", own);
    if (event && *event) {
      auto parsed = parse_object(**event);
      const json::value* content = parsed ? parsed->if_contains("content") : nullptr;
      if (content && content->is_object() && text_member(content->as_object(), "membership") == "ban")
        return Membership::banned;
    }
  }
  return Membership::left;
}

// Returns the whole event as JSON text, not just its content. An empty optional means that no such
// event is stored; a failure means that the store could not be read.
base::Result<std::optional<std::string>> Room::state_event(std::string_view type, std::string_view state_key) const {
  if (!core_->state) return base::fail("the client has no store");
  auto record = load_record(*core_, room_id_);
  std::string key = stored::state_key_of(type, state_key);
  if (uses_stripped_state(record)) {
    auto stripped = core_->state->get({room_id_, stored::kStrippedState, type, key});
    // A failure or a hit ends the lookup here; a miss goes on to the full state. So an invited
    // room whose stripped state lacks a topic can still yield one stored as full state.
    if (!stripped || *stripped) return stripped;
  }
  return core_->state->get({room_id_, stored::kState, type, key});
}

// Lists one kind of state, without the fallback of state_event(): for an invited or knocked room
// the result holds stripped events alone.
base::Result<std::vector<std::string>> Room::state_events(std::string_view type) const {
  if (!core_->state) return base::fail("the client has no store");
  auto record = load_record(*core_, room_id_);
  return core_->state->list(room_id_, uses_stripped_state(record) ? stored::kStrippedState : stored::kState, type);
}

// Only a failed read is reported as a failure. An unknown user, unreadable JSON and an event
// without a state key all give an empty optional.
base::Result<std::optional<RoomMember>> Room::member(std::string_view user_id) const {
  auto text = state_event("m.room.member", user_id);
  if (!text) return text.failure();
  if (!*text) return std::optional<RoomMember>();
  auto event = parse_object(**text);
  if (!event) return std::optional<RoomMember>();
  RoomMember m = member_from(*event);
  if (m.user_id.empty()) return std::optional<RoomMember>();
  return std::optional<RoomMember>(std::move(m));
}

namespace {
std::optional<json::object> state_content(const Room& room, std::string_view type, std::string_view state_key = "") {
  auto text = room.state_event(type, state_key);
  if (!text || !*text) return std::nullopt;
  auto event = parse_object(**text);
  if (!event) return std::nullopt;
  const json::value* content = event->if_contains("content");
  if (!content || !content->is_object()) return std::nullopt;
  // Copies the object out, because the parsed event that owns it ends with this call.
  return content->as_object();
}

// Passes an empty string through as a value; name(), avatar_url() and canonical_alias() turn it
// into nullopt themselves.
std::optional<std::string> content_text(const Room& room, std::string_view type, std::string_view key) {
  auto content = state_content(room, type);
  if (!content) return std::nullopt;
  const json::value* v = content->if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}
}  // namespace

std::optional<std::string> Room::room_type() const { return content_text(*this, "m.room.create", "type"); }
// An unset type compares unequal to the text, so a room without one is not a space.
bool Room::is_space() const { return room_type() == "m.space"; }
std::string Room::room_version() const {
  // The event is fetched here first because content_text() gives nullopt both for a missing event
  // and for a missing key, and the two need different answers: "unknown" and "1".
  auto text = state_event("m.room.create", "");
  if (!text || !*text) return "unknown";
  // A creation event without room_version made a version 1 room.
  return content_text(*this, "m.room.create", "room_version").value_or("1");
}

std::vector<std::string> Room::creators() const {
  std::vector<std::string> out;
  auto text = state_event("m.room.create", "");
  if (!text || !*text) return out;
  auto event = parse_object(**text);
  if (!event) return out;
  // Older room versions name the creator in the content (the sender otherwise); in version 12,
  // whose creators are privileged, the sender is the creator and additional_creators follow.
  const json::object* content = event->if_contains("content") ? event->at("content").if_object() : nullptr;
  const bool privileged = content && text_member(*content, "room_version") == "12";
  // The view points into the parsed event, which must stay alive until the ID is copied into the
  // list. In version 12 it is left empty, so a creator key in the content is ignored and the
  // sender is taken.
  std::string_view creator = content && !privileged ? text_member(*content, "creator") : std::string_view();
  out.emplace_back(creator.empty() ? text_member(*event, "sender") : creator);
  if (privileged) {
    // Keeps the sender first and drops repeats: sender @a:x with additional_creators ["@b:x",
    // "@a:x"] gives @a:x, @b:x.
    if (const json::value* extra = content->if_contains("additional_creators"); extra && extra->is_array())
      for (const auto& c : extra->as_array())
        if (c.is_string() && std::find(out.begin(), out.end(), c.as_string()) == out.end())
          out.emplace_back(c.as_string());
  }
  return out;
}

std::optional<std::string> Room::name() const {
  auto name = content_text(*this, "m.room.name", "name");
  // An empty name counts as none, which lets display_name() move on to the alias and then to the
  // members.
  if (!name || name->empty()) return std::nullopt;
  return name;
}
std::optional<std::string> Room::topic() const { return content_text(*this, "m.room.topic", "topic"); }
std::optional<std::string> Room::avatar_url() const {
  auto url = content_text(*this, "m.room.avatar", "url");
  if (!url || url->empty()) return std::nullopt;
  return url;
}
std::optional<std::string> Room::canonical_alias() const {
  auto alias = content_text(*this, "m.room.canonical_alias", "alias");
  if (!alias || alias->empty()) return std::nullopt;
  return alias;
}

std::vector<std::string> Room::pinned_events() const {
  std::vector<std::string> out;
  auto content = state_content(*this, "m.room.pinned_events");
  if (!content) return out;
  if (const json::value* pinned = content->if_contains("pinned"); pinned && pinned->is_array())
    for (const auto& id : pinned->as_array())
      if (id.is_string()) out.emplace_back(id.as_string());
  return out;
}

// Collects into a map keyed by user ID, so each user appears once and the result is sorted by ID,
// an order that heroes() relies on. Events that cannot be parsed or have no state key are skipped;
// a failed read fails the whole call.
base::Result<std::vector<RoomMember>> Room::members(bool active_only) const {
  if (!core_->state) return base::fail("the client has no store");
  auto record = load_record(*core_, room_id_);
  std::map<std::string, RoomMember> by_user;
  auto collect = [&](std::string_view kind) -> base::Status {
    auto events = core_->state->list(room_id_, kind, "m.room.member");
    if (!events) return events.failure();
    for (const auto& text : *events) {
      auto event = parse_object(text);
      if (!event) continue;
      RoomMember m = member_from(*event);
      if (m.user_id.empty()) continue;
      by_user[m.user_id] = std::move(m);  // stripped state wins for invitations
    }
    return base::ok();
  };
  // The full state has to be collected first, since the second pass overwrites entries of the same
  // user.
  if (auto s = collect(stored::kState); !s) return s.failure();
  if (uses_stripped_state(record)) {
    if (auto s = collect(stored::kStrippedState); !s) return s.failure();
  }
  std::vector<RoomMember> out;
  for (auto& [id, m] : by_user) {
    // Leaves out former, banned and knocking users; invited ones count as active.
    if (active_only && m.membership != "join" && m.membership != "invite") continue;
    out.push_back(std::move(m));
  }
  return out;
}

// The flag is set by load_members() once the server's list is stored. Without a record the answer
// is false.
bool Room::members_complete() const {
  auto record = load_record(*core_, room_id_);
  return record && record->members_complete;
}

std::vector<std::string> Room::heroes() const {
  auto record = load_record(*core_, room_id_);
  // A list in the record is used even if it is empty; the computation below is for a record that
  // has none.
  if (record && record->heroes) return *record->heroes;
  // Without a summary from the server: the other members, by user ID.
  std::vector<std::string> out;
  const std::string own = core_->own_user_id();
  auto members = this->members(false);
  if (!members) return out;
  // Active members are tried first, and former ones only when no other active member exists. With
  // seven others active, the first five by user ID are returned; with none active and two gone,
  // those two are.
  for (bool active : {true, false}) {
    for (const auto& m : *members) {
      bool is_active = m.membership == "join" || m.membership == "invite";
      if (m.user_id == own || is_active != active) continue;
      out.push_back(m.user_id);
      if (out.size() == kMaxComputedHeroes) return out;
    }
    if (!out.empty()) return out;  // former members only name an empty room
  }
  return out;
}

// Prefers the count in the record. The fallback counts stored member events, so it can fall short
// of the real number until the full list is loaded, and it gives 0 when the store cannot be read.
std::uint64_t Room::joined_member_count() const {
  auto record = load_record(*core_, room_id_);
  if (record && record->joined_count) return *record->joined_count;
  auto members = this->members(true);
  if (!members) return 0;
  return std::count_if(members->begin(), members->end(), [](const RoomMember& m) { return m.membership == "join"; });
}

std::uint64_t Room::invited_member_count() const {
  auto record = load_record(*core_, room_id_);
  if (record && record->invited_count) return *record->invited_count;
  auto members = this->members(true);
  if (!members) return 0;
  return std::count_if(members->begin(), members->end(), [](const RoomMember& m) { return m.membership == "invite"; });
}

base::Result<std::string> Room::display_name() const {
  if (!core_->state) return base::fail("the client has no store");
  RoomNameInputs inputs;
  inputs.name = name().value_or("");
  inputs.canonical_alias = canonical_alias().value_or("");
  // A name or an alias is enough, so the costlier member lookup below is skipped.
  if (!inputs.name.empty() || !inputs.canonical_alias.empty()) return compute_room_display_name(std::move(inputs));

  // Former members are included, because heroes() may name them when the room has no other active
  // member.
  auto members = this->members(false);
  if (!members) return members.failure();
  // Display names shared by several active members are told apart by user ID.
  std::map<std::string, int> name_uses;
  for (const auto& m : *members)
    if ((m.membership == "join" || m.membership == "invite") && m.display_name && !m.display_name->empty())
      ++name_uses[*m.display_name];
  // Turns each hero into a label, in the order heroes() gives. With two active members called
  // "Ann", the hero @ann:x becomes "Ann (@ann:x)". A former member's name is not counted in
  // name_uses, so it gets the ID only if at least two active members share it.
  for (const auto& hero : heroes()) {
    auto it = std::find_if(members->begin(), members->end(), [&](const RoomMember& m) { return m.user_id == hero; });
    if (it == members->end() || !it->display_name || it->display_name->empty()) {
      // The bare ID stands in for a hero without a usable name, or one whose member event is not
      // stored, which can happen while the member list is incomplete.
      inputs.hero_names.push_back(hero);
    } else if (name_uses[*it->display_name] > 1) {
      inputs.hero_names.push_back(*it->display_name + " (" + hero + ")");
    } else {
      inputs.hero_names.push_back(*it->display_name);
    }
  }
  inputs.joined_member_count = joined_member_count();
  inputs.invited_member_count = invited_member_count();
  return compute_room_display_name(std::move(inputs));
}

// Ensures that the full member list is stored, then returns the joined and invited members. Leader
// and waiters both read the result from the store, so only a status passes between them.
asio::awaitable<base::Result<std::vector<RoomMember>>> Room::load_members() {
  if (!core_->state) co_return base::fail("the client has no store");
  if (members_complete()) co_return members(true);
  const std::string key = "members|" + room_id_;
  auto [fetch, leader] = join_fetch(*core_, key);
  base::Status status;
  if (leader) {
    FetchSlotRelease done{*core_, key};
    ApiCall call;
    call.path = {"_matrix", "client", "v3", "rooms", room_id_, "members"};
    // The coroutine is suspended here without holding core.mutex, so other callers can join the
    // fetch meanwhile.
    auto outcome = co_await core_->api.call(std::move(call));
    if (!outcome.ok) {
      status = base::fail(outcome.error);
    } else {
      const json::object* obj = outcome.body.if_object();
      const json::value* chunk = obj ? obj->if_contains("chunk") : nullptr;
      if (!chunk || !chunk->is_array()) {
        status = base::fail("the server's member list could not be read");
      } else {
        // Members and the completeness flag are written in one transaction, so that the flag is
        // not stored without the list it vouches for.
        status = core_->state->transaction([&](EncryptedDatabase& db) -> base::Status {
          for (const auto& e : chunk->as_array()) {
            if (!e.is_object()) continue;
            const json::object& event = e.as_object();
            std::string_view user = text_member(event, "state_key");
            // Skips entries that are not member events or name no user, rather than failing the
            // whole list.
            if (text_member(event, "type") != "m.room.member" || user.empty()) continue;
            if (auto s = db.put({room_id_, stored::kState, "m.room.member", stored::state_key_of("m.room.member", user)},
                                json::serialize(e));
                !s)
              return s;
          }
          // The record is loaded again inside the transaction because save_room() writes it back
          // whole, and a copy from before the request could undo changes made during it.
          auto record = stored::load_room(db, room_id_);
          if (!record) return record.failure();
          if (*record) {
            (*record)->members_complete = true;
            return stored::save_room(db, **record);
          }
          // Without a record the members are still stored, but the flag is not, so a later call
          // asks the server again.
          return base::ok();
        });
      }
    }
    // Reached for failures as well, so waiters get the leader's error instead of waiting on.
    fetch->finish(status);
  } else {
    status = co_await fetch->wait();
  }
  if (!status) co_return status.failure();
  co_return members(true);
}

// A stored encryption event means encrypted, whatever its content. With none found, unencrypted
// needs grounds: the server was asked and had none, or the room is joined with its full member
// list loaded. Otherwise the answer is unknown, which is what makes request_encryption_state()
// ask.
EncryptionState Room::encryption_state() const {
  auto event = state_event("m.room.encryption", "");
  if (event && *event) return EncryptionState::encrypted;
  auto record = load_record(*core_, room_id_);
  if (record && record->encryption_checked) return EncryptionState::unencrypted;
  if (record && record->membership == "join" && record->members_complete) return EncryptionState::unencrypted;
  return EncryptionState::unknown;
}

asio::awaitable<base::Result<EncryptionState>> Room::request_encryption_state() {
  EncryptionState known = encryption_state();
  if (known != EncryptionState::unknown) co_return known;
  if (!core_->state) co_return base::fail("the client has no store");
  const std::string key = "encryption|" + room_id_;
  auto [fetch, leader] = join_fetch(*core_, key);
  base::Status status;
  if (leader) {
    FetchSlotRelease done{*core_, key};
    ApiCall call;
    call.path = {"_matrix", "client", "v3", "rooms", room_id_, "state", "m.room.encryption", ""};
    auto outcome = co_await core_->api.call(std::move(call));
    if (outcome.ok && outcome.body.is_object()) {
      // The server's answer is the bare content, so it is wrapped into an event; readers such as
      // state_content() look for a content member.
      json::object event{{"content", outcome.body},
                         {"state_key", ""},
                         {"type", "m.room.encryption"}};
      status = core_->state->put({room_id_, stored::kState, "m.room.encryption",
                                  stored::state_key_of("m.room.encryption", "")},
                                 base::write_compact(event));
    } else if (outcome.status == 404 && outcome.errcode == "M_NOT_FOUND") {
      // This pair of status and error code is a definite answer that the event does not exist, so
      // it is remembered in the record and not asked again. A 404 with another code is a failure
      // and leaves the state unknown.
      status = core_->state->transaction([&](EncryptedDatabase& db) -> base::Status {
        auto record = stored::load_room(db, room_id_);
        if (!record) return record.failure();
        if (!*record) return base::ok();
        (*record)->encryption_checked = true;
        return stored::save_room(db, **record);
      });
    } else {
      // The fallback text covers a successful response whose body is not an object, where the
      // error may be empty.
      status = base::fail(outcome.error.empty() ? "the server's answer could not be read" : outcome.error);
    }
    fetch->finish(status);
  } else {
    status = co_await fetch->wait();
  }
  if (!status) co_return status.failure();
  // Worked out afresh from the store, so leader and waiters answer alike. It can still be unknown,
  // for instance when the room has no record to hold the flag.
  co_return encryption_state();
}

// Searches the m.direct account data, which maps user IDs to room lists, in reverse. With {"@a:x":
// ["!r1", "!r2"], "@b:x": ["!r2"]}, room !r2 gives both users and !r1 gives @a:x. Absent or
// malformed data gives an empty list, not a failure.
base::Result<std::vector<std::string>> Room::direct_targets() const {
  if (!core_->state) return base::fail("the client has no store");
  auto direct = core_->state->get({"", stored::kAccountData, "", "m.direct"});
  if (!direct) return direct.failure();
  std::vector<std::string> targets;
  if (!*direct) return targets;
  auto event = parse_object(**direct);
  const json::value* content = event ? event->if_contains("content") : nullptr;
  if (!content || !content->is_object()) return targets;
  for (const auto& [user, rooms] : content->as_object()) {
    if (!rooms.is_array()) continue;
    const auto& list = rooms.as_array();
    if (std::any_of(list.begin(), list.end(), [&](const json::value& r) { return r.is_string() && r.as_string() == room_id_; }))
      targets.emplace_back(user);
  }
  return targets;
}

base::Result<bool> Room::is_direct() const {
  auto targets = direct_targets();
  if (!targets) return targets.failure();
  if (!targets->empty()) return true;
  auto record = load_record(*core_, room_id_);
  // An invitation can be flagged as direct before the room appears in m.direct; the flag counts
  // only while the membership is still invite.
  return record && record->membership == "invite" && record->is_direct_invite;
}

// The first type with readable content decides, even when it says false or lacks unread. With
// {"unread": false} under the first and {"unread": true} under the second, the result is false.
bool Room::marked_unread() const {
  for (std::string_view type : {"m.marked_unread", "com.famedly.marked_unread"}) {
    auto text = account_data(type);
    if (!text || !*text) continue;
    auto content = parse_object(**text);
    if (!content) continue;
    const json::value* unread = content->if_contains("unread");
    return unread && unread->is_bool() && unread->as_bool();
  }
  return false;
}

UnreadCounts Room::unread_counts() const {
  auto record = load_record(*core_, room_id_);
  return record ? record->unread : UnreadCounts{};
}

std::optional<LatestEvent> Room::latest_event() const {
  auto record = load_record(*core_, room_id_);
  return record ? record->latest : std::nullopt;
}

// Gives nullopt both for no receipt and for a failed read; read_receipt() keeps the two apart.
std::optional<Receipt> Room::receipt(std::string_view receipt_type, std::string_view user_id) const {
  auto found = read_receipt(receipt_type, user_id);
  return found ? *found : std::nullopt;
}

base::Result<std::optional<Receipt>> Room::read_receipt(std::string_view receipt_type,
                                                        std::string_view user_id) const {
  if (!core_->state) return base::fail("the client has no store");
  auto text = core_->state->get({room_id_, stored::kReceipt, receipt_type, stored::receipt_key_of(receipt_type, user_id)});
  if (!text) return text.failure();
  if (!*text) return std::optional<Receipt>();
  auto obj = parse_object(**text);
  if (!obj) return std::optional<Receipt>();
  Receipt r{std::string(text_member(*obj, "event_id")), std::nullopt};
  // The timestamp stays unset if it is missing or not a signed integer; the receipt is returned
  // all the same.
  if (const json::value* ts = obj->if_contains("ts"); ts && ts->is_int64()) r.ts = ts->as_int64();
  return std::optional<Receipt>(std::move(r));
}

// Unreadable values are skipped, so the result may be shorter than the stored list.
base::Result<std::vector<UserReceipt>> Room::receipts(std::string_view receipt_type) const {
  if (!core_->state) return base::fail("the client has no store");
  auto values = core_->state->list(room_id_, stored::kReceipt, receipt_type);
  if (!values) return values.failure();
  std::vector<UserReceipt> found;
  found.reserve(values->size());
  for (const std::string& text : *values) {
    auto obj = parse_object(text);
    if (!obj) continue;
    // Receipts stored before the user was kept in the value cannot be attributed; the next
    // receipt of that user replaces them.
    const std::string_view user = text_member(*obj, "user_id");
    if (user.empty()) continue;
    UserReceipt r{std::string(user), std::string(text_member(*obj, "event_id")), std::nullopt};
    if (const json::value* ts = obj->if_contains("ts"); ts && ts->is_int64()) r.ts = ts->as_int64();
    found.push_back(std::move(r));
  }
  return found;
}

std::vector<std::string> Room::typing_users() const {
  auto record = load_record(*core_, room_id_);
  return record ? record->typing : std::vector<std::string>{};
}

// Returns the content alone, unlike state_event(), which returns the whole event. An entry that is
// stored but unreadable or without content gives "{}", so callers can tell it from one that is
// absent.
base::Result<std::optional<std::string>> Room::account_data(std::string_view type) const {
  if (!core_->state) return base::fail("the client has no store");
  auto text = core_->state->get({room_id_, stored::kAccountData, "", type});
  if (!text) return text.failure();
  if (!*text) return std::optional<std::string>();
  auto event = parse_object(**text);
  const json::value* content = event ? event->if_contains("content") : nullptr;
  return std::optional<std::string>(content ? base::write_compact(*content) : std::string("{}"));
}

namespace {
std::string_view mode_text(NotificationMode mode) {
  switch (mode) {
    case NotificationMode::all: return "all";
    case NotificationMode::mentions: return "mentions";
    case NotificationMode::mute: return "mute";
  }
  // Reached only for a value outside the enumerators, which is treated as all.
  return "all";
}
}  // namespace

std::optional<NotificationMode> Room::cached_notification_mode() const {
  auto record = load_record(*core_, room_id_);
  if (!record || !record->notification_mode) return std::nullopt;
  // Reverses mode_text() by trying each mode, so the spellings are kept in one place. Text that
  // matches none gives nullopt.
  for (auto mode : {NotificationMode::all, NotificationMode::mentions, NotificationMode::mute})
    if (*record->notification_mode == mode_text(mode)) return mode;
  return std::nullopt;
}

base::Status Room::set_cached_notification_mode(NotificationMode mode) {
  if (!core_->state) return base::fail("the client has no store");
  bool changed = false;
  auto status = core_->state->transaction([&](EncryptedDatabase& db) -> base::Status {
    auto record = stored::load_room(db, room_id_);
    if (!record) return record.failure();
    // Here a missing record is an error, since there is nowhere to keep the mode.
    if (!*record) return base::fail("the room is not known");
    // An unset mode compares unequal, so the first call stores the mode even when it is all.
    // Setting the same mode again writes nothing and leaves changed false.
    if ((*record)->notification_mode == mode_text(mode)) return base::ok();
    (*record)->notification_mode = std::string(mode_text(mode));
    changed = true;
    return stored::save_room(db, **record);
  });
  // Published after the transaction has succeeded, so a listener that reads the mode back finds
  // the new value. A failed or needless write sends no update.
  if (status && changed) core_->updates.publish({room_id_, kNotificationModeChanged});
  return status;
}

base::Result<std::vector<std::string>> Room::latest_events(std::size_t limit) const {
  if (!core_->state) return base::fail("the client has no store");
  std::vector<std::string> out;
  auto status = core_->state->read([&](EncryptedDatabase& db) -> base::Status {
    auto events = db.latest_events(room_id_, limit);
    if (!events) return events.failure();
    // The limit was applied to stored events before parsing, and entries that cannot be parsed are
    // dropped, so fewer than limit may be returned.
    for (const auto& stored : *events)
      if (auto entry = parse_cached_event(stored)) out.emplace_back(entry->json);
    return base::ok();
  });
  if (!status) return status.failure();
  return out;
}

}  // namespace tovan::matrix
