/*
 * Suggests people to invite by collecting the members of the account's joined rooms. Locally known
 * members are merged first, and each room with an incomplete list also gets a spawned fetch. The
 * fetches share a semaphore and send their outcomes into a channel, and the command's own
 * coroutine merges them until all have answered or the deadline passes. Only that coroutine
 * touches the candidate map, so the map needs no lock. Whatever is cut, fails or comes too late
 * sets `partial` instead of failing the command.
 */
#include "bridge/people/invite_suggestions.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <optional>

#include "base/unicode.h"
#include "bridge/command_input.h"
#include "bridge/rooms/room_creation.h"
#include "bridge/runtime.h"
#include "bridge/sending/joined_room.h"
#include "bridge/sending/media_transfer_limiter.h"
#include "matrix/client.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::bridge {
namespace {

using Members = std::vector<matrix::RoomMember>;
// A finished fetch: the room label and its joined members, or nothing.
using FetchOutcome = std::optional<std::pair<std::string, Members>>;
using OutcomeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, FetchOutcome)>;

std::string room_label(const matrix::Room& room) {
  auto name = room.name();
  return name && !name->empty() ? *name : room.room_id();
}

Members only_joined(Members members) {
  std::erase_if(members, [](const matrix::RoomMember& m) { return m.membership != "join"; });
  return members;
}

// The room and label are taken by value because the fetch outlives the loop pass that spawned it.
// The time limit starts once the permit is there, so queueing does not use it up. A refused
// permit, a timeout and a failed load all come out as nothing.
asio::awaitable<FetchOutcome> fetch_room_members(matrix::Room room, std::string label,
                                                 std::shared_ptr<FairSemaphore> permits) {
  auto permit = co_await permits->acquire();
  if (!permit) co_return std::nullopt;
  auto loaded = co_await with_time_limit(room.load_members(), kSuggestionFetchLimit);
  if (!loaded || !*loaded) co_return std::nullopt;
  co_return FetchOutcome{std::in_place, std::move(label), only_joined(std::move(**loaded))};
}

// One spawned fetch and the means to cancel it on its own strand.
struct FetchTask {
  // The fetch runs on this strand and its cancellation is posted to it, because a cancellation
  // signal must not be emitted while the fetch is using it on another thread.
  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<asio::cancellation_signal> cancel = std::make_shared<asio::cancellation_signal>();
};

void cancel_all(std::vector<FetchTask>& tasks) {
  for (auto& task : tasks) {
    // The copied pointer keeps the signal alive until the posted call has run, since the task list
    // is cleared right away.
    asio::post(task.strand, [cancel = task.cancel] { cancel->emit(asio::cancellation_type::all); });
  }
  tasks.clear();
}

}  // namespace

// Adds one room's members to the map and returns true when the full map turned somebody new away.
// A room can be merged twice, first from the local list and then from its fetch.
bool merge_room_members(CandidateMap& candidates, const Members& members, std::string_view own_user_id,
                        const std::set<std::string>& excluded, const std::string& label) {
  bool turned_away = false;
  for (const matrix::RoomMember& member : members) {
    if (member.user_id == own_user_id || excluded.contains(member.user_id)) continue;
    auto found = candidates.find(member.user_id);
    // The limit stops new people only; someone already in the map still gains this room's label.
    if (found == candidates.end() && candidates.size() >= kSuggestionPeople) {
      turned_away = true;
      continue;
    }
    const bool named = member.display_name && !base::trim_white_space(*member.display_name).empty();
    const std::string& name = named ? *member.display_name : member.user_id;
    // The user ID stands in until a room supplies a real name, and the first real name then stays.
    // If three rooms give no name, "Ana" and "Anna" in that order, the result is "Ana".
    if (found == candidates.end()) {
      found = candidates.emplace(member.user_id, InviteCandidate{name, {}}).first;
    } else if (found->second.display_name == member.user_id) {
      found->second.display_name = name;
    }
    found->second.shared_rooms.insert(label);
  }
  return turned_away;
}

