#pragma once
// Room information updates: what changed in which room after each recorded sync.
// Each receiver has a bounded queue; one that falls behind loses the oldest updates and is told it
// missed some.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace tovan::matrix {

enum RoomUpdateReason : std::uint32_t {
  kMembershipChanged = 1u << 0,  // the user's own membership (joined, invited, left, knocked, banned)
  kStateChanged = 1u << 1,       // state events, members included
  kTimelineChanged = 1u << 2,
  kReadReceiptsChanged = 1u << 3,  // read receipts and the unread counts were recomputed
  kAccountDataChanged = 1u << 4,
  kTypingChanged = 1u << 5,
  kSummaryChanged = 1u << 6,       // heroes, member counts, server counts
  kNotificationModeChanged = 1u << 7,
};

struct RoomUpdate {
  std::string room_id;
  std::uint32_t reasons = 0;
  bool has(RoomUpdateReason reason) const { return (reasons & reason) != 0; }
};

class RoomUpdateReceiver {
 public:
  struct Next {
    enum class Kind { update, missed, closed } kind = Kind::closed;
    RoomUpdate update;  // for Kind::update
  };
  // Waits for the next update. `missed` once after updates were dropped for this
  // receiver; `closed` when the client is gone.
  boost::asio::awaitable<Next> next();

  struct State;
  explicit RoomUpdateReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// The sending side, owned by the client.
class RoomUpdateHub {
 public:
  explicit RoomUpdateHub(std::size_t capacity = 1024) : capacity_(capacity) {}
  ~RoomUpdateHub();  // closes every receiver
  RoomUpdateReceiver subscribe();
  void publish(const RoomUpdate& update);
  void close();

 private:
  struct Impl;
  std::size_t capacity_;
  std::shared_ptr<Impl> impl_ = nullptr;
  std::shared_ptr<Impl> impl();
};

}  // namespace tovan::matrix
