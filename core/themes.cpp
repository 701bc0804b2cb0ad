/*
 * Checks a theme and rebuilds its colours on a copy of the input, so the caller's value is never
 * changed. The checks run in a fixed order and the first failure ends them. Colours from
 * `variables` and from the legacy `colours` are first merged into one sorted map, and only then
 * counted and checked, so both sources meet the same rules.
 */
#include "core/themes.h"

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/unicode.h"

namespace tovan::core {

namespace json = boost::json;

namespace {

constexpr std::size_t kMaxColours = 100;

// The interface's colour names with the colour of the old fixed palette that a legacy `colours`
// entry replaced. Two names share one palette colour.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kLegacyColourTable{{
    {"base", "#1e1f22"},
    {"sidebar", "#2b2d31"},
    {"chat", "#313338"},
    {"surface", "#383a40"},
    {"input", "#383a40"},
    {"hover", "#35373c"},
    {"selected", "#404249"},
    {"border", "#3f4147"},
    {"text", "#dbdee1"},
    {"muted", "#949ba4"},
    {"accent", "#5865f2"},
    {"accent-hover", "#4752c4"},
    {"accent-light", "#949bff"},
    {"link", "#00a8fc"},
}};

// The ASCII control characters, DEL and the C1 range 0x80–0x9F.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Folds A–Z only, so the result does not depend on the locale.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A number written as digits only: the parser keeps such numbers as integers, while a fraction or
// an exponent (2.0, 1e0) gives a double and a minus sign a negative integer.
bool is_plain_non_negative_integer(const json::value& v) {
  return v.is_uint64() || (v.is_int64() && v.get_int64() >= 0);
}

bool valid_colour_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
}

base::Status check_scale(json::object& theme, std::string_view member, double low, double high) {
  double value = 1.0;
  if (const auto* v = theme.if_contains(member); v != nullptr && v->is_number()) value = v->to_number<double>();
  // NaN compares false with both bounds, so the range test alone would let it through.
  if (!std::isfinite(value) || value < low || value > high) {
    return base::fail("Interface size must be 80–140%, corners 0–200%");
  }
  theme[member] = value;
  return base::ok();
}

}  // namespace

base::Result<json::value> validate_theme(const json::value& input) {
  if (!input.is_object()) return base::fail("Unsupported theme version");
  json::object theme = input.get_object();

  // Only a plain integer other than 1 is refused; a missing version or one in another form passes.
  if (const auto* version = theme.if_contains("version"); version != nullptr && is_plain_non_negative_integer(*version)) {
    if (version->to_number<std::uint64_t>() != 1) return base::fail("Unsupported theme version");
  }

  // The default serves the check only and is not written into the theme. A string is measured
  // untrimmed and in scalar values, so 80 emoji pass although they take 320 bytes.
  std::string_view name = "Custom";
  if (const auto* n = theme.if_contains("name"); n != nullptr && n->is_string()) name = n->get_string();
  if (base::trim_white_space(name).empty() || base::count_scalar_values(name) > 80) {
    return base::fail("Theme names must have 1–80 characters");
  }

  std::string_view font = "Segoe UI";
  if (const auto* f = theme.if_contains("fontFamily"); f != nullptr && f->is_string()) font = f->get_string();
  // This limit counts bytes, unlike the one for the name. The encoding is checked before the
  // scalars are read below.
  if (font.empty() || font.size() > 100 || !base::is_valid_utf8(font)) return base::fail("Use a valid font family");
  for (char32_t c : base::utf8_to_scalars(font)) {
    if (is_control(c) || std::u32string_view(U"/\\:#;{}\"'").find(c) != std::u32string_view::npos) {
      return base::fail("Use a valid font family");
    }
  }

  // `name` and `font` point into the theme, and check_scale may add members and so move its
  // storage; neither view may be used from here on.
  if (auto s = check_scale(theme, "interfaceScale", 0.8, 1.4); !s) return s.failure();
  if (auto s = check_scale(theme, "cornerScale", 0.0, 2.0); !s) return s.failure();

  // Ascending byte order of the names, as the checks and the legacy lookup go.
  std::map<std::string, json::value> colours;
  if (const auto* v = theme.if_contains("variables"); v != nullptr && v->is_object()) {
    for (const auto& [key, value] : v->get_object()) colours[std::string(key)] = value;
  }
  if (const auto* legacy_value = theme.if_contains("colours"); legacy_value != nullptr && legacy_value->is_object()) {
    // Holds pointers into the theme, so the theme must not be changed until the legacy lookup is
    // done.
    std::vector<std::pair<std::string_view, const json::value*>> legacy;
    for (const auto& [key, value] : legacy_value->get_object()) legacy.emplace_back(key, &value);
    // Keys may differ only in case; sorting makes the choice between them fixed, and capitals come
    // first: `#1E1F22` wins over `#1e1f22`.
    std::sort(legacy.begin(), legacy.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [colour_name, palette] : kLegacyColourTable) {
      // A colour given in `variables` wins over its legacy counterpart.
      if (colours.contains(std::string(colour_name))) continue;
      auto match = std::find_if(legacy.begin(), legacy.end(),
                                [&](const auto& entry) { return ascii_equal_ignoring_case(entry.first, palette); });
      if (match == legacy.end()) continue;
      if (!match->second->is_string()) return base::fail("Invalid legacy theme colour");
      // `#80112233` becomes `#11223380`; text of any other form is copied unchanged and left to
      // the hex check below.
      std::string colour(match->second->get_string());
      // Legacy colours put the opacity first (#aarrggbb).
      if (colour.size() == 9 && is_ascii(colour) && colour[0] == '#') colour = "#" + colour.substr(3, 6) + colour.substr(1, 2);
      colours[std::string(colour_name)] = json::value(colour);
    }
  }
  // Counted after the merge, so legacy colours use up the same allowance.
  if (colours.size() > kMaxColours) return base::fail("Theme contains too many colours");

  json::object variables;
  for (const auto& [colour_name, value] : colours) {
    if (!valid_colour_name(colour_name)) return base::fail("Invalid theme colour name");
    if (!value.is_string()) return base::fail("Invalid theme colour");
    const std::string_view text = value.get_string();
    if (!is_ascii(text)) return base::fail("Use hex theme colours");
    // Accepts `#rrggbb` and `#rrggbbaa`. The length is tested first, so an empty text is never
    // indexed.
    if ((text.size() != 7 && text.size() != 9) || text[0] != '#' || !std::all_of(text.begin() + 1, text.end(), is_hex)) {
      return base::fail("Use hex theme colours");
    }
    variables[colour_name] = value;
  }
  // Replaces the old member whole. `colours` stays in the theme, but a second pass finds its names
  // already in `variables` and skips them.
  theme["variables"] = std::move(variables);
  return json::value(std::move(theme));
}

}  // namespace tovan::core
