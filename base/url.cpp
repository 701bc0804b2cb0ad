/*
 * Turns URL text into a Url record and back, and does the same for form-encoded query pairs.
 * parse_url hands the text to run_parser, a character-driven state machine that cleans the input,
 * fills one Url field after another and resolves relative text against an optional base. Authority
 * text goes through parse_host, which picks the IPv6, IPv4, opaque or domain route, the last of
 * these using ICU. Components are stored already percent-encoded, so serialize just joins them
 * with their delimiters. Failure travels up as an empty optional and becomes an error Result in
 * parse_url.
 */
#include "base/url.h"

#include "base/unicode.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <memory>

namespace tovan::base {
namespace {

// Lies above U+10FFFF, so no decoded character can equal it. It also fails the ASCII class tests,
// which lets the parsers look at the end of input like any other character.
constexpr char32_t kEof = 0xFFFFFFFF;
constexpr std::uint64_t kNumberCap = std::uint64_t{1} << 40;  // larger than any valid IPv4 part

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char32_t c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_ascii_alnum(char32_t c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
char32_t ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
// The caller must have checked is_ascii_hex first, since other characters give meaningless
// numbers. Both 'f' and 'F' give 15.
int hex_value(char32_t c) {
  if (is_ascii_digit(c)) return static_cast<int>(c - '0');
  return static_cast<int>(ascii_lower(c) - 'a' + 10);
}

// The percent-encode sets, each a superset of the one before it. Code points above
// U+007E are in every set.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo, component, form };

// The cases from form down to query fall through, so each of these adds its own characters to
// those of the next. For example '/' in the form set passes two cases and is caught under
// userinfo, while in the path set it stays bare. The percent sign first appears under component,
// so the narrower sets leave an existing "%41" as it is instead of encoding it twice.
bool in_encode_set(unsigned char b, EncodeSet set) {
  if (b < 0x20 || b > 0x7E) return true;
  switch (set) {
    case EncodeSet::form:
      if (b == '!' || (b >= '\'' && b <= ')') || b == '~') return true;
      [[fallthrough]];
    case EncodeSet::component:
      if ((b >= '$' && b <= '&') || b == '+' || b == ',') return true;
      [[fallthrough]];
    case EncodeSet::userinfo:
      if (b == '/' || b == ':' || b == ';' || b == '=' || b == '@' || (b >= '[' && b <= '^') || b == '|')
        return true;
      [[fallthrough]];
    case EncodeSet::path:
      if (b == '?' || b == '^' || b == '`' || b == '{' || b == '}') return true;
      [[fallthrough]];
    case EncodeSet::query:
      return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
    // Differs from query by the apostrophe alone. It has its own return because path and the wider
    // sets fall into query and must not pick that character up here.
    case EncodeSet::special_query:
      return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>' || b == '\'';
    // The backquote is encoded here but '#' is not: a '#' inside a fragment no longer delimits
    // anything.
    case EncodeSet::fragment:
      return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    case EncodeSet::c0_control:
      return false;
  }
  return false;
}

void append_percent_encoded_byte(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0x0F]);
}

// ASCII is tested against the set, while anything above is encoded byte by byte without a test,
// because its UTF-8 bytes are all over 0x7E. U+00E9 becomes the bytes C3 A9 and so "%C3%A9".
void append_encoded(std::string& out, char32_t c, EncodeSet set) {
  if (c < 0x80) {
    auto b = static_cast<unsigned char>(c);
    if (in_encode_set(b, set)) {
      append_percent_encoded_byte(out, b);
    } else {
      out.push_back(static_cast<char>(b));
    }
    return;
  }
  std::string bytes;
  append_utf8(bytes, c);
  for (char b : bytes) append_percent_encoded_byte(out, static_cast<unsigned char>(b));
}

// Makes a single pass and never rereads its output, so "%2541" gives "%41" and not "A". The result
// is raw bytes that need not be valid UTF-8; the host and form callers repair it by a round trip
// through scalars.
std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    // Both digits must be present and hexadecimal. Otherwise the '%' is copied as an ordinary
    // character, so "%4" and "%zz" come out unchanged.
    if (input[i] == '%' && i + 2 < input.size() && is_ascii_hex(static_cast<unsigned char>(input[i + 1])) &&
        is_ascii_hex(static_cast<unsigned char>(input[i + 2]))) {
      out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(input[i + 1])) * 16 +
                                      hex_value(static_cast<unsigned char>(input[i + 2]))));
      i += 2;
    } else {
      out.push_back(input[i]);
    }
  }
  return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// The file scheme is special but has no default port, so it has to be named apart from the port
