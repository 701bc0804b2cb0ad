/*
 * Decides whether the package a manifest offers may be fetched, and which version numbers count as
 * newer. The manifest check goes through location, declared size and agreement in that order, and
 * the first failure ends it with its own message. Lookups into the JSON pass a null pointer along,
 * so an absent level reads the same as an absent value. No state is kept between calls.
 */
#include "core/update_manifest.h"

#include <charconv>

#include "base/url.h"

namespace tovan::core {
namespace {

// A JSON integer literal without fraction or exponent: boost keeps those as integers.
std::optional<std::uint64_t> unsigned_integer(const boost::json::value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_uint64()) return value->get_uint64();
  // Boost's parser yields int64 for integers that fit it and uint64 only above that, so both kinds
  // are accepted. The sign is tested before the cast, which would turn -1 into a huge size.
  if (value->is_int64() && value->get_int64() >= 0) return static_cast<std::uint64_t>(value->get_int64());
  return std::nullopt;
}

const boost::json::value* member(const boost::json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  return object == nullptr ? nullptr : object->if_contains(key);
}

// Lets lookups be nested: without "artifactSizes" the inner call gives null and the outer one
// hands it on.
const boost::json::value* member(const boost::json::value* value, std::string_view key) {
  return value == nullptr ? nullptr : member(*value, key);
}

}  // namespace

base::Result<ManifestTerms> check_update_manifest(const UpdateServer& server, std::string_view url,
                                                  std::string_view version, const boost::json::value& manifest) {
  const std::string folder = "/updates/" + server.folder;
  const auto wrong_place = [&] {
    return base::fail("Update package must come directly from " + server.host + folder + " for this version");
  };
  auto parsed = base::parse_url(url);
  if (!parsed.ok()) return wrong_place();
  const auto& u = parsed.value();
  // The closing slash ends the version: for 1.2.3 the prefix ends in "/1.2.3/", which a path under
  // "/1.2.30/" does not match.
  const std::string prefix = folder + "/" + std::string(version) + "/";
  const std::string path = u.has_opaque_path ? u.opaque_path : u.pathname();
  // The prefix is compared as plain text, so a path with any percent escape is refused: an escaped
  // character could mean a different folder once the server decodes it.
  if (u.scheme != "https" || !u.host || u.host_text() != server.host || (u.port && *u.port != 443) ||
      !u.username.empty() || !u.password.empty() || u.query || u.fragment || u.has_opaque_path ||
      !path.starts_with(prefix) || path.find('%') != std::string::npos) {
    return wrong_place();
  }

  const auto size = unsigned_integer(member(member(manifest, "artifactSizes"), "linux-x86_64"));
  if (!size) return base::fail("Update package size is missing");
  if (*size == 0 || *size > kUpdatePackageLimit) return base::fail("Update package size is outside the supported limit");

  const auto* agreement = member(manifest, "agreement");
  const auto agreement_version = unsigned_integer(member(agreement, "version"));
  if (!agreement_version || *agreement_version == 0) return base::fail("Update agreement version missing");
  const auto* text = member(agreement, "text");
  if (text == nullptr || !text->is_string() || text->get_string().empty() ||
      text->get_string().size() > kUpdateAgreementLimit) {
    return base::fail("Update agreement missing or too large");
  }
  return ManifestTerms{u.serialize(), *size, *agreement_version, std::string(text->get_string())};
}

std::optional<std::array<std::uint64_t, 3>> parse_update_version(std::string_view text) {
  std::array<std::uint64_t, 3> parts{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::size_t dot = text.find('.');
    const std::string_view number = i + 1 < parts.size() ? text.substr(0, dot) : text;
    if (i + 1 < parts.size() && dot == std::string_view::npos) return std::nullopt;
    if (number.empty() || (number.size() > 1 && number[0] == '0')) return std::nullopt;
    for (char c : number) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    // The characters are known to be digits here; this still catches a number too large for 64
    // bits.
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), parts[i]);
    if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
    if (i + 1 < parts.size()) text.remove_prefix(dot + 1);
  }
  return parts;
}

base::Result<bool> is_newer_update(std::string_view offered, std::string_view current) {
  const auto offer = parse_update_version(offered);
  const auto running = parse_update_version(current);
  if (!offer || !running) return base::fail("Update version is invalid");
  // Arrays compare element by element from the left as numbers, so 0.10.0 is newer than 0.9.9.
  return *offer > *running;
}

}  // namespace tovan::core
