/*
 * Turns the user's typing state into as few server requests as will do. handle_typing gets the
 * client's record of sent notices, lets plan_typing_notice decide and update it, and sends only
 * when the outcome is a start or a stop. No lock on the record is held while the request runs.
 */
#include "bridge/sending/typing.h"

#include <boost/json.hpp>

#include <mutex>

#include "base/json.h"
#include "bridge/command_input.h"
#include "matrix/client_operations.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace tovan::bridge {
namespace {

std::shared_ptr<TypingNotices> notices_for(BridgeState& state, const std::shared_ptr<matrix::Client>& client) {
  // The owner is a weak pointer, so the record does not keep a client alive. Once that client is
  // gone, lock() gives null, which differs from the new client, and a new record replaces the old.
  if (!state.typing_notices || state.typing_notices->owner.lock() != client) {
    state.typing_notices = std::make_shared<TypingNotices>();
    state.typing_notices->owner = client;
  }
  return state.typing_notices;
}

}  // namespace

TypingNotice choose_typing_notice(std::optional<std::chrono::steady_clock::duration> age, bool typing) {
  // With a start sent at 0 s, typing at 2 s sends nothing and at 3.5 s renews; stopping at 2 s or
  // 3.5 s sends a stop, at 5 s nothing.
  if (!age) return typing ? TypingNotice::start : TypingNotice::none;
  if (*age <= kTypingResendInterval) return typing ? TypingNotice::none : TypingNotice::stop;
  if (typing) return TypingNotice::start;  // renews the notice before it lapses
  // An older notice than its lifetime has already lapsed on the server.
  return *age <= kTypingNoticeLifetime ? TypingNotice::stop : TypingNotice::none;
}

TypingNotice plan_typing_notice(TypingNotices& notices, std::string_view room_id, bool typing,
                                std::chrono::steady_clock::time_point now) {
  TypingNotice notice;
  {
    std::shared_lock read(notices.mutex);
    std::optional<std::chrono::steady_clock::duration> age;
    if (auto found = notices.sent_at.find(room_id); found != notices.sent_at.end()) age = now - found->second;
    notice = choose_typing_notice(age, typing);
  }
  if (notice == TypingNotice::none) return notice;
  // A shared lock cannot be upgraded, so it was released first. The entry may have changed in
  // between and is looked up anew before erasing.
  std::unique_lock write(notices.mutex);
  if (notice == TypingNotice::start) {
    notices.sent_at.insert_or_assign(std::string(room_id), now);
  } else if (auto found = notices.sent_at.find(room_id); found != notices.sent_at.end()) {
    notices.sent_at.erase(found);
  }
  return notice;
}

asio::awaitable<base::Result<json::value>> handle_typing(const json::value& payload, BridgeState& state,
                                                        std::shared_ptr<matrix::Client> client) {
  auto room = payload_joined_room(payload, client.get());
  if (!room) co_return room.failure();
  // Only a JSON true means typing; any other value or none means stopped.
  const bool typing = base::bool_member(payload.as_object(), "typing").value_or(false);

  auto notices = notices_for(state, client);
  const TypingNotice notice =
      plan_typing_notice(*notices, room->id.text(), typing, std::chrono::steady_clock::now());
  if (notice == TypingNotice::none) co_return json::value(json::object());
  auto sent = co_await matrix::set_typing(*client, room->id, notice == TypingNotice::start,
                                          std::chrono::duration_cast<std::chrono::milliseconds>(kTypingNoticeLifetime));
  if (!sent) co_return sent.failure();
  co_return json::value(json::object());
}

}  // namespace tovan::bridge
