#pragma once
// Popup notifications as the host commands and the event forwarder see them: the desktop's
// notification server lies behind this (desktop/platform), tests may put another one.

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>

#include "base/result.h"

namespace tovan::desktop {

class Notifications {
 public:
  using Reply = std::function<void(base::Result<boost::json::value>)>;
  virtual ~Notifications() = default;

  // For each item of a "notifications" event while the account epoch is still `epoch`: a popup
  // (its failure reported, not returned) and then the notification sound. Any thread.
  virtual void show_message_notification(const boost::json::array& items, std::uint64_t epoch) = 0;
  // The test popup; null once the server took it (and the sound is asked for), else its text.
  virtual void test_notification(Reply reply) = 0;
  // The status object: platform, identity, registered, submitted, failed, lastError, setting,
  // blockedReason or availabilityError, settingsPanel.
  virtual void notification_status(Reply reply) = 0;
  // Starts this desktop's notification settings; null or the failure's text.
  virtual void open_notification_settings(Reply reply) = 0;
};

// "file://" and the path, each byte outside the unreserved set and "/" percent-encoded.
std::string folder_uri(const std::filesystem::path& folder);

}  // namespace tovan::desktop
