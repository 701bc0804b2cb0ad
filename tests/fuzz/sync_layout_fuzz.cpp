// Feeds arbitrary bytes to the layout reader that takes the joined rooms out of a sync
// response's text. Beyond surviving every input without a crash, hang or sanitizer report, it
// checks what the sync relies on: where the rooms are taken out, the rest and each room read
// exactly as the whole text reads (the same rooms, in the same order, the rest with an empty
// join section), and a text that does not read as a whole always leaves some part that does
// not read either; and the plain and the wide scan take out the same.

#include <boost/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "matrix/detail/json_layout.h"

namespace json = boost::json;

namespace {

[[noreturn]] void broken(const char* property, std::string_view detail) {
  std::fprintf(stderr, "sync_layout_fuzz: %s: %.*s\n", property, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// The whole text may nest 128 deep, as the sync reads it; a room three levels less.
constexpr std::size_t kDepth = 128;
constexpr std::size_t kRoomDepth = kDepth - 3;

std::optional<json::value> read(std::string_view text, std::size_t depth = kDepth) {
  json::error_code ec;
  json::parse_options options;
  options.max_depth = depth;
  json::value value = json::parse(text, ec, {}, options);
  if (ec) return std::nullopt;
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace layout = tovan::matrix::layout;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Both scans take the same out, where the processor has both.
  layout::set_scan_width(layout::ScanWidth::plain);
  auto plain = layout::take_out(text, "rooms", "join");
  layout::set_scan_width(layout::ScanWidth::wide);
  auto taken = layout::take_out(text, "rooms", "join");
  if (layout::scan_width() == layout::ScanWidth::wide) {
    const auto same = [](const layout::TakenOut& a, const layout::TakenOut& b) {
      if (a.rest != b.rest || a.members.size() != b.members.size()) return false;
      for (std::size_t i = 0; i < a.members.size(); ++i)
        if (a.members[i].key.data() != b.members[i].key.data() || a.members[i].key.size() != b.members[i].key.size() ||
            a.members[i].value.data() != b.members[i].value.data() ||
            a.members[i].value.size() != b.members[i].value.size())
          return false;
      return true;
    };
    if (plain.has_value() != taken.has_value() || (plain && !same(*plain, *taken)))
      broken("the wide scan takes out otherwise than the plain one", text);
  }
  if (!taken) return 0;
  const auto whole = read(text);
  auto rest = read(taken->rest);
  bool every_part_reads = rest.has_value();
  json::object rooms;
  for (const auto& member : taken->members) {
    auto key = read("\"" + std::string(member.key) + "\"");
    auto value = read(member.value, kRoomDepth);
    if (!key || !key->is_string() || !value) {
      every_part_reads = false;
      continue;
    }
    rooms[key->as_string()] = std::move(*value);  // the last of a name wins, as in a whole reading
  }
  if (!whole) {
    if (every_part_reads) broken("a text that does not read was taken apart into parts that all read", text);
    return 0;
  }
  if (!every_part_reads) broken("a text that reads was taken apart into a part that does not", text);
  const json::object* top = whole->if_object();
  const json::value* section = top ? top->if_contains("rooms") : nullptr;
  const json::value* join = section && section->is_object() ? section->as_object().if_contains("join") : nullptr;
  if (!join || !join->is_object()) broken("taken out where the whole text has no join section", text);
  if (join->as_object() != rooms) broken("the rooms taken out differ from the whole text's", text);
  json::value expected = *whole;
  expected.as_object()["rooms"].as_object()["join"] = json::object();
  if (*rest != expected) broken("the rest differs from the whole text without its rooms", text);
  return 0;
}