asio::awaitable<base::Result<json::value>> suggest_invitees(const json::value& payload, BridgeState&,
                                                           std::shared_ptr<matrix::Client> client) {
  auto own = client->user_id();
  if (!own) co_return base::fail("Not signed in");

  std::set<std::string> excluded;
  std::optional<std::string> target;
  // A payload that is not an object, or a `roomId` that is not a string, means suggestions without
  // a target room, not a failure.
  const json::object* object = payload.if_object();
  if (const json::value* room_id = object ? object->if_contains("roomId") : nullptr; room_id && room_id->is_string()) {
    target = std::string(room_id->get_string());
    auto room = joined_room(client.get(), *target);
    if (!room) co_return room.failure();
    // Unlike in the other rooms, a failure here ends the command: without this list, people
    // already in the target room would be suggested.
    auto members = room->members(false);
    if (!members) co_return members.failure();
    // Invited and banned people are excluded along with joined ones; only those who left can be
    // suggested again.
    for (const auto& member : *members)
      if (member.membership != "leave") excluded.insert(member.user_id);
  }

  std::vector<matrix::Room> rooms = client->rooms(matrix::Membership::joined);
  // Sorting makes the cut below, and the order in which local names are merged, independent of the
  // order the client returns.
  std::sort(rooms.begin(), rooms.end(),
            [](const matrix::Room& a, const matrix::Room& b) { return a.room_id() < b.room_id(); });
  // Done before the cut, so that neither the target nor a room with the metadata name takes up one
  // of the places.
  std::erase_if(rooms, [&](const matrix::Room& room) {
    if (target && room.room_id() == *target) return true;
    auto name = room.name();
    return name && *name == kMetadataRoomName;
  });
  bool partial = false;
  if (rooms.size() > kSuggestionRooms) {
    partial = true;
    rooms.erase(rooms.begin() + kSuggestionRooms, rooms.end());
  }

  auto executor = co_await asio::this_coro::executor;
  auto permits = std::make_shared<FairSemaphore>(kSuggestionFetches);
  // There is room for one outcome per fetch, so `try_send` never finds the buffer full, even when
  // nobody receives any more. The completion handlers share ownership because they may run after
  // this coroutine has ended.
  auto outcomes = std::make_shared<OutcomeChannel>(executor, kSuggestionRooms);
  std::vector<FetchTask> tasks;
  struct CancelOnExit {
    std::vector<FetchTask>& tasks;
    // Runs on every way out, including the deadline and an exception, and before `tasks` itself is
    // destroyed.
    ~CancelOnExit() { cancel_all(tasks); }
  } cancel_on_exit{tasks};

  CandidateMap candidates;
  for (const matrix::Room& room : rooms) {
    std::string label = room_label(room);
    if (auto members = room.members(false); !members) {
      partial = true;
    } else if (merge_room_members(candidates, only_joined(std::move(*members)), *own, excluded, label)) {
      partial = true;
    }
    if (room.members_complete()) continue;
    FetchTask task{asio::make_strand(executor)};
    asio::co_spawn(task.strand, fetch_room_members(room, std::move(label), permits),
                   asio::bind_cancellation_slot(task.cancel->slot(),
                                                [outcomes](std::exception_ptr failure, FetchOutcome outcome) {
                                                  // A fetch that threw still sends an empty outcome;
                                                  // otherwise the loop below would wait for it until
                                                  // the deadline.
                                                  if (failure) outcome.reset();
                                                  outcomes->try_send(boost::system::error_code(), std::move(outcome));
                                                }));
    tasks.push_back(std::move(task));
  }

  using namespace asio::experimental::awaitable_operators;
  // One deadline covers all the waiting. Each pass waits on the same timer without moving its
  // expiry, so slow answers cannot add up.
  asio::steady_timer deadline(executor, kSuggestionWaitLimit);
  for (std::size_t waiting = tasks.size(); waiting > 0; --waiting) {
    auto next = co_await (outcomes->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                          deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    // The timer won. People merged so far are kept, and the remaining fetches are cancelled on
    // exit.
    if (next.index() == 1) {
      partial = true;
      break;
    }
    auto& [error, outcome] = std::get<0>(next);
    if (error || !outcome) {
      partial = true;
    } else if (merge_room_members(candidates, outcome->second, *own, excluded, outcome->first)) {
      partial = true;
    }
  }

  json::array people;
  for (const auto& [user_id, candidate] : candidates) {
    json::array shared;
    for (const auto& label : candidate.shared_rooms) shared.emplace_back(label);
    people.push_back(json::object{{"userId", user_id},
                                  {"displayName", candidate.display_name},
                                  {"sharedRooms", std::move(shared)}});
  }
  co_return json::value(json::object{{"people", std::move(people)}, {"partial", partial}});
}

}  // namespace tovan::bridge
