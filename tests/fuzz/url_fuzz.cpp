// Feeds arbitrary bytes to the URL parser. Beyond surviving every input without a crash,
// hang or sanitizer report, it checks the properties callers rely on: a serialisation is
// printable ASCII (opaque paths may keep spaces) and parses back to itself, also without its
// fragment, and form-encoded pairs survive a round trip.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/url.h"

namespace {

using tovan::base::parse_url;
using tovan::base::Url;

[[noreturn]] void broken(const char* property, std::string_view detail) {
  std::fprintf(stderr, "url_fuzz: %s: %.*s\n", property, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void check_serialisation(const Url& url) {
  const std::string href = url.serialize();
  for (char c : href) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F) broken("serialisation is not printable ASCII", href);
  }
  auto again = parse_url(href);
  if (!again) broken("serialisation does not parse", href);
  if (again->serialize() != href) broken("serialisation is not a fixed point", href);
  // Without its fragment (as requests are sent) the URL still reads back as itself:
  // an opaque path never ends in a bare space.
  const std::string sent = url.serialize(true);
  auto sent_again = parse_url(sent);
  if (!sent_again || sent_again->serialize() != sent) broken("serialisation without fragment is not a fixed point", sent);
}

const Url& base_url(int which) {
  static const Url web = *parse_url("https://user:pw@example.org:8443/a/b/c?q=1#f");
  static const Url file = *parse_url("file:///C:/dir/file");
  static const Url other = *parse_url("sc://host/a/b");
  return which == 0 ? web : which == 1 ? file : other;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto url = parse_url(input)) check_serialisation(*url);
  const Url& base = base_url(size % 3);
  if (auto url = parse_url(input, &base)) check_serialisation(*url);

  auto pairs = tovan::base::parse_form_urlencoded(input);
  auto encoded = tovan::base::serialize_form_urlencoded(pairs);
  if (tovan::base::parse_form_urlencoded(encoded) != pairs) broken("form pairs do not survive a round trip", encoded);
  return 0;
}