// lookup.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "file" || default_port(scheme).has_value();
}

bool is_forbidden_host_code_point(char32_t c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Adds the remaining control characters, DEL and '%' to the host list. A '%' at this stage is one
// that survived percent-decoding, and it makes the domain invalid.
bool is_forbidden_domain_code_point(char32_t c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// --- IPv4 -----------------------------------------------------------------------------

// The IPv4 number parser: decimal, 0x hexadecimal or 0 octal. Values saturate at a cap
// that no valid address part reaches.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  // An empty part, as in "1..2", is not a number. Callers remove the empty part left by one
  // trailing dot before they get here.
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  // The prefix is stripped before the digits are read, so a bare "0x" has no digits left and
  // counts as 0. A lone "0" is too short for either prefix and is read as decimal, and "08" fails
  // because 8 is no octal digit.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char ch : input) {
    auto c = static_cast<unsigned char>(ch);
    unsigned digit;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (radix == 10 && is_ascii_digit(c)) {
      digit = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    // Capping at every step keeps the next multiplication small: at most 2^40 * 16 + 15, which
    // fits 64 bits however many digits follow.
    value = std::min(value * radix + digit, kNumberCap);
  }
  return value;
}

// Returns at least one part, even for empty input, so callers may use back() without a check.
// Empty parts are kept: "a.b." gives "a", "b" and "". The parts are views into the input and must
// not outlive it.
std::vector<std::string_view> split_on_dots(std::string_view input) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = input.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(input.substr(start));
      return parts;
    }
    parts.push_back(input.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether a host must be an IPv4 address, by its last part after one trailing dot is
// ignored. A lone "." leaves an empty last part and is not a number.
bool ends_in_a_number(std::string_view input) {
  auto parts = split_on_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return true;
  return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts, where the last part fills all the bytes that the earlier ones leave
// over. "127.1" therefore means 127.0.0.1.
std::optional<Ipv4Address> parse_ipv4(std::string_view input) {
  auto parts = split_on_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The room left for the last part: with four numbers it must be below 2^8, with two below 2^24,
  // with one below 2^32. The saturated cap of 2^40 is above all of these, so an overlong number
  // fails here.
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t value = numbers.back();
  // The leading parts go to the top bytes in order. For "1.2" the sum is 2 + (1 << 24), which is
  // 1.0.0.2.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) value += numbers[i] << (8 * (3 - i));
  return Ipv4Address{static_cast<std::uint32_t>(value)};
}

// --- IPv6 -----------------------------------------------------------------------------

std::optional<Ipv6Address> parse_ipv6(std::u32string_view input) {
  Ipv6Address address;
  auto& pieces = address.pieces;
  std::size_t piece_index = 0;
  // Index of the first piece after "::", set once that is seen. The "::" itself takes up one piece
  // index, so it stands for at least one zero piece.
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) { return i < input.size() ? input[i] : kEof; };

  // A leading colon is allowed just as part of "::". Both colons are consumed here, because the
  // loop expects the first colon of a later "::" to have been taken by the piece before it.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece_index;
  }
  while (at(p) != kEof) {
    if (piece_index == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" would make the number of zero pieces in each gap ambiguous.
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0, length = 0;
    // Reads at most four digits, so value fits 16 bits. A fifth digit is left unread and is
    // rejected below, being neither a dot, a colon nor the end.
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hexadecimal belong to a decimal IPv4 part, so step back and read
      // them again. The dotted tail fills two pieces, hence the limit of 6 on the index.
      p -= length;
      if (piece_index > 6) return std::nullopt;
      unsigned numbers_seen = 0;
      while (at(p) != kEof) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(at(p))) return std::nullopt;
        while (is_ascii_digit(at(p))) {
          unsigned number = at(p) - '0';
          if (!ipv4_piece) {
            // A part that is already 0 may not take another digit, which refuses leading zeros
            // such as "01".
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        pieces[piece_index] = static_cast<std::uint16_t>(pieces[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single trailing colon, as in "1:", is an error. In "1::" the next character is another
      // colon, so it passes here and the loop handles it.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    pieces[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  // Moves the pieces read after "::" to the end, last one first, leaving the gap in the middle. In
  // "1::2" the 2 sits at index 2 with compress 2, so one swap exchanges pieces 2 and 7.
  if (compress) {
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(pieces[piece_index], pieces[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

// --- Hosts ----------------------------------------------------------------------------

constexpr std::uint32_t kIdnaOptions =
    UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE;
// Length and hyphen checks are off for URLs (CheckHyphens and VerifyDnsLength false).
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Opens the ICU processor once, on first use, and shares it for the rest of the process. If
// opening fails the null is remembered too, and both callers then treat every name they are given
// as invalid.
const UIDNA* uts46() {
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* created = uidna_openUTS46(kIdnaOptions, &status);
    return U_SUCCESS(status) ? created : nullptr;
  }();
  return idna;
}

// UTS #46 ToASCII, non-transitional, without STD3 rules. ICU's processor is used rather than
// libidn2's, which adds IDNA2008 checks that the URL Standard does not make (it would refuse
// hosts such as emoji labels or "-x.example" that browsers accept).
std::optional<std::string> uts46_to_ascii(const std::string& domain) {
  const UIDNA* idna = uts46();
  // ICU takes the length as a signed 32-bit number, so a longer name is refused before the cast.
  if (idna == nullptr || domain.size() > 0x7FFFFFF) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  // The first try uses a guessed size. On overflow ICU reports the length it needs, and the second
  // try uses that plus one for the terminator.
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                            static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    // The tolerated length, hyphen and empty-label bits are masked out; any error bit that remains
    // refuses the whole name.
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::nullopt;
}

bool has_punycode_label(std::string_view domain) {
  for (auto label : split_on_dots(domain)) {
    if (label.size() >= 4 && (label[0] == 'x' || label[0] == 'X') && (label[1] == 'n' || label[1] == 'N') &&
        label[2] == '-' && label[3] == '-')
      return true;
  }
  return false;
}

// The current UTS #46 ToASCII (IgnoreInvalidPunycode false) fails a label that
// begins with "xn--" unless the rest decodes, as Punycode, to a non-empty label
// that is not all ASCII and passes validation. ICU releases differ on the last
// two points, so they are checked here on each A-label of the result.
bool a_labels_decode(std::string_view ascii) {
  const UIDNA* idna = uts46();
  if (idna == nullptr) return false;
  for (auto label : split_on_dots(ascii)) {
    // A case-sensitive test is enough here, because UTS #46 mapping has already lower-cased the
    // name.
    if (label.size() < 4 || label.substr(0, 4) != "xn--") continue;
    std::string out(label.size() * 4 + 16, '\0');
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length = uidna_labelToUnicodeUTF8(idna, label.data(), static_cast<int32_t>(label.size()),
                                                    out.data(), static_cast<int32_t>(out.size()), &info, &status);
    // A length of zero catches a bare "xn--", which decodes to nothing.
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0 || length <= 0) return false;
    out.resize(static_cast<std::size_t>(length));
    // A label that decodes to plain ASCII had no need of Punycode: "xn--abc-" is only "abc" in
    // another spelling, so it is refused.
    if (std::all_of(out.begin(), out.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      return false;
    }
  }
  return true;
}

// ASCII names without a Punycode label just need lower-casing, so they skip ICU. All others are
// converted and then have their A-labels checked.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  std::string result;
  bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii && !has_punycode_label(domain)) {
    result = domain;
    for (char& c : result) c = static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
  } else {
    auto converted = uts46_to_ascii(domain);
    if (!converted || !a_labels_decode(*converted)) return std::nullopt;
    result = std::move(*converted);
  }
  // Mapping can remove every character, for example when the name is a single soft hyphen. ICU's
  // empty-label error is ignored, so emptiness is tested here.
  if (result.empty()) return std::nullopt;
  // The check has to follow the conversion, because decoding or mapping may have produced a
  // delimiter: "%2F" and the fullwidth solidus U+FF0F both end up as '/'.
  for (char c : result) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return result;
}

std::optional<UrlHost> parse_host(std::u32string_view input, bool is_opaque) {
  // Brackets are tested before is_opaque, so IPv6 literals work for every scheme. The text is
  // rebuilt from the parsed address, which gives different spellings of one address the same host
  // text.
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    UrlHost host{HostKind::ipv6, "[" + serialize_ipv6(*address) + "]", {}, *address};
    return host;
  }
  // Hosts of non-special schemes are neither percent-decoded, lower-cased nor read as IPv4. A '%'
  // is kept as written, and an empty host is allowed.
  if (is_opaque) {
    std::string text;
    for (char32_t c : input) {
      if (is_forbidden_host_code_point(c)) return std::nullopt;
      append_encoded(text, c, EncodeSet::c0_control);
    }
    return UrlHost{text.empty() ? HostKind::empty : HostKind::opaque, text, {}, {}};
  }
  // Percent-decoded bytes read back as UTF-8 (a byte-order mark stays).
  std::string domain = scalars_to_utf8(utf8_to_scalars(percent_decode(scalars_to_utf8(input))));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  // Once the last part looks numeric there is no way back to a domain: "a.1" fails in parse_ipv4
  // and the host is refused.
  if (ends_in_a_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return std::nullopt;
    return UrlHost{HostKind::ipv4, serialize_ipv4(*address), *address, {}};
  }
  return UrlHost{HostKind::domain, std::move(*ascii), {}, {}};
}

// --- Paths ----------------------------------------------------------------------------

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(static_cast<unsigned char>(a[i])) != ascii_lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The path buffer keeps "%2e" as typed, so the encoded spelling of a dot has to be recognised here
// and in the double-dot test.
bool is_single_dot_segment(std::string_view s) { return s == "." || equals_ascii_ci(s, "%2e"); }

bool is_double_dot_segment(std::string_view s) {
  return s == ".." || equals_ascii_ci(s, ".%2e") || equals_ascii_ci(s, "%2e.") || equals_ascii_ci(s, "%2e%2e");
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

// The letter and its ':' or '|' must be followed by the end or a delimiter. "C:/x" qualifies,
// "C:x" does not.
bool starts_with_windows_drive_letter(std::u32string_view rest) {
  if (rest.size() < 2 || !is_ascii_alpha(rest[0]) || (rest[1] != ':' && rest[1] != '|')) return false;
  if (rest.size() == 2) return true;
  char32_t c = rest[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Drops the last segment, but leaves a lone drive letter of a file URL in place, so ".." cannot
// climb above "C:". On an empty path it does nothing, so extra ".." segments are harmless at the
// root.
void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

// --- The state machine ----------------------------------------------------------------

enum class State {
  scheme_start, scheme, no_scheme, special_relative_or_authority, path_or_authority, relative, relative_slash,
  special_authority_slashes, special_authority_ignore_slashes, authority, host, port, file, file_slash,
  file_host, path_start, path, opaque_path, query, fragment
};

bool is_c0_or_space(unsigned char c) { return c <= 0x20; }

std::u32string preprocess(std::string_view input) {
  while (!input.empty() && is_c0_or_space(static_cast<unsigned char>(input.front()))) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(static_cast<unsigned char>(input.back()))) input.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  }
  return utf8_to_scalars(cleaned);
}

std::optional<Url> run_parser(std::string_view raw, const Url* base) {
  // Positions below are counted in scalar values, not bytes, and are signed because stepping back
  // at the start makes p equal to -1.
  const std::u32string in = preprocess(raw);
  const auto n = static_cast<std::ptrdiff_t>(in.size());
  Url url;
  State state = State::scheme_start;
  std::u32string buffer;
  std::string path_buffer;  // the path state's buffer, already percent-encoded
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;

  auto at = [&](std::ptrdiff_t i) { return (i >= 0 && i < n) ? in[static_cast<std::size_t>(i)] : kEof; };
  auto rest_from = [&](std::ptrdiff_t i) {
    return i < n ? std::u32string_view(in).substr(static_cast<std::size_t>(i)) : std::u32string_view();
  };

  // Each turn handles one character. A state that does --p hands the same character to the next
  // state, as the loop adds the one back. The turn at p == n sees kEof, which lets states finish
  // their buffers.
  for (std::ptrdiff_t p = 0;; ++p) {
    const char32_t c = at(p);
    // Taken before the switch, so it describes the scheme as it stood when this turn began. States
    // that set the scheme themselves must ask url.is_special() again.
    const bool special = url.is_special();
    switch (state) {
      case State::scheme_start:
        if (is_ascii_alpha(c)) {
          buffer.push_back(ascii_lower(c));
          state = State::scheme;
        } else {
          state = State::no_scheme;
          --p;
        }
        break;

      case State::scheme:
        if (is_ascii_alnum(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(ascii_lower(c));
        } else if (c == ':') {
          url.scheme = scalars_to_utf8(buffer);
          buffer.clear();
          if (url.scheme == "file") {
            state = State::file;
          } else if (url.is_special() && base != nullptr && base->scheme == url.scheme) {
            // With a base of the same special scheme, "http:foo" is relative text. Without such a
            // base it is read as an authority and foo becomes the host.
            state = State::special_relative_or_authority;
          } else if (url.is_special()) {
            state = State::special_authority_slashes;
          } else if (at(p + 1) == '/') {
            state = State::path_or_authority;
            ++p;
          } else {
            url.has_opaque_path = true;
            state = State::opaque_path;
          }
        } else {
          buffer.clear();
          state = State::no_scheme;
          // The text was no scheme after all, as in "foo/bar", so start again from its first
          // character. The buffer is cleared first, since later states expect it empty.
          p = -1;
        }
        break;

      case State::no_scheme:
        // Without a base, relative text cannot be resolved. A base with an opaque path has no
        // segments to resolve against, so nothing but a fragment can be applied to it.
        if (base == nullptr || (base->has_opaque_path && c != '#')) return std::nullopt;
        if (base->has_opaque_path && c == '#') {
          url.scheme = base->scheme;
          url.has_opaque_path = true;
          url.opaque_path = base->opaque_path;
          url.query = base->query;
          url.fragment = "";
          state = State::fragment;
        } else if (base->scheme != "file") {
          state = State::relative;
          --p;
        } else {
          state = State::file;
          --p;
        }
        break;

      case State::special_relative_or_authority:
        if (c == '/' && at(p + 1) == '/') {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::relative;
          --p;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::relative:
        // The base is not null here: no_scheme has returned without one, and
        // special_relative_or_authority is entered only with one.
        url.scheme = base->scheme;
        if (c == '/' || (url.is_special() && c == '\\')) {
          state = State::relative_slash;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          url.path = base->path;
          url.query = base->query;
          // What is kept from the base depends on the first character. "?q" replaces the query,
          // "#f" keeps the query, and empty input keeps both path and query but not the base's
          // fragment.
          if (c == '?') {
            url.query = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          } else if (c != kEof) {
            url.query.reset();
            // The base's last segment is replaced: "c" against "/a/b" gives "/a/c".
            shorten_path(url);
            state = State::path;
            --p;
          }
        }
        break;

      case State::relative_slash:
        // A second slash means that a new authority follows. After a single slash the base's
        // authority is kept and the path starts empty.
        if (special && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = State::path;
          --p;
        }
        break;

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && at(p + 1) == '/') {
          ++p;
        } else {
          --p;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;

      case State::authority:
        if (c == '@') {
          // An earlier '@' turned out to be part of the credentials, so it is put back in encoded
          // form. "a@b@c" gives the username "a%40b" and the host c. The percent sign passes
          // through the userinfo set unchanged.
          if (at_sign_seen) buffer.insert(0, U"%40");
          at_sign_seen = true;
          for (char32_t b : buffer) {
            // The first colon splits username from password and is dropped. Later ones are
            // encoded: "u:p:q@h" has the password "p%3Aq".
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, b, EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          // Goes back to just after the last '@', or to the authority's start, so that the host
          // state reads the text again. This relies on the buffer holding exactly one entry for
          // each character read since then; the "%40" insertion is cleared before it could upset
          // the count.
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer.push_back(c);
        }
        break;

      case State::host:
        // Colons within brackets belong to an IPv6 address and do not start a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, !special);
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          --p;
          if (special && buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, !special);
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(c);
        }
        break;

      case State::port:
        if (is_ascii_digit(c)) {
          buffer.push_back(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          // No digits after the colon is accepted and leaves the port unset.
          if (!buffer.empty()) {
            std::uint64_t port = 0;
            // The cap is above 65535, so a long run of digits still fails the range check and
            // cannot wrap around to a valid port.
            for (char32_t d : buffer) port = std::min<std::uint64_t>(port * 10 + (d - '0'), 1u << 20);
            if (port > 65535) return std::nullopt;
            if (default_port(url.scheme) == port) {
              url.port.reset();
            } else {
              url.port = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::path_start;
          --p;
        } else {
          return std::nullopt;
        }
        break;

      case State::file:
        url.scheme = "file";
        url.host = UrlHost{};
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base != nullptr && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          } else if (c != kEof) {
            url.query.reset();
            // A drive letter starts a new path, so the base's path is discarded whole. Other text
            // replaces just the last segment.
            if (!starts_with_windows_drive_letter(rest_from(p))) {
              shorten_path(url);
            } else {
              url.path.clear();
            }
            state = State::path;
            --p;
          }
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base != nullptr && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_windows_drive_letter(rest_from(p)) && !base->path.empty() &&
                is_normalized_windows_drive_letter(base->path[0])) {
              url.path.push_back(base->path[0]);
            }
          }
          state = State::path;
          --p;
        }
        break;

      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          // Path_buffer is filled without pushing it. The --p above lets the path state meet the
          // delimiter and add the segment itself, turning "C|" into "C:" on the way.
          if (buffer.size() == 2 && is_ascii_alpha(buffer[0]) && (buffer[1] == ':' || buffer[1] == '|')) {
            // A drive letter, not a host: it becomes the first path segment.
            path_buffer = scalars_to_utf8(buffer);
            buffer.clear();
            state = State::path;
          } else if (buffer.empty()) {
            url.host = UrlHost{};
            state = State::path_start;
          } else {
            auto host = parse_host(buffer, !special);
            if (!host) return std::nullopt;
            // "localhost" is stored as an empty host, so both spellings of a local file URL
            // compare and serialize alike.
            if (host->text == "localhost") host = UrlHost{};
            url.host = std::move(*host);
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer.push_back(c);
        }
        break;

      case State::path_start:
        if (special) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = State::query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (c != kEof) {
          state = State::path;
          if (c != '/') --p;
        }
        break;

      case State::path:
        if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special && c == '\\');
          // Dot segments are resolved as each one ends. When no slash follows, an empty segment is
          // added to keep the final slash, so "/a/b/.." becomes "/a/" and "/a/." stays a
          // directory. A "." before a slash simply vanishes.
          if (is_double_dot_segment(path_buffer)) {
            shorten_path(url);
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot_segment(path_buffer) && !slash) {
            url.path.emplace_back();
          } else if (!is_single_dot_segment(path_buffer)) {
            // The bar is normalised to a colon in the first segment alone, which is also the form
            // that shorten_path looks for when it protects the drive.
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(path_buffer)) {
              path_buffer[1] = ':';
            }
            url.path.push_back(path_buffer);
          }
          path_buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          }
        } else {
          append_encoded(path_buffer, c, EncodeSet::path);
        }
        break;

      case State::opaque_path:
        if (c == '?') {
          url.query = "";
          state = State::query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (c == ' ' && (at(p + 1) == '?' || at(p + 1) == '#')) {
          // An opaque path never ends in a bare space, so dropping the query or
          // fragment later cannot change it.
          url.opaque_path += "%20";
        } else if (c != kEof) {
          // Only controls and non-ASCII are encoded here, so other spaces inside an opaque path
          // remain as typed.
          append_encoded(url.opaque_path, c, EncodeSet::c0_control);
        }
        break;

      case State::query:
        if (c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (c != kEof) {
          append_encoded(*url.query, c, special ? EncodeSet::special_query : EncodeSet::query);
        }
        break;

      case State::fragment:
        if (c != kEof) append_encoded(*url.fragment, c, EncodeSet::fragment);
        break;
    }
    // Tested after the switch, so the end marker gets its own turn. A state that stepped back from
    // it leaves p below n, and the marker is then handled again by the new state.
    if (p >= n) break;
  }
  return url;
}

}  // namespace

// --- Url ------------------------------------------------------------------------------

bool Url::is_special() const { return is_special_scheme(scheme); }

// An absent host and an empty one both give an empty view; test the host field to tell them apart.
// The view refers to this Url's own text and lasts no longer than that.
std::string_view Url::host_text() const { return host ? std::string_view(host->text) : std::string_view(); }

// A slash goes before each segment, so the segments "a" and "" give "/a/", and an empty path gives
// an empty string.
std::string Url::pathname() const {
  if (has_opaque_path) return opaque_path;
  std::string out;
  for (const auto& segment : path) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

std::string Url::serialize(bool exclude_fragment) const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (has_credentials()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host->text;
    if (port) out += ":" + std::to_string(*port);
  } else if (!has_opaque_path && path.size() > 1 && path[0].empty()) {
    out += "/.";  // keeps a path that begins with "//" from reading as a host
  }
  out += pathname();
  // A query or fragment that is present but empty still writes its mark, which keeps "a?" distinct
  // from "a".
  if (query) out += "?" + *query;
  if (!exclude_fragment && fragment) out += "#" + *fragment;
  return out;
}

QueryPairs Url::query_pairs() const { return query ? parse_form_urlencoded(*query) : QueryPairs{}; }

void Url::set_query_pairs(const QueryPairs& pairs) {
  // Clearing the query, rather than storing an empty one, also removes the '?' from the serialized
  // URL.
  if (pairs.empty()) {
    query.reset();
  } else {
    query = serialize_form_urlencoded(pairs);
  }
}

// The base may be null, in which case the input must be absolute. It is read during the call and
// its parts are copied, so the result does not depend on it afterwards.
Result<Url> parse_url(std::string_view input, const Url* base) {
  auto url = run_parser(input, base);
  if (!url) return fail("Invalid URL");
  return std::move(*url);
}

QueryPairs parse_form_urlencoded(std::string_view input) {
  QueryPairs pairs;
  auto decode = [](std::string_view text) {
    std::string plus_free(text);
    // Plus signs are replaced before percent-decoding, so that an encoded "%2B" still comes out as
    // a real plus.
    std::replace(plus_free.begin(), plus_free.end(), '+', ' ');
    return scalars_to_utf8(utf8_to_scalars(percent_decode(plus_free)));
  };
  std::size_t start = 0;
  // Start may equal the size, which gives one last empty piece. Empty pieces are skipped, so
  // "a&&b" has two pairs; moving past the final end stops the loop.
  while (start <= input.size()) {
    auto end = input.find('&', start);
    if (end == std::string_view::npos) end = input.size();
    auto sequence = input.substr(start, end - start);
    if (!sequence.empty()) {
      // Just the first '=' splits, so "a=b=c" is the name "a" with the value "b=c". A piece
      // without one gets an empty value.
      auto equals = sequence.find('=');
      auto name = sequence.substr(0, equals);
      auto value = equals == std::string_view::npos ? std::string_view() : sequence.substr(equals + 1);
      pairs.emplace_back(decode(name), decode(value));
    }
    start = end + 1;
  }
  return pairs;
}

std::string serialize_form_urlencoded(const QueryPairs& pairs) {
  std::string out;
  auto encode = [&out](std::string_view text) {
    for (char32_t c : utf8_to_scalars(text)) {
      // The space has to be caught before the encode set, which would write it as "%20". A literal
      // '+' is in that set and becomes "%2B", so parsing restores both.
      if (c == ' ') {
        out.push_back('+');
      } else {
        append_encoded(out, c, EncodeSet::form);
      }
    }
  };
  for (const auto& [name, value] : pairs) {
    // Non-empty output works as the test for an earlier pair, because each pair writes at least
    // its '='.
    if (!out.empty()) out.push_back('&');
    encode(name);
    out.push_back('=');
    encode(value);
  }
  return out;
}

std::string serialize_ipv4(Ipv4Address address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address.value >> shift) & 0xFF);
    if (shift != 0) out.push_back('.');
  }
  return out;
}

std::string serialize_ipv6(const Ipv6Address& address) {
  const auto& pieces = address.pieces;
  // The first longest run of two or more zero pieces is compressed.
  std::optional<std::size_t> compress;
  // Starting at 1 means a single zero piece is never compressed, and the strict comparison below
  // keeps the first of equally long runs.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && pieces[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      // After an earlier piece one colon is already written, so a second completes the "::". At
      // the start both are needed. The pieces 1, six zeros and 2 give "1::2".
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    std::string hex;
    unsigned value = pieces[i];
    // The body runs at least once so that a zero piece prints as "0". Digits are put in front from
    // the lowest up, which leaves no leading zeros.
    do {
      hex.insert(hex.begin(), kHex[value & 0xF]);
      value >>= 4;
    } while (value != 0);
    out += hex;
    if (i != 7) out.push_back(':');
  }
  return out;
}

// Returns the decoded bytes as they are, without the UTF-8 repair that the form parser applies.
std::string percent_decode_text(std::string_view input) { return percent_decode(input); }

}  // namespace tovan::base
