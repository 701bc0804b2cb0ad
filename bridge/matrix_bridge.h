#pragma once
// The core's handle on the Matrix side. The core holds one shared MatrixBridge
// and may call it from any thread, also concurrently; the bridge serialises
// what needs it.

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace tovan::bridge {

class MatrixBridge {
 public:
  virtual ~MatrixBridge() = default;

  // Runs the named bridge command to completion on the bridge's runtime while
  // the caller waits.
  virtual base::Result<boost::json::value> command(std::string_view name,
                                                   boost::json::value payload) = 0;

  // At most 512 queued events, oldest first; waits up to the time-out when the
  // queue is empty.
  virtual base::Result<std::vector<boost::json::value>> wait_events(std::uint64_t seconds,
                                                                    std::uint32_t nanoseconds) = 0;

  // Sends one message part under its own transaction ID, uploading the staged
  // file data first when there is some (absent for text).
  virtual base::Result<boost::json::value> send_durable(boost::json::value payload,
                                                        std::optional<base::Bytes> file) = 0;
};

}  // namespace tovan::bridge
