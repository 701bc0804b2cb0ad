#pragma once
// Where the members of a JSON object lie in its text, found without building a tree: a large
// answer is then read one part at a time. Only the structure is followed (strings, brackets and
// separators); what lies between is left to the parser that reads each part, which checks it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovan::matrix::layout {

struct Member {
  std::string_view key;    // the key as written, quotes excluded (escapes not decoded)
  std::string_view value;  // the value's whole text
};

// The members of the object that is `text` (white space around it allowed), in order, or
// nothing when it is not an object whose structure holds.
std::optional<std::vector<Member>> object_members(std::string_view text);

// The object at `outer`.`inner` of the object that is `text`, taken out: its members, and the
// text with that object left empty ("{}"). Nothing where the layout leaves any doubt about
// what a parser of the whole text would read there: a key written with escapes on the way,
// `outer` or `inner` given twice (the last would win), or a structure that does not hold.
struct TakenOut {
  std::string rest;
  std::vector<Member> members;  // into `text`
};
std::optional<TakenOut> take_out(std::string_view text, std::string_view outer, std::string_view inner);

// How the text is scanned: `wide` (AVX2 and carry-less multiply) where the processor has them,
// chosen at the first use. Both find the same; a test may set one to compare them.
enum class ScanWidth { plain, wide };
ScanWidth scan_width();
void set_scan_width(ScanWidth width);  // `wide` stays `plain` where the processor lacks it

}  // namespace tovan::matrix::layout
