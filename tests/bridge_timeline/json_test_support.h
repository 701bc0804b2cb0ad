#pragma once
// Tests write events as JSON text.

#include <boost/json.hpp>

#include <cstddef>
#include <string>
#include <type_traits>
#include <string_view>

namespace tovan::bridge::testing {

inline boost::json::value js(std::string_view text) { return boost::json::parse(text); }

}  // namespace tovan::bridge::testing

// Lets tests compare a JSON value with text, numbers and null directly.
namespace boost::json {
template <typename T>
  requires(!std::is_base_of_v<value, T> && !std::is_same_v<T, object> && !std::is_same_v<T, array>)
bool operator==(const value& a, const T& b) {
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return a.is_null();
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return a.is_string() && a.as_string() == std::string_view(b);
  } else {
    return a == value(b);
  }
}
}  // namespace boost::json
