#pragma once
// Which new messages and invitations become notification items for the desktop's
// toasts. The caller holds the notification lock (and for messages the view lock).

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/application.h"
#include "core/notification_tracker.h"

namespace tovan::core {

// Seen message keys kept by the tracker; the oldest leaves first.
inline constexpr std::size_t kSeenMessageLimit = 5000;
// Scalar values of a message body shown in an item.
inline constexpr std::size_t kNotificationBodyScalars = 180;

// Copies of the elements of every `historyUpdates` array of the batch, in batch order.
boost::json::array collect_history_updates(std::span<const boost::json::value> events);

// Items for invitations seen for the first time outside quiet hours; the tracker
// then knows exactly the invitations of this list.
boost::json::array invitation_notifications(NotificationTracker& tracker, const boost::json::value& invitations,
                                            const boost::json::value& settings, std::int64_t minute_of_day);

// Items for new messages that may alert now, in the order of the records.
boost::json::array message_notifications(NotificationTracker& tracker, const boost::json::array& records,
                                         const boost::json::value& rooms, std::string_view own_user_id,
                                         const std::optional<std::string>& metadata_room_id,
                                         const boost::json::value& settings, const ViewState& view,
                                         std::int64_t minute_of_day);

}  // namespace tovan::core
