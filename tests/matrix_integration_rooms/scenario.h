#pragma once
// What the scenario tests share: the run's homeserver, users with a library Api each, and a
// way to drive an awaitable from the test thread.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "matrix/api.h"
#include "matrix/identifiers.h"
#include "matrix/membership.h"
#include "matrix/endpoints/membership.h"
#include "tests/matrix/run_async.h"
#include "tests/support/homeserver.h"

namespace tovan::matrix::scenario {

// Drives an awaitable from the test thread.
template <typename T>
T run(boost::asio::awaitable<T> task) {
  return testing::run_async(std::move(task));
}

// A registered user and an Api signed in as that user.
struct Person {
  test::TestUser account;
  std::unique_ptr<Api> api;
  UserId id() const { return *parse_user_id(account.user_id); }
};

inline std::optional<Person> make_person(const test::Homeserver& server, std::string_view prefix) {
  auto account = test::register_user(server, prefix);
  EXPECT_TRUE(account) << account.error();
  if (!account) return std::nullopt;
  Person person{*account, std::make_unique<Api>(server.base_url)};
  person.api->set_tokens(AccessTokens{account->access_token, std::nullopt});
  return person;
}

// A public room that `owner` creates and `guest` joins; nothing when either step fails.
inline std::optional<RoomId> shared_public_room(const Person& owner, const Person& guest) {
  CreateRoomRequest request;
  request.preset = "public_chat";
  auto room = run(create_room(*owner.api, request));
  EXPECT_TRUE(room) << room.error();
  if (!room) return std::nullopt;
  auto joined = run(join_room(*guest.api, *parse_room_id_or_alias(room->text()), {}));
  EXPECT_TRUE(joined) << joined.error();
  if (!joined) return std::nullopt;
  return *room;
}

inline RoomId room_id(std::string_view text) { return *parse_room_id(text); }
inline EventId event_id(std::string_view text) { return *parse_event_id(text); }

}  // namespace tovan::matrix::scenario
