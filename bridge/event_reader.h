#pragma once
// Reads the raw JSON of sync events one after the other without a heap
// allocation per event: each value lives in a scratch buffer that the next read
// reuses. A value that must outlive the next read is copied out with `keep`.

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <optional>
#include <string_view>

namespace tovan::bridge {

class EventReader {
 public:
  EventReader();
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;

  // The event's JSON, valid until the next read; none when the text is not one JSON value.
  const boost::json::value* read(std::string_view text);

  // A copy in the default storage, independent of the reader.
  static boost::json::value keep(const boost::json::value& value);

 private:
  std::array<unsigned char, 16384> buffer_;
  std::optional<boost::json::monotonic_resource> arena_;
  boost::json::parser parser_;
  std::optional<boost::json::value> value_;
};

}  // namespace tovan::bridge
