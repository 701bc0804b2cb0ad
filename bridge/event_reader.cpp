/*
 * Parses one JSON text at a time into a reusable buffer and copies out what must last.
 */
#include "bridge/event_reader.h"

namespace json = boost::json;

namespace tovan::bridge {
namespace {
json::parse_options reader_options() {
  json::parse_options options;
  options.max_depth = 128;
  return options;
}
}  // namespace

EventReader::EventReader() : parser_(json::storage_ptr(), reader_options()) {}

const json::value* EventReader::read(std::string_view text) {
  // The old value goes before the arena it lives in; rebuilding the arena over the buffer makes
  // its bytes free again for the new value.
  value_.reset();
  arena_.reset();
  arena_.emplace(buffer_.data(), buffer_.size());
  parser_.reset(json::storage_ptr(&*arena_));
  json::error_code error;
  parser_.write(text.data(), text.size(), error);
  if (error) {
    parser_.reset();
    return nullptr;
  }
  value_.emplace(parser_.release());
  return &*value_;
}

json::value EventReader::keep(const json::value& value) {
  if (value.storage() == json::storage_ptr()) return value;
  return json::value(value, json::storage_ptr());
}

}  // namespace tovan::bridge
